// The control charts the alarm view reads. An item's sums are item_stats,
// merged chunk by chunk as the summary merges files, and its centre and
// sigma within come from control_limits_of, the summary's own.
#include "report/db/db_charts.h"

#include "report/figures/spc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace {

std::int64_t to_int(const std::optional<std::string>& s)
{
    return s ? std::stoll(*s) : 0;
}

double to_real(const std::optional<std::string>& s)
{
    return s ? std::strtod(s->c_str(), nullptr) : 0;
}

std::optional<float> limit_of(const std::optional<std::string>& s)
{
    if (!s)
        return std::nullopt;
    return std::strtof(s->c_str(), nullptr);
}

db_value limit_value(const std::optional<float>& v)
{
    return v ? db_value::of(static_cast<double>(*v)) : db_value::null();
}

db_value num(std::uint64_t v)
{
    return db_value::of(static_cast<std::int64_t>(v));
}

const char* chart_columns = "id, testnum, description, unit, los, his, n, shift, s1, s2, min_value, max_value, "
                            "ranges, range_sum";

} // namespace

std::optional<double> range_chain::next(std::size_t i, double x)
{
    if (i >= prev.size())
        prev.resize(i + 1);
    std::optional<double> r;
    if (prev[i])
        r = std::fabs(x - *prev[i]);
    prev[i] = x;
    return r;
}

std::string range_chain::text() const
{
    std::string s;
    for (const std::optional<double>& v : prev) {
        char b[32] = "-";
        if (v)
            std::snprintf(b, sizeof b, "%.17g", *v);
        s += (s.empty() ? "" : " ") + std::string(b);
    }
    return s;
}

range_chain range_chain::parse(const std::optional<std::string>& text, std::size_t positions)
{
    range_chain c;
    c.reset(positions);
    if (!text)
        return c;
    std::istringstream in(*text);
    std::vector<std::optional<double>> got;
    for (std::string w; in >> w;) {
        char* end = nullptr;
        double v = std::strtod(w.c_str(), &end);
        got.push_back(w == "-" || *end != '\0' ? std::nullopt : std::optional<double>(v));
    }
    if (got.size() == positions)
        c.prev = std::move(got);
    return c;
}

void chart_updates::add(const chart_key& k, std::int64_t file_id, std::int64_t seq, int pos, double x,
                        std::optional<double> range)
{
    item& it = items_[k];
    it.stats.add(x);
    if (range)
        it.stats.add_range(*range);
    it.newest.push_back({file_id, seq, pos, x});
    if (it.newest.size() > chart_points_kept)
        it.newest.pop_front();
}

void chart_updates::write(db_backend& db)
{
    if (items_.empty())
        return;
    struct stored {
        std::int64_t id;
        item_stats stats;
    };
    std::map<chart_key, stored> known;
    std::set<std::string> stations;
    for (const auto& [k, it] : items_)
        stations.insert(k.station);
    for (const std::string& station : stations)
        for (const db_row& r : db.query(std::string("SELECT ") + chart_columns + " FROM item_chart WHERE station = ?",
                                        {db_value::of(station)})) {
            stored s{to_int(r[0]), {}};
            s.stats.n = static_cast<std::uint64_t>(to_int(r[6]));
            s.stats.shift = to_real(r[7]);
            s.stats.s1 = to_real(r[8]);
            s.stats.s2 = to_real(r[9]);
            s.stats.min = to_real(r[10]);
            s.stats.max = to_real(r[11]);
            s.stats.ranges = static_cast<std::uint64_t>(to_int(r[12]));
            s.stats.range_sum = to_real(r[13]);
            known[{station, static_cast<int>(to_int(r[1])), r[2].value_or(""), r[3].value_or(""), limit_of(r[4]),
                   limit_of(r[5])}] = s;
        }
    std::int64_t next_id = 0;
    std::vector<db_value> points;
    std::vector<std::int64_t> full; // items with more points than are kept
    for (const auto& [k, it] : items_) {
        auto found = known.find(k);
        item_stats s = found == known.end() ? item_stats{} : found->second.stats;
        s.merge(it.stats);
        std::optional<control_limits> l = control_limits_of(s);
        db_value centre = l ? db_value::of(l->centre) : db_value::null(),
                 sigma = l ? db_value::of(l->sigma) : db_value::null();
        std::int64_t id;
        if (found != known.end()) {
            id = found->second.id;
            db.query("UPDATE item_chart SET n = ?, shift = ?, s1 = ?, s2 = ?, min_value = ?, max_value = ?, ranges = ?, "
                     "range_sum = ?, centre = ?, sigma = ? WHERE id = ?",
                     {num(s.n), db_value::of(s.shift), db_value::of(s.s1), db_value::of(s.s2), db_value::of(s.min),
                      db_value::of(s.max), num(s.ranges), db_value::of(s.range_sum), centre, sigma, db_value::of(id)});
        } else {
            if (next_id == 0)
                next_id = to_int(db.query("SELECT COALESCE(MAX(id), 0) + 1 FROM item_chart").at(0)[0]);
            id = next_id++;
            db.insert_rows("item_chart",
                           {"id", "station", "testnum", "description", "unit", "los", "his", "n", "shift", "s1", "s2",
                            "min_value", "max_value", "ranges", "range_sum", "centre", "sigma"},
                           {db_value::of(id), db_value::of(k.station), db_value::of(std::int64_t{k.testnum}),
                            db_value::of(k.description), db_value::of(k.unit), limit_value(k.los), limit_value(k.his),
                            num(s.n), db_value::of(s.shift), db_value::of(s.s1), db_value::of(s.s2), db_value::of(s.min),
                            db_value::of(s.max), num(s.ranges), db_value::of(s.range_sum), centre, sigma});
        }
        for (const point& p : it.newest)
            for (db_value v : {db_value::of(id), db_value::of(p.file_id), db_value::of(p.seq),
                               db_value::of(std::int64_t{p.pos}), db_value::of(p.value)})
                points.push_back(std::move(v));
        if (s.n > chart_points_kept)
            full.push_back(id);
    }
    db.insert_rows("item_point", {"item_id", "file_id", "seq", "pos", "value"}, points);
    // The newest in file order stay: an older file written to again adds
    // points older than those of a newer one.
    for (std::int64_t id : full)
        db.query("DELETE FROM item_point WHERE item_id = ? AND (file_id, seq, pos) < (SELECT file_id, seq, pos "
                 "FROM item_point WHERE item_id = ? ORDER BY file_id DESC, seq DESC, pos DESC LIMIT 1 OFFSET " +
                     std::to_string(chart_points_kept - 1) + ")",
                 {db_value::of(id), db_value::of(id)});
    items_.clear();
}

void db_rebuild_charts(db_backend& db)
{
    db.exec("DELETE FROM item_point; DELETE FROM item_chart");
    for (const db_row& f : db.query("SELECT id, station, run_seq FROM datafile WHERE station IS NOT NULL ORDER BY id")) {
        db_value id = db_value::of(to_int(f[0]));
        std::map<std::int64_t, std::vector<chart_key>> keys;
        for (const db_row& l : db.query("SELECT run_seq, testnum, description, unit, los, his FROM run_limit "
                                        "WHERE file_id = ? ORDER BY run_seq, pos",
                                        {id}))
            keys[to_int(l[0])].push_back({*f[1], static_cast<int>(to_int(l[1])), l[2].value_or(""), l[3].value_or(""),
                                          limit_of(l[4]), limit_of(l[5])});
        chart_updates up;
        range_chain chain;
        std::int64_t run = -1;
        for (std::int64_t after = -1;;) {
            auto upto = db.query("SELECT MAX(seq) FROM (SELECT seq FROM record WHERE file_id = ? AND seq > ? "
                                 "ORDER BY seq LIMIT 20000) t",
                                 {id, db_value::of(after)});
            if (upto.empty() || !upto[0][0])
                break;
            std::int64_t last = to_int(upto[0][0]);
            for (const db_row& m : db.query("SELECT r.seq, r.run_seq, m.pos, m.value FROM record r "
                                            "JOIN measurement m ON m.file_id = r.file_id AND m.seq = r.seq "
                                            "WHERE r.file_id = ? AND r.seq > ? AND r.seq <= ? ORDER BY r.seq, m.pos",
                                            {id, db_value::of(after), db_value::of(last)})) {
                std::int64_t seq = to_int(m[0]), run_seq = to_int(m[1]);
                const std::vector<chart_key>& k = keys[run_seq];
                if (run_seq != run) {
                    chain.reset(k.size());
                    run = run_seq;
                }
                std::size_t pos = static_cast<std::size_t>(to_int(m[2]));
                if (!m[3] || pos == 0 || pos > k.size())
                    continue;
                double x = to_real(m[3]);
                if (std::isfinite(x))
                    up.add(k[pos - 1], to_int(f[0]), seq, static_cast<int>(pos), x, chain.next(pos - 1, x));
            }
            after = last;
        }
        up.write(db);
        // The chain goes on under the header in force, unless that one has no records yet.
        bool same_run = f[2] && to_int(f[2]) == run;
        db.query("UPDATE datafile SET range_chain = ? WHERE id = ?",
                 {same_run ? db_value::of(chain.text()) : db_value::null(), id});
    }
}
