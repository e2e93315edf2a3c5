// The items' newest points for the alarm view.
#include "report/db/db_charts.h"

#include <cstdlib>
#include <set>
#include <vector>

namespace {

std::int64_t to_int(const std::optional<std::string>& s)
{
    return s ? std::stoll(*s) : 0;
}

// A stored limit as the station held it (single precision, which the
// 15 digits SQLite gives as text keep).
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

} // namespace

void chart_points::add(const chart_key& k, std::int64_t file_id, std::int64_t seq, int pos, int run_seq, double value)
{
    std::deque<point>& newest = items_[k];
    newest.push_back({file_id, seq, pos, run_seq, value});
    if (newest.size() > static_cast<std::size_t>(chart_points_kept))
        newest.pop_front();
}

void chart_points::write(db_backend& db)
{
    if (items_.empty())
        return;
    std::map<chart_key, std::int64_t> ids;
    std::set<std::string> stations;
    for (const auto& [k, points] : items_)
        stations.insert(k.station);
    for (const std::string& station : stations)
        for (const db_row& r : db.query("SELECT id, testnum, description, unit, los, his FROM chart_item WHERE station = ?",
                                        {db_value::of(station)}))
            ids[{station, static_cast<int>(to_int(r[1])), r[2].value_or(""), r[3].value_or(""), limit_of(r[4]),
                 limit_of(r[5])}] = to_int(r[0]);
    std::int64_t next_id = 0;
    std::vector<db_value> rows;
    for (const auto& [k, points] : items_) {
        auto found = ids.find(k);
        if (found == ids.end()) {
            if (next_id == 0)
                next_id = to_int(db.query("SELECT COALESCE(MAX(id), 0) + 1 FROM chart_item").at(0)[0]);
            db.insert_rows("chart_item", {"id", "station", "testnum", "description", "unit", "los", "his"},
                           {db_value::of(next_id), db_value::of(k.station), db_value::of(std::int64_t{k.testnum}),
                            db_value::of(k.description), db_value::of(k.unit), limit_value(k.los), limit_value(k.his)});
            found = ids.emplace(k, next_id++).first;
        }
        for (const point& p : points)
            for (db_value v : {db_value::of(found->second), db_value::of(p.file_id), db_value::of(p.seq),
                               db_value::of(std::int64_t{p.pos}), db_value::of(std::int64_t{p.run_seq}),
                               db_value::of(p.value)})
                rows.push_back(std::move(v));
    }
    db.insert_rows("item_point", {"item_id", "file_id", "seq", "pos", "run_seq", "value"}, rows);
    // The newest in file order stay: an older file written to again adds
    // points older than those of a newer one. The oldest point kept is
    // looked up first, so that the delete is a range of the key.
    for (const auto& [k, points] : items_) {
        db_value id = db_value::of(ids.at(k));
        auto oldest = db.query("SELECT file_id, seq, pos FROM item_point WHERE item_id = ? "
                               "ORDER BY file_id DESC, seq DESC, pos DESC LIMIT 1 OFFSET " +
                                   std::to_string(chart_points_kept - 1),
                               {id});
        if (!oldest.empty())
            db.query("DELETE FROM item_point WHERE item_id = ? AND (file_id, seq, pos) < (?, ?, ?)",
                     {id, db_value::of(to_int(oldest[0][0])), db_value::of(to_int(oldest[0][1])),
                      db_value::of(to_int(oldest[0][2]))});
    }
    items_.clear();
}

void db_rebuild_chart_points(db_backend& db)
{
    db.exec("DELETE FROM item_point; DELETE FROM chart_item");
    db.exec("INSERT INTO chart_item (id, station, testnum, description, unit, los, his) "
            "SELECT ROW_NUMBER() OVER (ORDER BY station, testnum, description, unit, los, his), "
            "station, testnum, description, unit, los, his FROM (SELECT DISTINCT f.station, l.testnum, l.description, "
            "l.unit, l.los, l.his FROM run_limit l JOIN datafile f ON f.id = l.file_id WHERE f.station IS NOT NULL) k");
    db.exec("INSERT INTO item_point (item_id, file_id, seq, pos, run_seq, value) "
            "SELECT item_id, file_id, seq, pos, run_seq, value FROM (SELECT c.id AS item_id, m.file_id, m.seq, m.pos, "
            "r.run_seq, m.value, ROW_NUMBER() OVER (PARTITION BY c.id ORDER BY m.file_id DESC, m.seq DESC, m.pos DESC) "
            "AS n FROM measurement m "
            "JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq "
            "JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos "
            "JOIN datafile f ON f.id = r.file_id "
            "JOIN chart_item c ON c.station = f.station AND c.testnum = l.testnum AND c.description = l.description "
            "AND c.unit = l.unit AND (c.los = l.los OR (c.los IS NULL AND l.los IS NULL)) "
            "AND (c.his = l.his OR (c.his IS NULL AND l.his IS NULL)) "
            "WHERE m.value BETWEEN -1e300 AND 1e300) t WHERE n <= " + std::to_string(chart_points_kept));
}
