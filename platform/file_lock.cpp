// fcntl() write locks on whole files; the lock file's descriptor stays open
// for the life of the process, since closing any descriptor of a file drops
// the process's fcntl() locks on it.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {
constexpr const char* RUN_LOCK_FILE = "m2.lock";
}

bool file_lock_take(int fd, long& holder)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0)
        return true;
    holder = 0;
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK)
        holder = held.l_pid;
    return false;
}

bool run_folder_lock(std::string& error)
{
    const int fd = open(RUN_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return true;
    long holder = 0;
    if (!file_lock_take(fd, holder)) {
        close(fd);
        char folder[PATH_MAX];
        const std::string where = getcwd(folder, sizeof folder) ? folder : "the current directory";
        error = "another station" + (holder ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                " runs in the run folder " + where + ": one station per run folder and data file";
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = pwrite(fd, pid.data(), pid.size(), 0);
    }
    return true; // fd stays open: the lock lives as long as the station
}
