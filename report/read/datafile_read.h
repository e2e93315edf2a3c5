// Streams a station data file: its header (test item, test mode, path and the
// limit table) and then its device records, each handed to a sink as it is read.
// Lines are split on blanks, not on columns, since a long value widens its field.
// Every line that cannot be used is handed over as a problem with its line
// number and skipped; nothing is kept per record, so memory stays flat.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct item_limit {
    int number = 0;
    std::string desc;
    std::string unit;
    float his = 0, los = 0;
};

struct datafile_header {
    long line = 0;               // line of "Test Item"
    int seq = 0;                 // 1 for the file's own header, 2... for one found later
    std::string test_item, test_mode, data_path;
    std::vector<item_limit> items;
    std::uint64_t start = 0, end = 0; // end: past its last line, line end included
    long end_line = 0;           // the number of the line that ends before end
    bool complete = false;       // closed by an empty line or a record
    std::uint64_t hash = 0;      // hash of the file up to end, when hashing
};

struct datafile_record {
    long line = 0;
    std::uint64_t seq = 0;       // 1, 2, ... over the file's readable records
    std::uint64_t start = 0, end = 0;
    unsigned dnum = 0;
    bool ok = false;             // the verdict as written
    std::span<const float> values;
    std::span<const std::string_view> texts;
    std::uint64_t hash = 0;      // hash of the file up to end, when hashing
};

enum class problem_kind {
    missing,      // cannot be opened or read
    no_header,    // refused: does not start with a header
    bad_header,   // a header line that cannot be read
    malformed,    // a line that is no record
    cut_short,    // the file ends inside a line
    header_again, // a further header inside the file
    no_limit,     // a limit of the header that is no number: taken as none
    changed,      // the file shrank while it was read
    not_regular,  // refused: a FIFO, a device or a socket, which may never end
};

// What a further header inside a file is told as.
inline constexpr const char* further_header_message =
    "a further header starts here (files joined?); the records after it are judged against its limits";

struct datafile_problem {
    problem_kind kind;
    long line = 0;               // 0 when it concerns the whole file
    std::string message;
};

class datafile_sink {
public:
    virtual ~datafile_sink() = default;
    virtual void on_header(const datafile_header& h) = 0;
    virtual void on_record(const datafile_record& r) = 0;
    virtual void on_problem(const datafile_problem& p) = 0;
    // Set by a sink that has seen all it needs.
    bool stop = false;
};

// A place to go on reading from, as an earlier read left it: just past a
// record (inside its line, whose end may not be written yet) or just past a
// complete header, with what the reader knew there. Text that later lands on
// the rest of that record's line is told as a problem and passed over.
struct datafile_resume {
    std::uint64_t offset = 0;
    long line = 0;               // the line that offset ends (or lies inside)
    bool in_line = false;        // offset lies inside that line (just past a record)
    std::uint64_t hash = 0;      // prefix hash up to offset, when hashing
    datafile_header header;      // the header in force: its seq and items
    std::uint64_t records = 0;   // readable records before offset
};

struct datafile_read_options {
    bool hash = false;           // fill in the prefix hashes of headers and records
    const datafile_resume* from = nullptr; // null: from the start
    // 0: to the end; else the size the file had when it was opened, read up
    // to there, and the file ending before it told as `changed`.
    std::uint64_t size_at_open = 0;
};

// Reads one file as it was when opened: what is appended meanwhile is left
// for the next read, and a file that shrinks while read is told as
// `changed`. False when it could not be opened or was refused (the sink has
// had the reason as a problem): a FIFO, device or socket is refused at once,
// never waited on.
bool datafile_read(const std::string& path, datafile_sink& sink, const datafile_read_options& opt = {});
// The same on a descriptor the caller opened (and closes), read from where
// opt.from says.
bool datafile_read_fd(int fd, datafile_sink& sink, const datafile_read_options& opt = {});

// The same calls on the sink as datafile_read, from threads that each parse
// a chunk of chunk_bytes of the records in parallel; the sink is called from
// the calling thread, in file order, a round of chunks at a time, so memory
// stays bounded. Small files, and a file with a further header, are read as
// datafile_read reads them.
bool datafile_read_parallel(const std::string& path, datafile_sink& sink, unsigned threads,
                            std::uint64_t chunk_bytes = 1 << 20);

// Whether the file starts as a station data file does: its first line that is
// not empty is "Test Item : ...". Outputs are never written over such a file.
bool reads_as_datafile(const std::string& path);
// Whether the file ends as a data file does: its last line that is not empty
// a record, or its last lines (up to 64 KiB) all lines of a header. A log
// that began with a data file's text and went on with other text does not.
bool ends_as_datafile(const std::string& path);

// Parts of the reader that tests and other readers use on their own.
bool parse_float(std::string_view text, float& out);
bool parse_item_line(std::string_view line, item_limit& out);
