// The data-file parser: a small state machine over the lines of one file
// (before the header, in a header, among records, after an unreadable header).
// Records are the hot path: one pass over the line, numbers converted in place,
// no allocation once the first record has sized the buffers.
#include "report/read/datafile_read.h"

#include "report/read/line_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <tuple>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Blanks by table: split looks at every byte of every record.
constexpr auto blank_table = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {' ', '\t', '\r', '\f', '\v'})
        t[c] = true;
    return t;
}();

bool is_blank(char c)
{
    return blank_table[static_cast<unsigned char>(c)];
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

struct token {
    std::size_t b, e;
};

void split(std::string_view s, std::vector<token>& out)
{
    out.clear();
    std::size_t i = 0, n = s.size();
    while (i < n) {
        while (i < n && is_blank(s[i]))
            ++i;
        if (i == n)
            break;
        std::size_t b = i;
        while (i < n && !is_blank(s[i]))
            ++i;
        out.push_back({b, i});
    }
}

// A record in the station's own shape, read in one scan: the device number,
// `items` values (each as parse_float reads it) and the verdict, separated by
// blanks. False for anything else, which the general reading then takes
// apart and names; true only where it would read the same record.
bool quick_record(std::string_view rest, std::size_t items, std::vector<float>& values,
                  std::vector<std::string_view>& texts, unsigned& dnum, bool& ok)
{
    const char* p = rest.data();
    const char* const e = p + rest.size();
    auto skip_blanks = [&] {
        while (p != e && is_blank(*p))
            ++p;
    };
    skip_blanks();
    unsigned d = 0;
    const char* b = p;
    for (; p != e && static_cast<unsigned>(*p - '0') <= 9 && p - b < 6; ++p)
        d = d * 10 + static_cast<unsigned>(*p - '0');
    if (p == b || p == e || !is_blank(*p) || d > 65535)
        return false;
    values.resize(items);
    texts.resize(items);
    for (std::size_t i = 0; i < items; ++i) {
        skip_blanks();
        b = p;
        // Digits, a point and three decimals, as parse_float's plain path
        // reads them: the same integer over the same power of ten.
        bool neg = p != e && *p == '-';
        p += neg;
        const char* digits = p;
        std::int64_t n = 0;
        for (; p != e && static_cast<unsigned>(*p - '0') <= 9 && p - digits < 12; ++p)
            n = n * 10 + (*p - '0');
        const char* point = p;
        bool plain = p != digits && p + 4 <= e && p[0] == '.';
        for (int k = 1; plain && k <= 3; ++k) {
            plain = static_cast<unsigned>(p[k] - '0') <= 9;
            n = n * 10 + (p[k] - '0');
        }
        if (plain && (point + 4 == e || is_blank(point[4]))) {
            p = point + 4;
            double v = static_cast<double>(n) / 1e3;
            values[i] = static_cast<float>(neg ? -v : v);
        } else {
            while (p != e && !is_blank(*p))
                ++p;
            if (!parse_float(std::string_view(b, static_cast<std::size_t>(p - b)), values[i]))
                return false;
        }
        texts[i] = std::string_view(b, static_cast<std::size_t>(p - b));
        if (p == e)
            return false;
    }
    skip_blanks();
    if (e - p < 2 || !((p[0] == 'O' && p[1] == 'K') || (p[0] == 'N' && p[1] == 'G')))
        return false;
    ok = p[0] == 'O';
    p += 2;
    skip_blanks();
    dnum = d;
    return p == e;
}

// A line quoted in a message: cut to a readable length, control bytes shown as '?'.
std::string quote(std::string_view s)
{
    std::string q = "\"";
    std::size_t n = s.size() > 60 ? 60 : s.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        q += (c < 32 || c == 127) ? '?' : static_cast<char>(c);
    }
    if (n < s.size())
        q += "...";
    return q + "\"";
}

// "Key : value" with any blanks around the colon; false when the line is not that key.
bool key_line(std::string_view line, std::string_view key, std::string& value)
{
    std::string_view s = trim(line);
    if (s.substr(0, key.size()) != key)
        return false;
    s.remove_prefix(key.size());
    if (!s.empty() && !is_blank(s.front()) && s.front() != ':')
        return false;
    s = trim(s);
    if (!s.empty() && s.front() == ':')
        s.remove_prefix(1);
    value = std::string(trim(s));
    return true;
}

bool starts_record(std::string_view line)
{
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        ++i;
    return line.size() >= i + 2 && line[i] == 'd' && line[i + 1] == '=';
}

bool is_empty(std::string_view line)
{
    for (char c : line)
        if (!is_blank(c))
            return false;
    return true;
}

bool parse_dnum(std::string_view t, unsigned& out)
{
    if (t.empty() || t.size() > 6)
        return false;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535)
        return false;
    out = v;
    return true;
}

class parser {
public:
    parser(datafile_sink& sink, bool hashing, line_reader& in) : sink_(sink), hashing_(hashing), in_(in) {}
    void resume(const datafile_resume& from);

    // False when the file is refused.
    bool run();

private:
    enum class state { before, header, records, skipping };

    void problem(problem_kind k, long line, std::string msg)
    {
        sink_.on_problem({k, line, std::move(msg)});
    }
    bool line_in_header(const text_line& l);
    void finish_header(const text_line& l, bool complete);
    bool header_failed(long line, std::string msg);
    void line_among_records(const text_line& l);
    void record(const text_line& l, std::string_view text);

    datafile_sink& sink_;
    bool hashing_;
    line_reader& in_;
    state st_ = state::before;
    datafile_header hdr_;
    int headers_ = 0;
    std::uint64_t seq_ = 0;
    std::vector<token> tok_;
    std::vector<float> values_;
    std::vector<std::string_view> texts_;
    long skipped_from_ = 0;
    bool rest_of_line_ = false; // the first line read is the rest of a record's line
    bool resumed_ = false;
};

void parser::resume(const datafile_resume& from)
{
    st_ = state::records;
    hdr_ = from.header;
    headers_ = from.header.seq;
    seq_ = from.records;
    rest_of_line_ = from.in_line;
    resumed_ = true;
}

bool parser::header_failed(long line, std::string msg)
{
    if (hdr_.seq == 1) {
        problem(problem_kind::no_header, line, msg + "; file skipped");
        return false;
    }
    problem(problem_kind::bad_header, line, msg + "; the records after it are skipped");
    st_ = state::skipping;
    skipped_from_ = 0;
    return true;
}

void parser::finish_header(const text_line& l, bool complete)
{
    hdr_.complete = complete;
    hdr_.end = l.next;
    hdr_.end_line = l.next == l.start ? l.number - 1 : l.number;
    if (hashing_)
        hdr_.hash = in_.hash_at(hdr_.end);
    st_ = state::records;
    sink_.on_header(hdr_);
}

// False when the file is refused.
bool parser::line_in_header(const text_line& l)
{
    std::string value;
    if (is_empty(l.text)) {
        if (!hdr_.items.empty())
            finish_header(l, true);
        return true;
    }
    if (hdr_.items.empty()) {
        if (key_line(l.text, "Test Mode", value)) {
            hdr_.test_mode = value;
            return true;
        }
        if (key_line(l.text, "Data file", value)) {
            hdr_.data_path = value;
            return true;
        }
    }
    if (starts_record(l.text)) {
        if (hdr_.items.empty())
            return header_failed(l.number, "the header lists no items");
        // The header's closing empty line is missing; the record still belongs to it.
        text_line before = l;
        before.next = l.start;
        finish_header(before, true);
        line_among_records(l);
        return true;
    }
    item_limit item;
    if (!parse_item_line(l.text, item)) {
        if (!l.ended)
            return true; // cut short: said once the file has ended
        return header_failed(l.number, "not an item line of the header (number, description, unit, high and low limit): " + quote(l.text));
    }
    // A limit that is no number bounds nothing: as if there were none, so
    // that the item pools with itself and its figures stand.
    for (auto [limit, none, which] : {std::tuple{&item.his, HUGE_VALF, "high"}, std::tuple{&item.los, -HUGE_VALF, "low"}}) {
        if (!std::isnan(*limit))
            continue;
        *limit = none;
        problem(problem_kind::no_limit, l.number,
                "item " + std::to_string(item.number) + "'s " + which + " limit is not a number; taken as none");
    }
    hdr_.items.push_back(std::move(item));
    return true;
}

void parser::line_among_records(const text_line& l)
{
    if (st_ == state::records && starts_record(l.text)) {
        record(l, l.text);
        return;
    }
    if (is_empty(l.text))
        return;
    std::string value;
    if (key_line(l.text, "Test Item", value)) {
        problem(problem_kind::header_again, l.number, further_header_message);
        hdr_ = datafile_header{};
        hdr_.seq = ++headers_;
        hdr_.line = l.number;
        hdr_.start = l.start;
        hdr_.test_item = value;
        st_ = state::header;
        return;
    }
    if (st_ == state::skipping) {
        if (skipped_from_ == 0) {
            skipped_from_ = l.number;
            problem(problem_kind::malformed, l.number, "skipped, as are all lines up to the next readable header");
        }
        return;
    }
    if (!l.ended)
        problem(problem_kind::cut_short, l.number, "the file ends inside this line (cut short while it was written?): " + quote(l.text));
    else
        problem(problem_kind::malformed, l.number, "not a record: " + quote(l.text));
}

void parser::record(const text_line& l, std::string_view text)
{
    std::size_t at = text.find("d=") + 2;
    std::string_view rest = text.substr(at);
    const std::size_t items = hdr_.items.size();
    auto hand_on = [&](unsigned dnum, bool ok) {
        datafile_record r;
        r.line = l.number;
        r.seq = ++seq_;
        r.start = l.start;
        r.end = l.end;
        r.dnum = dnum;
        r.ok = ok;
        r.values = values_;
        r.texts = texts_;
        if (hashing_)
            r.hash = in_.hash_at(r.end);
        sink_.on_record(r);
    };
    unsigned quick_dnum = 0;
    bool quick_ok = false;
    if (quick_record(rest, items, values_, texts_, quick_dnum, quick_ok)) {
        hand_on(quick_dnum, quick_ok);
        return;
    }
    split(rest, tok_);
    auto tk = [&](std::size_t i) { return rest.substr(tok_[i].b, tok_[i].e - tok_[i].b); };
    auto bad = [&](std::string why, bool complete = false) {
        if (!l.ended && !complete)
            problem(problem_kind::cut_short, l.number, "the file ends inside this record (cut short while it was written?); record skipped");
        else
            problem(problem_kind::malformed, l.number, "record skipped: " + why);
    };
    if (tok_.empty()) {
        bad("no device number after d=");
        return;
    }
    std::string_view last = tk(tok_.size() - 1);
    bool has_verdict = last == "OK" || last == "NG";
    if (!has_verdict) {
        // Two files joined without a line end put a header right after a verdict.
        std::size_t joined = text.find("Test Item");
        if (joined != std::string_view::npos && l.ended) {
            text_line head = l;
            head.text = text.substr(joined);
            head.start = l.start + joined;
            text_line front = l;
            front.text = text.substr(0, joined);
            front.end = head.start;
            record(front, front.text);
            line_among_records(head);
            return;
        }
    }
    unsigned dnum = 0;
    if (!parse_dnum(tk(0), dnum)) {
        bad("device number " + quote(tk(0)) + " is not a whole number from 0 to 65535", has_verdict);
        return;
    }
    std::size_t nvalues = tok_.size() - 1 - (has_verdict ? 1 : 0);
    if (!has_verdict) {
        if (nvalues < items)
            bad("cut short: " + std::to_string(nvalues) + " of " + std::to_string(items) + " values and no verdict");
        else
            bad("the verdict " + quote(last) + " is neither OK nor NG");
        return;
    }
    if (nvalues != items) {
        bad("it has " + std::to_string(nvalues) + " values, the header lists " + std::to_string(items) + " items", true);
        return;
    }
    values_.resize(items);
    texts_.resize(items);
    for (std::size_t i = 0; i < items; ++i) {
        std::string_view t = tk(i + 1);
        if (!parse_float(t, values_[i])) {
            bad("value " + std::to_string(i + 1) + " " + quote(t) + " is not a number", true);
            return;
        }
        texts_[i] = t;
    }
    hand_on(dnum, last == "OK");
}

bool parser::run()
{
    text_line l, last;
    bool any = resumed_;
    while (!sink_.stop && in_.next(l)) {
        any = true;
        last = l;
        if (rest_of_line_) {
            rest_of_line_ = false;
            if (!l.text.empty() || l.too_long)
                problem(problem_kind::malformed, l.number,
                        "text joined onto this line's record after it was read" +
                            (l.too_long ? std::string(" (more than 64 KiB)") : ": " + quote(l.text)) +
                            "; the record stands as it was read");
            continue;
        }
        if (l.too_long) {
            if (st_ == state::before) {
                problem(problem_kind::no_header, l.number, "no header: the file starts with a line of more than 64 KiB; file skipped");
                return false;
            }
            if (st_ == state::header) {
                if (!header_failed(l.number, "a line of more than 64 KiB inside the header"))
                    return false;
            } else {
                problem(problem_kind::malformed, l.number, "a line of more than 64 KiB; skipped");
            }
            continue;
        }
        switch (st_) {
        case state::before: {
            if (is_empty(l.text))
                break;
            std::string value;
            hdr_.seq = ++headers_;
            if (!key_line(l.text, "Test Item", value)) {
                problem(problem_kind::no_header, l.number,
                        "no header: the file does not start with \"Test Item : ...\" (a station data file?); file skipped");
                return false;
            }
            hdr_.line = l.number;
            hdr_.start = l.start;
            hdr_.test_item = value;
            st_ = state::header;
            break;
        }
        case state::header:
            if (!line_in_header(l))
                return false;
            break;
        case state::records:
        case state::skipping:
            line_among_records(l);
            break;
        }
    }
    if (!in_.error().empty()) {
        if (!any) {
            problem(problem_kind::missing, 0, "read error: " + in_.error() + "; file skipped");
            return false;
        }
        problem(problem_kind::missing, 0, "read error: " + in_.error() + "; the rest of the file is not read");
    }
    if (sink_.stop)
        return true;
    if (!any) {
        problem(problem_kind::no_header, 0, "empty file: no header; file skipped");
        return false;
    }
    if (st_ == state::before) {
        problem(problem_kind::no_header, 0, "no header: the file holds only empty lines; file skipped");
        return false;
    }
    if (st_ == state::header) {
        problem(problem_kind::cut_short, last.number, "the file ends inside its header (cut short while it was written?)");
        if (hdr_.items.empty())
            return header_failed(last.number, "the header lists no items");
        finish_header(last, false);
    }
    return true;
}

} // namespace

namespace {

// Plain decimals such as the station prints ("-24.700") without the general
// parser: up to 15 digits and 6 decimals, the integer and the power of ten are
// exact in double, so their quotient is rounded once to double and, being
// too far from any halfway point between two floats to round across one,
// once more to the nearest float.
bool parse_plain(const char* b, const char* e, float& out)
{
    bool neg = b != e && *b == '-';
    if (neg)
        ++b;
    static constexpr double pow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    std::int64_t n = 0;
    int digits = 0, decimals = -1;
    for (; b != e; ++b) {
        if (*b == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        unsigned d = static_cast<unsigned>(*b - '0');
        if (d > 9 || ++digits > 15)
            return false;
        n = n * 10 + d;
        decimals += decimals >= 0;
    }
    if (digits == 0 || decimals > 6)
        return false;
    double v = static_cast<double>(n) / pow10[decimals < 0 ? 0 : decimals];
    out = static_cast<float>(neg ? -v : v);
    return true;
}

// Any other number, out of the records' hot path so that it stays small.
[[gnu::noinline]] bool parse_general(std::string_view t, const char* b, const char* e, float& out)
{
    auto [p, ec] = std::from_chars(b, e, out);
    if (ec == std::errc::result_out_of_range && p == e) {
        // Still a number for judging: the infinity or zero it rounds to.
        out = std::strtof(std::string(t).c_str(), nullptr);
        return true;
    }
    return ec == std::errc() && p == e && b != e;
}

} // namespace

bool parse_float(std::string_view t, float& out)
{
    const char* b = t.data();
    const char* e = b + t.size();
    if (b != e && *b == '+')
        ++b;
    return parse_plain(b, e, out) || parse_general(t, b, e, out);
}

bool parse_item_line(std::string_view line, item_limit& out)
{
    std::vector<token> tok;
    split(line, tok);
    if (tok.size() < 3)
        return false;
    auto tk = [&](std::size_t i) { return line.substr(tok[i].b, tok[i].e - tok[i].b); };
    std::string_view num = tk(0);
    int n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec != std::errc() || p != num.data() + num.size())
        return false;
    std::size_t hi = tok.size() - 2, lo = tok.size() - 1;
    if (!parse_float(tk(hi), out.his) || !parse_float(tk(lo), out.los))
        return false;
    out.number = n;
    // The unit is right-aligned in four columns just before the high limit's
    // field, which is seven wide unless widened; a token ending further left
    // belongs to the description, and the unit was blank.
    std::size_t unit_from = tok[hi].b, desc_to = tok[hi].b;
    if (hi > 1) {
        std::size_t hi_len = tok[hi].e - tok[hi].b;
        std::size_t field = tok[hi].e - (hi_len > 7 ? hi_len : 7);
        std::size_t before_end = tok[hi - 1].e;
        if (before_end + 7 > field) {
            unit_from = tok[hi - 1].b;
            desc_to = unit_from;
        }
    }
    out.unit = std::string(trim(line.substr(unit_from, tok[hi].b - unit_from)));
    out.desc = std::string(trim(line.substr(tok[0].e, desc_to - tok[0].e)));
    return true;
}

bool reads_as_datafile(const std::string& path)
{
    // Non-blocking, so that a FIFO without a writer is no data file rather than a hang.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    char buf[4096];
    ssize_t n = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        if (!is_empty(line)) {
            std::string value;
            return key_line(line, "Test Item", value);
        }
        if (eol == std::string_view::npos)
            break;
        text.remove_prefix(eol + 1);
    }
    return false;
}

namespace {

// A regular file (or a link to one) opened for reading, its size at open in
// `size`; -1, the reason told to the sink, for anything else. Opened without
// blocking, so that a FIFO without a writer is refused, not waited on.
int open_data_file(const std::string& path, datafile_sink& sink, std::uint64_t& size)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        sink.on_problem({problem_kind::missing, 0, std::string("cannot open: ") + std::strerror(errno)});
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        sink.on_problem({problem_kind::missing, 0, std::string("cannot open: ") + std::strerror(errno)});
    } else if (S_ISDIR(st.st_mode)) {
        sink.on_problem({problem_kind::missing, 0, "is a directory, not a data file; skipped"});
    } else if (!S_ISREG(st.st_mode)) {
        sink.on_problem({problem_kind::not_regular, 0, "not a regular file (a FIFO, device or socket); skipped"});
    } else {
        size = static_cast<std::uint64_t>(st.st_size);
        return fd;
    }
    ::close(fd);
    return -1;
}

} // namespace

bool ends_as_datafile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    std::string buf(64 * 1024, '\0');
    ssize_t n = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t from = st.st_size > static_cast<off_t>(buf.size()) ? st.st_size - static_cast<off_t>(buf.size()) : 0;
        n = ::pread(fd, buf.data(), buf.size(), from);
        if (from > 0 && n > 0) {
            // The first line read may be cut: start at the next.
            std::size_t lf = buf.find('\n');
            buf.erase(0, lf == std::string::npos ? buf.size() : lf + 1);
            n -= static_cast<ssize_t>(lf == std::string::npos ? n : static_cast<ssize_t>(lf + 1));
        }
    }
    ::close(fd);
    std::string_view text(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    bool all = true, last_record = false;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        std::string value;
        item_limit item;
        if (!is_empty(line)) {
            last_record = starts_record(line);
            all = all && (last_record || parse_item_line(line, item) || key_line(line, "Test Item", value) ||
                          key_line(line, "Test Mode", value) || key_line(line, "Data file", value));
        }
        if (eol == std::string_view::npos)
            break;
        text.remove_prefix(eol + 1);
    }
    return last_record || all;
}

bool datafile_read(const std::string& path, datafile_sink& sink, const datafile_read_options& opt)
{
    std::uint64_t size = 0;
    int fd = open_data_file(path, sink, size);
    if (fd < 0)
        return false;
    datafile_read_options at_open = opt;
    at_open.size_at_open = size;
    bool ok = datafile_read_fd(fd, sink, at_open);
    ::close(fd);
    return ok;
}

bool datafile_read_fd(int fd, datafile_sink& sink, const datafile_read_options& opt)
{
    line_reader in(fd);
    if (opt.hash)
        in.enable_hash();
    parser p(sink, opt.hash, in);
    if (opt.from && opt.from->offset > 0) {
        const datafile_resume& from = *opt.from;
        if (!in.start_at(from.offset, from.in_line ? from.line - 1 : from.line, from.hash)) {
            sink.on_problem({problem_kind::missing, 0, "read error: " + in.error() + "; file skipped"});
            return false;
        }
        p.resume(from);
    }
    if (opt.size_at_open)
        in.stop_at(opt.size_at_open);
    bool ok = p.run();
    if (in.ended_short() && !sink.stop)
        sink.on_problem({problem_kind::changed, 0,
                         "the file shrank while it was read (truncated or rewritten?) from its " +
                             std::to_string(opt.size_at_open) + " bytes at open; its figures cover what was read"});
    return ok;
}

namespace {

// What the parse of one chunk handed its sink, kept to be handed on in file
// order: records (values and texts copied) and problems, their lines counted
// from the chunk's start. A header inside the chunk ends it: the file is then
// read on from the chunk's start as one.
class chunk_log : public datafile_sink {
public:
    void on_header(const datafile_header&) override { header_seen_ = stop = true; }
    void on_record(const datafile_record& r) override
    {
        order_.push_back(static_cast<std::uint32_t>(recs_.size()));
        recs_.push_back({r.line, r.start, r.end, r.dnum, r.ok, static_cast<std::uint32_t>(r.values.size())});
        values_.insert(values_.end(), r.values.begin(), r.values.end());
        for (std::string_view t : r.texts) {
            texts_.append(t);
            text_ends_.push_back(texts_.size());
        }
    }
    void on_problem(const datafile_problem& p) override
    {
        if (p.kind == problem_kind::header_again || p.kind == problem_kind::bad_header)
            header_seen_ = stop = true;
        order_.push_back(problem_bit | static_cast<std::uint32_t>(problems_.size()));
        problems_.push_back(p);
    }

    bool header_seen() const { return header_seen_; }
    std::size_t calls() const { return order_.size(); }
    // Empty again, keeping the memory for the next chunk.
    void clear()
    {
        recs_.clear();
        values_.clear();
        texts_.clear();
        text_ends_.clear();
        problems_.clear();
        order_.clear();
        header_seen_ = stop = false;
        lines = 0;
        ok = true;
    }
    long lines = 0;     // handed out by the chunk's reader
    bool ok = true;     // read to its end

    // Hands on what came from the `from`th call on (up to the `to`th), lines
    // counted from line_before, records numbered on from seq.
    void replay(datafile_sink& sink, long line_before, std::uint64_t& seq, std::size_t from = 0,
                std::size_t to = SIZE_MAX) const
    {
        std::vector<float> values;
        std::vector<std::string_view> texts;
        std::size_t v = 0;
        for (std::size_t c = 0; c < from && c < order_.size(); ++c)
            v += order_[c] & problem_bit ? 0 : recs_[order_[c]].n;
        for (std::size_t c = from; c < std::min(to, order_.size()); ++c) {
            std::uint32_t o = order_[c];
            if (sink.stop)
                return;
            if (o & problem_bit) {
                datafile_problem p = problems_[o & ~problem_bit];
                if (p.line > 0)
                    p.line += line_before;
                sink.on_problem(p);
                continue;
            }
            const rec& r = recs_[o];
            values.assign(values_.begin() + static_cast<std::ptrdiff_t>(v), values_.begin() + static_cast<std::ptrdiff_t>(v + r.n));
            texts.clear();
            for (std::size_t i = v; i < v + r.n; ++i) {
                std::size_t from = i ? text_ends_[i - 1] : 0;
                texts.push_back(std::string_view(texts_).substr(from, text_ends_[i] - from));
            }
            v += r.n;
            datafile_record out;
            out.line = r.line + line_before;
            out.seq = ++seq;
            out.start = r.start;
            out.end = r.end;
            out.dnum = r.dnum;
            out.ok = r.ok;
            out.values = values;
            out.texts = texts;
            sink.on_record(out);
        }
    }

private:
    static constexpr std::uint32_t problem_bit = 1u << 31;
    struct rec {
        long line;
        std::uint64_t start, end;
        unsigned dnum;
        bool ok;
        std::uint32_t n;
    };
    std::vector<rec> recs_;
    std::vector<float> values_;
    std::string texts_;
    std::vector<std::size_t> text_ends_;
    std::vector<datafile_problem> problems_;
    std::vector<std::uint32_t> order_; // records and problems in the order they came
    bool header_seen_ = false;
};

// Everything up to the first record, kept; the read stops there.
class head_log : public chunk_log {
public:
    void on_header(const datafile_header& h) override
    {
        header = h;
        header_at = calls();
        ++headers;
    }
    void on_problem(const datafile_problem& p) override
    {
        trouble = trouble || (p.kind != problem_kind::malformed && p.kind != problem_kind::no_limit);
        bool was = stop;
        chunk_log::on_problem(p);
        stop = was;
    }
    void on_record(const datafile_record& r) override
    {
        first_line = r.line;
        first_start = r.start;
        stop = true;
    }
    datafile_header header;
    std::size_t header_at = 0; // calls before it
    int headers = 0;
    bool trouble = false;      // anything but a malformed line said
    long first_line = 0;
    std::uint64_t first_start = 0;
};

// The offset just past the first LF at or after `at`, or `size`.
std::uint64_t next_line_start(int fd, std::uint64_t at, std::uint64_t size)
{
    char buf[65536];
    while (at < size) {
        ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
        if (n <= 0)
            return size;
        if (const void* lf = std::memchr(buf, '\n', static_cast<std::size_t>(n)))
            return at + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buf) + 1;
        at += static_cast<std::uint64_t>(n);
    }
    return size;
}

// Parses the records from `from` up to `to`.
void parse_chunk(const std::string& path, const datafile_header& h, std::uint64_t from, std::uint64_t to, chunk_log& log)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log.ok = false;
        return;
    }
    line_reader in(fd, static_cast<std::size_t>(std::min<std::uint64_t>(to - from, 1 << 20)));
    if (!in.start_at(from, 0, 0)) {
        log.ok = false;
        ::close(fd);
        return;
    }
    in.stop_at(to);
    datafile_resume at;
    at.offset = from;
    at.header = h;
    parser p(log, false, in);
    p.resume(at);
    p.run();
    log.lines = in.lines();
    log.ok = in.error().empty() && !in.ended_short();
    ::close(fd);
}

} // namespace

bool datafile_read_parallel(const std::string& path, datafile_sink& sink, unsigned threads, std::uint64_t chunk_bytes)
{
    std::uint64_t size = 0;
    int fd = open_data_file(path, sink, size);
    if (fd < 0)
        return false;
    datafile_read_options at_open;
    at_open.size_at_open = size;
    if (threads < 2 || size < 2 * chunk_bytes) {
        bool ok = datafile_read_fd(fd, sink, at_open);
        ::close(fd);
        return ok;
    }
    // The header and whatever precedes the first record, read as one; a
    // file without records, or that says anything about its start, is read
    // as one from the start.
    head_log head;
    bool read = datafile_read_fd(fd, head, at_open);
    if (!read || head.trouble || head.headers != 1 || !head.stop || !head.header.complete) {
        bool ok = ::lseek(fd, 0, SEEK_SET) == 0 ? datafile_read_fd(fd, sink, at_open) : datafile_read(path, sink);
        ::close(fd);
        return ok;
    }
    std::uint64_t seq = 0;
    head.replay(sink, 0, seq, 0, head.header_at);
    if (!sink.stop)
        sink.on_header(head.header);
    head.replay(sink, 0, seq, head.header_at);
    // Each chunk is read through a descriptor of its own onto the same file,
    // even if the name is given to another file meanwhile.
    std::string same = "/proc/self/fd/" + std::to_string(fd);
    if (::access(same.c_str(), R_OK) != 0)
        same = path;
    // Rounds of a chunk per thread; the next round is parsed while the
    // last one is handed on.
    struct round {
        std::vector<std::uint64_t> bounds;
        std::vector<chunk_log> logs;
        std::vector<std::jthread> pool;
    };
    auto start = [&](round& r, std::uint64_t at) {
        r.bounds.assign(1, at);
        while (r.bounds.size() <= threads && r.bounds.back() < size)
            r.bounds.push_back(next_line_start(fd, r.bounds.back() + chunk_bytes, size));
        r.logs.resize(r.bounds.size() - 1);
        for (std::size_t k = 0; k < r.logs.size(); ++k) {
            r.logs[k].clear();
            std::uint64_t to = r.bounds[k + 1];
            auto parse = [&same, &head, &r, k, to] {
                try {
                    parse_chunk(same, head.header, r.bounds[k], to, r.logs[k]);
                } catch (const std::bad_alloc&) {
                    // Read again from here on the calling thread, as after a failed read.
                    r.logs[k].ok = false;
                }
            };
            try {
                r.pool.emplace_back(parse);
            } catch (const std::system_error&) {
                parse(); // no thread to be had: this one parses it
            }
        }
    };
    auto wait = [](round& r) { r.pool.clear(); };
    round rounds[2];
    int cur = 0;
    long line_before = head.first_line - 1;
    start(rounds[0], head.first_start);
    for (;;) {
        round &r = rounds[cur], &next = rounds[cur ^ 1];
        wait(r);
        if (r.bounds.back() < size)
            start(next, r.bounds.back());
        for (std::size_t k = 0; k < r.logs.size() && !sink.stop; ++k) {
            if (r.logs[k].header_seen() || !r.logs[k].ok) {
                // A further header, or a read that failed: on from here as one.
                wait(next);
                datafile_resume from;
                from.offset = r.bounds[k];
                from.line = line_before;
                from.header = head.header;
                from.records = seq;
                datafile_read_options opt = at_open;
                opt.from = &from;
                bool ok = datafile_read_fd(fd, sink, opt);
                ::close(fd);
                return ok;
            }
            r.logs[k].replay(sink, line_before, seq);
            line_before += r.logs[k].lines;
        }
        if (sink.stop || next.pool.empty()) {
            wait(next);
            break;
        }
        cur ^= 1;
    }
    ::close(fd);
    return true;
}
