// The items' newest points for the alarm view.
#include "report/db/db_charts.h"

#include "report/figures/spc.h"

#include <algorithm>
#include <cmath>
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
double real(const std::optional<std::string>& s)
{
    return s ? std::strtod(s->c_str(), nullptr) : 0.0;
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

} // namespace

void chart_points::add(const chart_key& k, std::int64_t file_id, std::int64_t seq, int pos, int run_seq, double value)
{
    item& it = items_[k];
    ++it.added;
    double d = value - it.mean;
    it.mean += d / static_cast<double>(it.added);
    it.m2 += d * (value - it.mean);
    auto [seg, fresh] = it.segments.try_emplace({file_id, run_seq, pos});
    if (fresh) {
        seg->second = {seq, value, value};
    } else {
        it.mr_sum += std::abs(value - seg->second.last);
        ++it.mr_n;
        seg->second.last = value;
    }
    it.newest.push_back({file_id, seq, pos, run_seq, value});
    if (it.newest.size() > static_cast<std::size_t>(chart_points_kept))
        it.newest.pop_front();
}

void chart_points::write(db_backend& db)
{
    if (items_.empty())
        return;
    struct stored {
        std::int64_t id, points;
        double n = 0, mean = 0, m2 = 0, mr_sum = 0, mr_n = 0;
    };
    std::map<chart_key, stored> known;
    std::set<std::string> stations;
    for (const auto& [k, it] : items_)
        stations.insert(k.station);
    for (const std::string& station : stations)
        for (const db_row& r : db.query("SELECT id, testnum, description, unit, los, his, points, n, mean, m2, mr_sum, "
                                        "mr_n FROM chart_item WHERE station = ?",
                                        {db_value::of(station)}))
            known[{station, static_cast<int>(to_int(r[1])), r[2].value_or(""), r[3].value_or(""), limit_of(r[4]),
                   limit_of(r[5])}] = {to_int(r[0]), to_int(r[6]), real(r[7]), real(r[8]), real(r[9]), real(r[10]),
                                       real(r[11])};
    std::vector<std::int64_t> touched;
    for (const auto& [k, it] : items_) {
        auto found = known.find(k);
        std::int64_t added = static_cast<std::int64_t>(it.added);
        if (found == known.end()) {
            std::int64_t id = db_new_id(db, "chart_item");
            db.insert_rows("chart_item", {"id", "station", "testnum", "description", "unit", "los", "his", "points"},
                           {db_value::of(id), db_value::of(k.station), db_value::of(std::int64_t{k.testnum}),
                            db_value::of(k.description), db_value::of(k.unit), limit_value(k.los), limit_value(k.his),
                            db_value::of(std::int64_t{0})});
            found = known.emplace(k, stored{id, 0}).first;
        }
        // The chunk's first value of each segment ranges with the segment's
        // last stored one (still in the ring, whose newest points it holds).
        stored& s = found->second;
        double mr_sum = it.mr_sum, mr_n = static_cast<double>(it.mr_n);
        if (s.n > 0)
            for (const auto& [key, seg] : it.segments) {
                const auto& [file_id, run_seq, pos] = key;
                auto prev = db.query("SELECT value FROM item_point WHERE item_id = ? AND file_id = ? AND run_seq = ? "
                                     "AND pos = ? AND seq < ? ORDER BY seq DESC LIMIT 1",
                                     {db_value::of(s.id), db_value::of(file_id), db_value::of(std::int64_t{run_seq}),
                                      db_value::of(std::int64_t{pos}), db_value::of(seg.first_seq)});
                if (!prev.empty()) {
                    mr_sum += std::abs(seg.first - real(prev[0][0]));
                    mr_n += 1;
                }
            }
        // Two sets' mean and squared deviations joined (Chan et al.).
        double n = s.n + static_cast<double>(it.added), delta = it.mean - s.mean;
        double mean = s.mean + delta * static_cast<double>(it.added) / n;
        double m2 = s.m2 + it.m2 + delta * delta * s.n * static_cast<double>(it.added) / n;
        db.query("UPDATE chart_item SET points = points + ?, n = ?, mean = ?, m2 = ?, mr_sum = mr_sum + ?, "
                 "mr_n = mr_n + ? WHERE id = ?",
                 {db_value::of(added), db_value::of(n), db_value::of(mean), db_value::of(m2), db_value::of(mr_sum),
                  db_value::of(mr_n), db_value::of(s.id)});
        // The j-th of the newest is point number points + added - newest + j
        // of the item; its slot is that number modulo the points kept.
        std::int64_t first = found->second.points + added - static_cast<std::int64_t>(it.newest.size());
        std::string sql = "INSERT INTO item_point (item_id, slot, file_id, seq, pos, run_seq, value) VALUES ";
        std::vector<db_value> params;
        for (std::size_t j = 0; j < it.newest.size(); ++j) {
            const point& p = it.newest[j];
            sql += j ? ", (?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?)";
            for (db_value v : {db_value::of(found->second.id),
                               db_value::of((first + static_cast<std::int64_t>(j)) % chart_points_kept),
                               db_value::of(p.file_id), db_value::of(p.seq), db_value::of(std::int64_t{p.pos}),
                               db_value::of(std::int64_t{p.run_seq}), db_value::of(p.value)})
                params.push_back(std::move(v));
        }
        db.query(sql + " ON CONFLICT (item_id, slot) DO UPDATE SET file_id = excluded.file_id, seq = excluded.seq, "
                       "pos = excluded.pos, run_seq = excluded.run_seq, value = excluded.value",
                 params);
        touched.push_back(found->second.id);
    }
    items_.clear();
    db_work_out_alarms(db, touched);
}

void db_rebuild_chart_points(db_backend& db, const std::optional<std::string>& station)
{
    std::string kept = std::to_string(chart_points_kept);
    // The items' keys: a stored limit equals the item's, or both are none.
    const char* same_item = "c.station = f.station AND c.testnum = l.testnum AND c.description = l.description "
                            "AND c.unit = l.unit AND (c.los = l.los OR (c.los IS NULL AND l.los IS NULL)) "
                            "AND (c.his = l.his OR (c.his IS NULL AND l.his IS NULL))";
    std::string which = station ? "f.station = ?" : "f.station IS NOT NULL";
    std::vector<db_value> params;
    if (station) {
        params.push_back(db_value::of(*station));
        db.query("DELETE FROM item_point WHERE item_id IN (SELECT id FROM chart_item WHERE station = ?)", params);
        // Items the station's files hold and the ring does not know yet.
        for (const db_row& r : db.query("SELECT DISTINCT f.station, l.testnum, l.description, l.unit, l.los, l.his "
                                        "FROM run_limit l JOIN datafile f ON f.id = l.file_id WHERE f.station = ? "
                                        "AND NOT EXISTS (SELECT 1 FROM chart_item c WHERE " + std::string(same_item) + ")",
                                        params))
            db.insert_rows("chart_item", {"id", "station", "testnum", "description", "unit", "los", "his", "points"},
                           {db_value::of(db_new_id(db, "chart_item")), db_value::of(*r[0]), db_value::of(to_int(r[1])),
                            db_value::of(r[2].value_or("")), db_value::of(r[3].value_or("")),
                            limit_value(limit_of(r[4])), limit_value(limit_of(r[5])), db_value::of(std::int64_t{0})});
    } else {
        db.exec("DELETE FROM item_alarm; DELETE FROM item_point; DELETE FROM chart_item");
        db.exec("INSERT INTO chart_item (id, station, testnum, description, unit, los, his, points) "
                "SELECT ROW_NUMBER() OVER (ORDER BY station, testnum, description, unit, los, his), "
                "station, testnum, description, unit, los, his, 0 FROM (SELECT DISTINCT f.station, l.testnum, "
                "l.description, l.unit, l.los, l.his FROM run_limit l JOIN datafile f ON f.id = l.file_id "
                "WHERE f.station IS NOT NULL) k");
        if (db.is_postgres())
            db.exec("SELECT setval('chart_item_id', (SELECT COALESCE(MAX(id), 0) + 1 FROM chart_item), false)");
    }
    // The newest points in file order, the oldest of them in slot 0.
    db.query("INSERT INTO item_point (item_id, slot, file_id, seq, pos, run_seq, value) "
             "SELECT item_id, kept - n, file_id, seq, pos, run_seq, value FROM (SELECT c.id AS item_id, m.file_id, "
             "m.seq, m.pos, r.run_seq, m.value, "
             "ROW_NUMBER() OVER (PARTITION BY c.id ORDER BY m.file_id DESC, m.seq DESC, m.pos DESC) AS n, "
             "CASE WHEN COUNT(*) OVER (PARTITION BY c.id) < " + kept +
             " THEN COUNT(*) OVER (PARTITION BY c.id) ELSE " + kept + " END AS kept "
             "FROM measurement m "
             "JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq "
             "JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos "
             "JOIN datafile f ON f.id = r.file_id "
             "JOIN chart_item c ON " + std::string(same_item) + " "
             "WHERE " + which + " AND m.value BETWEEN -1e300 AND 1e300) t WHERE n <= " + kept,
             params);
    db.query("UPDATE chart_item SET points = (SELECT COUNT(*) FROM item_point p WHERE p.item_id = chart_item.id)" +
                 std::string(station ? " WHERE station = ?" : ""),
             params);
    db_rebuild_capability(db, station);
    std::vector<std::int64_t> items;
    for (const db_row& r : db.query(std::string("SELECT id FROM chart_item") + (station ? " WHERE station = ?" : ""), params))
        items.push_back(to_int(r[0]));
    db_work_out_alarms(db, items);
}

void db_rebuild_capability(db_backend& db, const std::optional<std::string>& station)
{
    std::string which = station ? "f.station = ?" : "f.station IS NOT NULL";
    std::vector<db_value> params;
    if (station)
        params.push_back(db_value::of(*station));
    // The capability sums, from every finite value of the items.
    db.query("UPDATE chart_item SET n = 0, mean = 0, m2 = 0, mr_sum = 0, mr_n = 0" +
                 std::string(station ? " WHERE station = ?" : ""),
             params);
    for (const db_row& r : db.query(
             "SELECT c.id, COUNT(*), AVG(v.value), SUM(v.value * v.value), SUM(v.mr), COUNT(v.mr) FROM (SELECT f.station, "
             "l.testnum, l.description, l.unit, l.los, l.his, m.value, ABS(m.value - LAG(m.value) OVER (PARTITION BY "
             "m.file_id, r.run_seq, m.pos ORDER BY m.seq)) AS mr FROM measurement m "
             "JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq "
             "JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos "
             "JOIN datafile f ON f.id = r.file_id WHERE " + which + " AND m.value BETWEEN -1e300 AND 1e300) v "
             "JOIN chart_item c ON c.station = v.station AND c.testnum = v.testnum AND c.description = v.description "
             "AND c.unit = v.unit AND (c.los = v.los OR (c.los IS NULL AND v.los IS NULL)) "
             "AND (c.his = v.his OR (c.his IS NULL AND v.his IS NULL)) GROUP BY c.id",
             params)) {
        double n = real(r[1]), mean = real(r[2]);
        db.query("UPDATE chart_item SET n = ?, mean = ?, m2 = ?, mr_sum = ?, mr_n = ? WHERE id = ?",
                 {db_value::of(n), db_value::of(mean), db_value::of(std::max(0.0, real(r[3]) - n * mean * mean)),
                  db_value::of(real(r[4])), db_value::of(real(r[5])), db_value::of(to_int(r[0]))});
    }
}

void db_work_out_alarms(db_backend& db, const std::vector<std::int64_t>& items)
{
    // A few hundred items a query: each brings its ring of points.
    constexpr std::size_t per_query = 64;
    for (std::size_t at = 0; at < items.size(); at += per_query) {
        std::vector<db_value> ids;
        std::string marks;
        for (std::size_t i = at; i < items.size() && i < at + per_query; ++i) {
            ids.push_back(db_value::of(items[i]));
            marks += marks.empty() ? "?" : ", ?";
        }
        db.query("DELETE FROM item_alarm WHERE item_id IN (" + marks + ")", ids);
        auto rows = db.query("SELECT p.item_id, p.file_id, p.seq, p.pos, p.run_seq, p.value, COALESCE(r.first_test, 1) "
                             "FROM item_point p JOIN record r ON r.file_id = p.file_id AND r.seq = p.seq "
                             "WHERE p.item_id IN (" + marks + ") ORDER BY p.item_id, p.file_id, p.seq, p.pos",
                             ids);
        std::vector<db_value> alarms;
        for (std::size_t from = 0; from < rows.size();) {
            std::size_t to = from;
            while (to < rows.size() && rows[to][0] == rows[from][0])
                ++to;
            // The item's points in file order; a segment (no moving range to
            // the point before) starts with each file, header and position.
            std::vector<float> x;
            std::vector<std::size_t> starts;
            std::vector<std::uint8_t> first;
            for (std::size_t i = from; i < to; ++i) {
                if (i > from && (rows[i][1] != rows[i - 1][1] || rows[i][4] != rows[i - 1][4] || rows[i][3] != rows[i - 1][3]))
                    starts.push_back(x.size());
                x.push_back(static_cast<float>(std::strtod(rows[i][5]->c_str(), nullptr)));
                first.push_back(to_int(rows[i][6]) != 0);
            }
            if (std::optional<control_limits> l = estimate_control_limits(std::span<const float>(x), starts, first)) {
                run_rules rules(*l, rules_all);
                for (std::size_t i = 0; i < x.size(); ++i) {
                    unsigned hit = rules.add(x[i]);
                    std::int64_t newest = static_cast<std::int64_t>(x.size() - i);
                    if (!hit || newest > db_latest_kept)
                        continue;
                    const db_row& r = rows[from + i];
                    for (db_value v : {db_value::of(to_int(r[0])), db_value::of(to_int(r[1])), db_value::of(to_int(r[2])),
                                       db_value::of(to_int(r[3])), db_value::of(static_cast<double>(x[i])),
                                       db_value::of(l->centre), db_value::of(l->sigma),
                                       db_value::of(std::int64_t{(hit & rule_beyond_3s) != 0}),
                                       db_value::of(std::int64_t{(hit & rule_nine_one_side) != 0}),
                                       db_value::of(std::int64_t{(hit & rule_six_trend) != 0}),
                                       db_value::of(std::int64_t{(hit & rule_two_of_three) != 0}), db_value::of(newest)})
                        alarms.push_back(std::move(v));
                }
            }
            from = to;
        }
        db.insert_rows("item_alarm",
                       {"item_id", "file_id", "seq", "pos", "value", "centre", "s_within", "beyond_3s", "nine_one_side",
                        "six_trend", "two_of_three", "newest"},
                       alarms);
    }
}

void db_rebuild_alarms(db_backend& db)
{
    std::vector<std::int64_t> items;
    for (const db_row& r : db.query("SELECT id FROM chart_item"))
        items.push_back(to_int(r[0]));
    db_work_out_alarms(db, items);
}
