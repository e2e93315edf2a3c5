// The export: per stored file its runs with their limit tables, then its
// records in chunks of seq (their line), each with its six values, formatted
// as the station formats them; a file's runs are read when its first record
// under them comes, not with every record. Empty lines fill the gaps left by lines that were not records
// (the reader passes over them), so problems and listings name the lines of
// the original file.
#include "report/db/db_export.h"

#include "report/db/db_import.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string_view>

namespace {

constexpr std::int64_t chunk = 20000;

// A stored value as the station prints it; NULL is a value that was no number.
double stored(const std::optional<std::string>& v)
{
    return v ? std::strtod(v->c_str(), nullptr) : NAN;
}

std::string number(const std::optional<std::string>& v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%7.3f", stored(v));
    return b;
}

void refuse_old_schema(db_backend& db)
{
    if (db_schema_is_old(db))
        throw db_error("made by an earlier m2-report: an import into it (--db, or the follower) brings it up to date");
}

// What an exported file stands for: its station and path at the station.
std::string exported_name(const db_row& f)
{
    return f[1].value_or("(station unknown)") + ":" + *f[2] + " (file " + *f[0] + ")";
}

class text_out {
public:
    explicit text_out(const std::string& path) : path_(path), f_(std::fopen(path.c_str(), "wb"))
    {
        if (!f_)
            throw db_error(path + ": cannot create: " + std::strerror(errno));
    }
    ~text_out()
    {
        if (f_)
            std::fclose(f_);
    }
    // Empty lines up to line n, then text as line n.
    void line_at(long n, const std::string& text)
    {
        while (at_ < n)
            put("");
        put(text);
    }
    void put(const std::string& text)
    {
        std::fputs(text.c_str(), f_);
        std::fputs("\r\n", f_);
        ++at_;
    }
    long at() const { return at_; }
    void close()
    {
        bool ok = std::ferror(f_) == 0;
        ok = std::fclose(f_) == 0 && ok;
        f_ = nullptr;
        if (!ok)
            throw db_error(path_ + ": cannot write: " + std::strerror(errno));
    }

private:
    std::string path_;
    std::FILE* f_;
    long at_ = 1;
};

std::string fmt(const char* f, const std::string& s)
{
    char b[512];
    std::snprintf(b, sizeof b, f, s.c_str());
    return b;
}

void write_runs(db_backend& db, const db_value& id, std::map<std::int64_t, long>& run_line, text_out& out,
                std::int64_t up_to_run)
{
    for (const db_row& run : db.query("SELECT run_seq, line, test_item, test_mode, data_path FROM run "
                                      "WHERE file_id = ? AND run_seq <= ? ORDER BY run_seq",
                                      {id, db_value::of(up_to_run)})) {
        std::int64_t seq = std::stoll(*run[0]);
        if (run_line.count(seq))
            continue;
        run_line[seq] = std::stol(*run[1]);
        out.line_at(std::stol(*run[1]), fmt("Test Item : %s ", run[2].value_or("")));
        out.put(fmt("Test Mode : %s ", run[3].value_or("")));
        out.put(fmt("Data file : %s ", run[4].value_or("")));
        out.put("");
        for (const db_row& it : db.query("SELECT testnum, description, unit, his, los FROM run_limit "
                                         "WHERE file_id = ? AND run_seq = ? ORDER BY pos",
                                         {id, db_value::of(seq)})) {
            char b[256];
            std::snprintf(b, sizeof b, " %2d  %25s  %4s  %s  %s ", std::stoi(*it[0]), it[1].value_or("").c_str(),
                          it[2].value_or("").c_str(), number(it[3]).c_str(), number(it[4]).c_str());
            out.put(b);
        }
        out.put("");
    }
}

} // namespace

std::vector<db_exported> db_export(db_backend& db, const std::string& folder, const db_export_options& opt)
{
    refuse_old_schema(db);
    std::vector<db_exported> files;
    std::string where = " WHERE 1 = 1";
    std::vector<db_value> params;
    if (!opt.station.empty()) {
        where += " AND f.station = ?";
        params.push_back(db_value::of(opt.station));
    }
    std::string since = opt.since.empty() ? "" : " AND r.imported_at >= ?";
    for (const db_row& f : db.query("SELECT f.id, f.station, f.path FROM datafile f" + where + " ORDER BY f.id", params)) {
        db_value id = db_value::of(static_cast<std::int64_t>(std::stoll(*f[0])));
        std::string path = folder + "/" + *f[0] + ".dat";
        text_out out(path);
        std::map<std::int64_t, long> run_line;
        bool any = false;
        for (std::int64_t from = 0;; from += chunk) {
            std::vector<db_value> p = {id, db_value::of(from), db_value::of(from + chunk)};
            if (!opt.since.empty())
                p.push_back(db_value::of(opt.since));
            auto rows = db.query("SELECT r.seq, r.line, r.run_seq, r.dnum, r.verdict, m.value FROM record r "
                                 "JOIN measurement m ON m.file_id = r.file_id AND m.seq = r.seq "
                                 "WHERE r.file_id = ? AND r.seq > ? AND r.seq <= ?" + since + " ORDER BY r.seq, m.pos",
                                 p);
            if (rows.empty()) {
                auto more = db.query("SELECT 1 FROM record WHERE file_id = ? AND seq > ?", {id, db_value::of(from + chunk)});
                if (more.empty())
                    break;
                continue;
            }
            for (std::size_t i = 0; i < rows.size();) {
                const db_row& r = rows[i];
                if (std::int64_t run = std::stoll(*r[2]); !run_line.count(run))
                    write_runs(db, id, run_line, out, run);
                std::string text = fmt(" d=%6s ", *r[3]);
                for (; i < rows.size() && rows[i][0] == r[0]; ++i)
                    text += " " + number(rows[i][5]) + " ";
                out.line_at(std::stol(*r[1]), text + "    " + *r[4]);
                any = true;
            }
        }
        out.close();
        if (any)
            files.push_back({path, exported_name(f), std::stoll(*f[0])});
        else
            std::remove(path.c_str());
    }
    return files;
}

namespace {

// A header of a stored file, and the records kept under it.
struct kept_run {
    datafile_header header;
    std::size_t first = 0, end = 0; // its records in kept_file::records
};

struct kept_record {
    long line = 0;
    unsigned dnum = 0;
    bool ok = false;
    std::size_t first = 0;          // its values in kept_file::values and texts
};

struct kept_file {
    std::vector<kept_run> runs;
    std::vector<kept_record> records;
    std::vector<float> values;
    std::vector<std::string> texts;
};

// A limit stored as none bounds nothing, as the reader takes it.
float limit_of(const std::optional<std::string>& v, float none)
{
    return v ? static_cast<float>(std::strtod(v->c_str(), nullptr)) : none;
}

// The calls the reader makes on the export of the kept records: a further
// header is told as such before it is handed over.
bool hand_over(const kept_file& f, datafile_sink& sink)
{
    std::vector<std::string_view> texts(f.texts.begin(), f.texts.end());
    std::uint64_t seq = 0;
    for (const kept_run& run : f.runs) {
        if (run.header.seq > 1)
            sink.on_problem({problem_kind::header_again, run.header.line, further_header_message});
        sink.on_header(run.header);
        std::size_t n = run.header.items.size();
        for (std::size_t i = run.first; i < run.end && !sink.stop; ++i) {
            const kept_record& k = f.records[i];
            datafile_record r;
            r.line = k.line;
            r.seq = ++seq;
            r.dnum = k.dnum;
            r.ok = k.ok;
            r.values = std::span<const float>(f.values.data() + k.first, n);
            r.texts = std::span<const std::string_view>(texts.data() + k.first, n);
            sink.on_record(r);
        }
        if (sink.stop)
            break;
    }
    return true;
}

} // namespace

std::vector<db_kept_source> db_newest_sources(db_backend& db, const std::string& station)
{
    refuse_old_schema(db);
    db_value st = db_value::of(station);
    // The kept records of each file; in each they are its last ones, so
    // each file's are read as one range of its key from the first of them.
    std::map<std::int64_t, std::set<std::int64_t>> kept;
    for (const db_row& r : db.query("SELECT file_id, seq FROM latest_record WHERE station = ?", {st}))
        kept[std::stoll(*r[0])].insert(std::stoll(*r[1]));
    std::vector<db_kept_source> out;
    for (const db_row& f : db.query("SELECT id, station, path FROM datafile WHERE station = ? ORDER BY id", {st})) {
        std::int64_t id_num = std::stoll(*f[0]);
        auto k = kept.find(id_num);
        if (k == kept.end())
            continue;
        db_value id = db_value::of(id_num);
        kept_file file;
        db_kept_source source;
        std::map<std::int64_t, std::pair<std::size_t, std::size_t>> of_run; // its records in file.records
        std::int64_t at_seq = -1, last_run = 0;
        for (const db_row& r : db.query("SELECT r.seq, r.run_seq, r.dnum, r.verdict, m.value, r.imported_at FROM record r "
                                        "JOIN measurement m ON m.file_id = r.file_id AND m.seq = r.seq "
                                        "WHERE r.file_id = ? AND r.seq >= ? ORDER BY r.seq, m.pos",
                                        {id, db_value::of(*k->second.begin())})) {
            std::int64_t seq = std::stoll(*r[0]), run = std::stoll(*r[1]);
            if (!k->second.count(seq))
                continue;
            if (seq != at_seq) {
                auto [range, fresh] = of_run.try_emplace(run, file.records.size(), file.records.size());
                range->second.second = file.records.size() + 1;
                file.records.push_back({static_cast<long>(seq), static_cast<unsigned>(std::stoul(*r[2])),
                                        *r[3] == "OK", file.values.size()});
                source.imported_at.emplace_back(seq, r[5]);
                last_run = std::max(last_run, run);
                at_seq = seq;
            }
            std::string text = number(r[4]);
            text.erase(0, text.find_first_not_of(' '));
            file.values.push_back(static_cast<float>(stored(r[4])));
            file.texts.push_back(std::move(text));
        }
        if (file.records.empty())
            continue;
        // Its headers up to the run of its last kept record, as the export
        // writes them, each followed by its kept records.
        db_value up_to = db_value::of(last_run);
        std::map<std::int64_t, datafile_header> headers;
        for (const db_row& u : db.query("SELECT run_seq, line, test_item, test_mode, data_path FROM run "
                                        "WHERE file_id = ? AND run_seq <= ?",
                                        {id, up_to})) {
            datafile_header& h = headers[std::stoll(*u[0])];
            h.seq = std::stoi(*u[0]);
            h.line = std::stol(*u[1]);
            h.test_item = u[2].value_or("");
            h.test_mode = u[3].value_or("");
            h.data_path = u[4].value_or("");
            h.complete = true;
        }
        for (const db_row& l : db.query("SELECT run_seq, testnum, description, unit, his, los FROM run_limit "
                                        "WHERE file_id = ? AND run_seq <= ? ORDER BY run_seq, pos",
                                        {id, up_to}))
            if (auto h = headers.find(std::stoll(*l[0])); h != headers.end())
                h->second.items.push_back({std::stoi(*l[1]), l[2].value_or(""), l[3].value_or(""),
                                           limit_of(l[4], HUGE_VALF), limit_of(l[5], -HUGE_VALF)});
        std::size_t end = 0;
        for (auto& [run, h] : headers) {
            auto range = of_run.find(run);
            if (range != of_run.end())
                end = range->second.first;
            std::size_t first = end;
            end = range == of_run.end() ? end : range->second.second;
            file.runs.push_back({std::move(h), first, end});
        }
        auto data = std::make_shared<const kept_file>(std::move(file));
        source.source = {exported_name(f), [data](datafile_sink& sink) { return hand_over(*data, sink); }};
        source.file_id = id_num;
        source.path = *f[2];
        out.push_back(std::move(source));
    }
    return out;
}
