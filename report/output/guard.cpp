// Files compared by device and inode where they exist, else by their
// absolute, normalised names.
#include "report/output/guard.h"

#include "report/read/datafile_read.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string normal_name(const std::string& p)
{
    std::error_code ec;
    std::filesystem::path n = std::filesystem::weakly_canonical(p, ec);
    return ec ? std::filesystem::absolute(p, ec).lexically_normal().string() : n.string();
}

// The input that out is, or null.
const std::string* input_at(const std::string& out, const struct stat* out_st, const std::vector<std::string>& inputs)
{
    std::string name = normal_name(out);
    for (const std::string& in : inputs) {
        struct stat st;
        if (out_st && ::stat(in.c_str(), &st) == 0 && st.st_dev == out_st->st_dev && st.st_ino == out_st->st_ino)
            return &in;
        if (normal_name(in) == name)
            return &in;
    }
    return nullptr;
}

// whole: the file must read as a data file to its end, not only at its start.
std::string refused(const std::string& shown, const std::string& file, const struct stat* st,
                    const std::vector<std::string>& inputs, bool whole)
{
    if (const std::string* in = input_at(file, st, inputs))
        return shown + " is the input " + *in + "; not written over";
    if (st && S_ISREG(st->st_mode) && reads_as_datafile(file) && (!whole || ends_as_datafile(file)))
        return shown + " reads as a station data file; not written over";
    return "";
}

} // namespace

std::string output_refused(const std::string& out, const std::vector<std::string>& inputs)
{
    struct stat st;
    bool exists = ::stat(out.c_str(), &st) == 0;
    return refused(out, out, exists ? &st : nullptr, inputs, false);
}

std::string stdout_refused(const std::vector<std::string>& inputs)
{
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    // Standard output is appended to or was emptied by the shell already: a
    // log that once began with a data file's text is no data file.
    return refused("stdout", "/proc/self/fd/1", &st, inputs, true);
}
