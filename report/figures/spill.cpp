// The temporary file of the spilled columns: made at the first block past
// the budget, unnamed (O_TMPFILE, else made and unlinked at once), so that
// nothing is left behind however the program ends.
#include "report/figures/spill.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

// Closing the descriptor also frees the disk space, since the file has no name left; fd_ is still
// -1 if nothing was spilled.
spill_file::~spill_file()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool spill_file::write(const void* data, std::size_t bytes, std::uint64_t& offset)
{
    // in_memory_ grows only through kept(), which the caller runs after a false: with a budget of
    // 100 and 60 kept, a block of 40 stays in memory and one of 41 goes to the file. After one
    // failure no further block is tried.
    if (failed_ || in_memory_ + bytes <= budget_)
        return false;
    if (fd_ < 0) {
        std::error_code ec;
        std::string dir = std::filesystem::temp_directory_path(ec).string();
        if (ec)
            dir = "/tmp";
        // O_TMPFILE takes the folder, not a file name, and not every file system supports it.
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            std::string name = dir + "/m2-report-XXXXXX";
            // mkostemp replaces the X's in name itself, so the unlink below gets the real path.
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ >= 0)
                ::unlink(name.c_str());
        }
        if (fd_ < 0) {
            failed_ = true;
            trouble_ = "no temporary file in " + dir + " (" + std::strerror(errno) +
                       "): the control charts' values stay in memory";
            return false;
        }
    }
    const char* p = static_cast<const char*>(data);
    for (std::size_t done = 0; done < bytes;) {
        // A write may be partial, hence the loop. end_ moves only after the whole block is in, so
        // a failure leaves earlier blocks' offsets valid.
        ssize_t n = ::pwrite(fd_, p + done, bytes - done, static_cast<off_t>(end_ + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed_ = true;
            trouble_ = std::string("the temporary file of the control charts' values cannot be written (") +
                       (n < 0 ? std::strerror(errno) : "no room") + "): they stay in memory";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    offset = end_;
    end_ += bytes;
    return true;
}

bool spill_file::read(void* data, std::size_t bytes, std::uint64_t offset) const
{
    char* p = static_cast<char*>(data);
    for (std::size_t done = 0; done < bytes;) {
        ssize_t n = ::pread(fd_, p + done, bytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before the block did.
        if (n <= 0) {
            // Read back what this process wrote: only a failing disk gets here.
            std::memset(p + done, 0, bytes - done);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string spill_file::take_trouble()
{
    if (told_ || trouble_.empty())
        return "";
    told_ = true;
    return trouble_;
}
