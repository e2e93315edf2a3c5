// The data file: the save dialog run once at start-up, the header written when
// a file is started and the record appended at the end of every test cycle.
// The station names the file "data\NAME.dat"; it is opened as data/NAME.dat
// under the current directory. Every header and record is formatted whole,
// written with one write, synced and closed before the call returns, so that a
// finished record survives a killed process or a power cut and no half line is
// ever left behind. A file that cannot be written is reported to the operator;
// the dialog's outcome never depends on it. A header that could not be written
// is still owed: the first record that can be written goes out with it, in a
// file started afresh, so that no record of this run ever lands in a file
// without this run's header (nor behind the old header the operator chose to
// overwrite). One station per data file: the file named in the dialog stays
// locked for the run, so that a station of another run folder whose data/
// is the same folder cannot write it too.
#include "lib/datafile.h"

#include "console/console.h"
#include "lib/display.h"

#include "platform/file_lock.h"
#include "platform/notice.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The name is held with its terminator in 8 bytes, so the path always fits
// ts.datafile.
constexpr std::size_t NAME_SIZE = 8;

// The header of this run failed to reach the file (new or overwritten).
bool header_owed = false;

// The descriptor that holds the data file's lock for the run; -1 without.
int data_file_lock = -1;

// The name becomes part of a path: nothing that could climb out of the data
// directory, hide the file or read differently on another system.
bool is_safe_name(const char* name)
{
    std::size_t length = std::strlen(name);
    if (length == 0 || length >= NAME_SIZE)
        return false;
    for (const char* c = name; *c; ++c) {
        bool safe = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                    *c == '_' || *c == '-';
        if (!safe)
            return false;
    }
    return true;
}

void read_file_name(char (&name)[NAME_SIZE])
{
    cprintf("\n\n\t\t Input data file name : ");
    for (;;) {
        cgets(name, sizeof name);
        if (is_safe_name(name))
            return;
        cprintf("\n\t\t Only letters, digits, _ and - (1 to 7) ! ");
        cprintf("\n\n\t\t Input data file name : ");
    }
}

// One key, lower-cased. A key without a character arrives as 0 and then its
// scan code: both are taken, and the key answers nothing. Its scan code could
// otherwise read as a letter (F7 is 0x41 'A') or, left unread, reach the
// command loop as a command.
int read_answer()
{
    const int code = getch();
    if (code == 0) {
        getch();
        return 0;
    }
    return std::tolower(static_cast<unsigned char>(code));
}

// The file as this system's file system names it: the station's backslash
// separator becomes a slash.
std::string data_file_path()
{
    std::string path = ts.datafile;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// A file that exists but cannot be read still counts as existing, so that it
// is never emptied without asking. Whatever stops stat from finding the file
// (no data directory, no search permission, data not a directory) also stops
// creating it, and is reported when the header is written.
bool data_file_exists()
{
    struct stat st;
    return stat(data_file_path().c_str(), &st) == 0;
}

// The station's file names come from a system that ignores case: a file
// whose name differs from ts.datafile only in case is the same file. Takes
// its name into ts.datafile; false when the data folder holds none or cannot
// be listed.
bool take_name_in_other_case()
{
    const char* typed = std::strchr(ts.datafile, '\\') + 1;
    DIR* folder = opendir("data");
    if (!folder)
        return false;
    std::string found;
    while (const dirent* entry = readdir(folder))
        if (strcasecmp(entry->d_name, typed) == 0 && (found.empty() || found > entry->d_name))
            found = entry->d_name; // the same one each run when there are several
    closedir(folder);
    if (found.empty())
        return false;
    std::snprintf(ts.datafile, sizeof ts.datafile, "data\\%s", found.c_str());
    return true;
}

// A new file's name is on the disk only once its directory is synced too.
bool sync_directory_of(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    bool synced = fsync(fd) == 0;
    int error = errno;
    close(fd);
    errno = error;
    return synced;
}

void release_data_file()
{
    if (data_file_lock >= 0)
        close(data_file_lock);
    data_file_lock = -1;
}

// Locks the chosen file for this run (made empty when it does not exist, as
// its header is written next). False when another station holds it. A file
// that exists but cannot be opened for writing is left to the first write
// to report, unless a station holds it.
bool take_data_file(bool exists)
{
    release_data_file();
    const std::string path = data_file_path();
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (exists ? 0 : O_CREAT), 0666);
    if (fd < 0) {
        const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = reader >= 0 && file_lock_held_elsewhere(reader);
        if (reader >= 0)
            close(reader);
        return !held;
    }
    if (!file_lock_take_open_file(fd)) {
        close(fd);
        return false;
    }
    data_file_lock = fd;
    return true;
}

// Appends printf output with every "\n" stored as CR LF.
void append_text(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_text(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string piece(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(piece.data(), piece.size() + 1, format, again);
    va_end(again);
    for (char c : piece) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
}

void report_file_error(const char* what, int error, const char* consequence)
{
    char message[160];
    std::snprintf(message, sizeof message, "%s %s: %s%s", what, ts.datafile, std::strerror(error), consequence);
    on_err(message);
}

// Writes `text` in one piece through fp, opened with `mode`, and syncs it to
// the disk. On a failed write the file is cut back to its length before, so
// that it never keeps part of the text. Returns 0, or the errno of the failed
// step with `failure` naming what failed.
int write_data_file(const char* mode, const std::string& text, const char*& failure)
{
    const std::string path = data_file_path();
    fp = std::fopen(path.c_str(), mode);
    if (!fp) {
        failure = mode[0] == 'w' ? "Cannot create" : "Cannot open";
        return errno;
    }
    // Unbuffered: after a failed write nothing stays in the stream for fclose
    // to append behind the cut.
    std::setvbuf(fp, nullptr, _IONBF, 0);
    int fd = fileno(fp);
    struct stat before = {};
    bool written = fstat(fd, &before) == 0 && std::fwrite(text.data(), 1, text.size(), fp) == text.size() &&
                   std::fflush(fp) == 0 && fsync(fd) == 0 && (before.st_size > 0 || sync_directory_of(path));
    int error = written ? 0 : errno;
    if (!written && S_ISREG(before.st_mode) && ftruncate(fd, before.st_size) == 0)
        fsync(fd);
    if (std::fclose(fp) != 0 && written)
        error = errno;
    fp = nullptr;
    failure = "Cannot write";
    return error;
}

std::string header_text()
{
    std::string header;
    append_text(header, "Test Item : %s \n", ts.stestitem);
    append_text(header, "Test Mode : %s \n", ts.stestmode);
    append_text(header, "Data file : %s \n\n", ts.datafile);
    for (int i = 0; i < ts.tnum && i < TEST_ITEMS; ++i) {
        append_text(header, " %2d ", td[i].testnum);
        append_text(header, " %25s ", td[i].desc);
        append_text(header, " %4s ", td[i].unit);
        append_text(header, " %7.3f ", static_cast<double>(td[i].his));
        append_text(header, " %7.3f \n", static_cast<double>(td[i].los));
    }
    append_text(header, "\n");
    return header;
}


// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from - (end > from && text[end - 1] == '\r')));
    return lines;
}

std::string value_after(const std::string& line, const char* label)
{
    if (line.rfind(label, 0) != 0)
        return "";
    std::string value = line.substr(std::strlen(label));
    return value.substr(0, value.find_last_not_of(' ') + 1);
}

// An Add keeps the file and its header: says so when that header is not
// this run's (but for its Data file line), since this run's records then
// follow another mode's header or other limits. A file that cannot be read
// is left to the first write to report.
void tell_whose_header_an_add_follows()
{
    const std::string our_header = header_text();
    const std::vector<std::string> ours = lines_of(our_header);
    const std::string our_mode = value_after(ours[1], "Test Mode : ");
    FILE* in = std::fopen(data_file_path().c_str(), "rb");
    if (!in)
        return;
    std::string head(our_header.size() + 512, '\0');
    head.resize(std::fread(head.data(), 1, head.size(), in));
    std::fclose(in);
    std::vector<std::string> theirs = lines_of(head);
    theirs.resize(std::min(theirs.size(), ours.size()));

    const std::string mode = value_after(theirs.size() > 1 ? theirs[1] : "", "Test Mode : ").substr(0, sizeof ts.stestmode);
    std::string what;
    if (mode.empty())
        what = "the file has no header naming a test mode";
    else if (mode != our_mode)
        what = "the header there is of Test Mode " + mode + ", not " + our_mode;
    else
        for (std::size_t i = 0; i < ours.size() && what.empty(); ++i)
            if (i != 2 && (i >= theirs.size() || theirs[i] != ours[i]))
                what = "the header there holds another test item or other limits";
    if (!what.empty())
        notice("Add: " + std::string(ts.datafile) +
               ": this run's records follow another run's header and are judged by its limits: " + what);
}

} // namespace

void init_data_file()
{
    for (;;) {
        clrscr();
        ts.datafile[0] = '\0';
        ts.savemode = 0;
        header_owed = false;
        release_data_file();
        cprintf("\n\n\n");
        cprintf("\t\t Test Item : %s \n\n", ts.stestitem);
        cprintf("\t\t Test Mode : %s \n\n\n\n\n", ts.stestmode);
        cprintf("\t\t Do you want to save the data file ? [ Y / N ] ");
        if (read_answer() != 'y')
            return;

        ts.savemode = 1;
        bool exists;
        for (;;) {
            char name[NAME_SIZE];
            read_file_name(name);
            std::snprintf(ts.datafile, sizeof ts.datafile, "data\\%s.dat", name);
            exists = data_file_exists() || take_name_in_other_case();
            if (take_data_file(exists))
                break;
            cprintf("\n\t\t %s is in use by another station ! ", ts.datafile);
        }
        if (!exists) {
            save_spec();
            return;
        }

        int key;
        do {
            cprintf("\n\n\t\t Same data filename founded ! \n\n");
            cprintf("\t\t Overwrite/ Add/ New ? [ O, A, N ] ");
            key = read_answer();
        } while (key != 'o' && key != 'a' && key != 'n');
        if (key == 'a') {
            tell_whose_header_an_add_follows();
            return;
        }
        if (key == 'o') {
            cprintf("\n\n\n\t Are you sure to Overwrite the file = %s ? [ y / n ]  ", ts.datafile);
            if (read_answer() == 'y') {
                save_spec();
                return;
            }
        }
    }
}

void save_spec()
{
    const char* failure;
    const int error = write_data_file("wb", header_text(), failure);
    header_owed = error != 0;
    if (error)
        report_file_error(failure, error, "");
}

void save_test_data(testdata* td)
{
    std::string record;
    append_text(record, "\n d=%6d ", ts.dnum);
    for (int i = 0; i < ts.tnum && i < TEST_ITEMS; ++i)
        append_text(record, " %7.3f ", static_cast<double>(td[i].data));
    append_text(record, ts.result == 1 ? "    OK" : "    NG");

    // An owed header goes first, in the same write: the file then holds both
    // or, after a failed write, neither.
    const char* failure;
    const int error = header_owed ? write_data_file("wb", header_text() + record, failure)
                                  : write_data_file("ab", record, failure);
    if (!error) {
        header_owed = false;
    } else {
        char consequence[40];
        std::snprintf(consequence, sizeof consequence, " (device %u not saved)", static_cast<unsigned>(ts.dnum));
        // Keys typed during the test would answer the message before the
        // operator has seen it; the end of the cycle drops them anyway.
        console_drop_keys();
        // Rows 17 to 23 lie below the result table and belong to no region:
        // the message covers nothing there and is cleared once answered.
        window(1, 17, 80, 23);
        report_file_error(failure, error, consequence);
        textattr(7);
        clrscr();
    }
}

void save_desc_file() {}

void file_open(const char*) {}
