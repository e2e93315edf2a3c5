// fcntl() write locks on whole files; the lock file's descriptor stays open
// for the life of the process, since closing any descriptor of a file drops
// the process's fcntl() locks on it.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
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

bool file_lock_take_open_file(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool file_lock_held_elsewhere(int fd)
{
    // A query needs no write access; it sees the locks of both kinds.
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_GETLK, &held) == 0 && held.l_type != F_UNLCK;
}

namespace {

std::string run_folder()
{
    char folder[PATH_MAX];
    return getcwd(folder, sizeof folder) ? folder : "the current directory";
}

std::string other_station(long holder)
{
    return "another station" + (holder ? " (pid " + std::to_string(holder) + ")" : std::string()) +
           " runs in the run folder " + run_folder() + ": one station per run folder and data file";
}

// The lock file is there but this user cannot write it: the station that
// holds it, when one does, else whose the file is.
std::string unwritable_lock_file(int open_error)
{
    const int fd = open(RUN_LOCK_FILE, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct flock held {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        const bool locked = fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK;
        close(fd);
        if (locked)
            return other_station(held.l_pid);
    }
    struct stat st {};
    const std::string owner = stat(RUN_LOCK_FILE, &st) == 0 ? " (owned by uid " + std::to_string(st.st_uid) + ")"
                                                             : std::string();
    return "cannot lock the run folder " + run_folder() + ": its lock file " + RUN_LOCK_FILE + owner +
           " cannot be opened: " + std::strerror(open_error) +
           "; remove it or give it to this user once no station runs there";
}

} // namespace

bool run_folder_lock(std::string& error)
{
    const int fd = open(RUN_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int open_error = errno;
        if (access(RUN_LOCK_FILE, F_OK) != 0)
            return true;
        error = unwritable_lock_file(open_error);
        return false;
    }
    long holder = 0;
    if (!file_lock_take(fd, holder)) {
        close(fd);
        error = other_station(holder);
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = pwrite(fd, pid.data(), pid.size(), 0);
    }
    return true; // fd stays open: the lock lives as long as the station
}
