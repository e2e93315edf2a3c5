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

namespace {

constexpr std::int64_t chunk = 20000;

// A stored value as the station prints it; NULL is a value that was no number.
std::string number(const std::optional<std::string>& v)
{
    char b[64];
    std::snprintf(b, sizeof b, "%7.3f", v ? std::strtod(v->c_str(), nullptr) : NAN);
    return b;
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
    if (db_schema_is_old(db))
        throw db_error("made by an earlier m2-report: an import into it (--db, or the follower) brings it up to date");
    std::vector<db_exported> files;
    std::string where = " WHERE 1 = 1";
    std::vector<db_value> params;
    if (!opt.station.empty()) {
        where += " AND f.station = ?";
        params.push_back(db_value::of(opt.station));
    }
    std::string since = opt.since.empty() ? "" : " AND r.imported_at >= ?";
    if (opt.newest_kept)
        since += " AND EXISTS (SELECT 1 FROM latest_record l WHERE l.file_id = r.file_id AND l.seq = r.seq)";
    // The newest records kept lie at the end of the files that hold them: only
    // those files, each with the chunks starting at the first of them.
    const std::string files_sql =
        opt.newest_kept ? "SELECT f.id, f.station, f.path, MIN(l.seq) FROM datafile f "
                          "JOIN latest_record l ON l.file_id = f.id" +
                              where + " GROUP BY f.id, f.station, f.path ORDER BY f.id"
                        : "SELECT f.id, f.station, f.path FROM datafile f" + where + " ORDER BY f.id";
    for (const db_row& f : db.query(files_sql, params)) {
        db_value id = db_value::of(static_cast<std::int64_t>(std::stoll(*f[0])));
        const std::int64_t first = opt.newest_kept ? std::stoll(*f[3]) - 1 : 0;
        std::string path = folder + "/" + *f[0] + ".dat";
        text_out out(path);
        std::map<std::int64_t, long> run_line;
        bool any = false;
        for (std::int64_t from = first;; from += chunk) {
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
            files.push_back({path, f[1].value_or("(station unknown)") + ":" + *f[2] + " (file " + *f[0] + ")",
                             std::stoll(*f[0])});
        else
            std::remove(path.c_str());
    }
    return files;
}
