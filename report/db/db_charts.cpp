// The items' newest points for the alarm view.
#include "report/db/db_charts.h"

#include "report/figures/spc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <tuple>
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

// The items' keys: a stored limit equals the item's, or both are none.
const char* same_item = "c.station = f.station AND c.testnum = l.testnum AND c.description = l.description "
                        "AND c.unit = l.unit AND (c.los = l.los OR (c.los IS NULL AND l.los IS NULL)) "
                        "AND (c.his = l.his OR (c.his IS NULL AND l.his IS NULL))";

// A point of an item's ring as the alarms are worked out from it.
struct ring_point {
    std::int64_t file_id = 0, seq = 0;
    int pos = 0, run_seq = 0;
    double value = 0;        // as read back (single precision, exactly)
    bool first = true;       // its device's first test of the run
    bool has_record = true;  // a point whose record is gone takes no part
};

// An alarm as item_alarm holds it, by file, seq and position.
using alarm_key = std::tuple<std::int64_t, std::int64_t, int>;
struct alarm {
    float value = 0;
    unsigned rules = 0;
    std::int64_t newest = 0;
};
struct item_alarms {
    double centre = 0, sigma = 0;
    std::map<alarm_key, alarm> alarms;
};

// The alarms of an item's points, in file order (file, seq, position), with
// the report's control-chart code: a segment (no moving range to the point
// before) starts with each file, header and position; every rule is checked,
// and the points among the newest db_latest_kept that break one are kept.
item_alarms alarms_of(const std::vector<ring_point>& points)
{
    std::vector<float> x;
    std::vector<std::size_t> starts;
    std::vector<std::uint8_t> first;
    const ring_point* prev = nullptr;
    for (const ring_point& p : points) {
        if (prev && (p.file_id != prev->file_id || p.run_seq != prev->run_seq || p.pos != prev->pos))
            starts.push_back(x.size());
        x.push_back(static_cast<float>(p.value));
        first.push_back(p.first);
        prev = &p;
    }
    item_alarms out;
    std::optional<control_limits> l = estimate_control_limits(std::span<const float>(x), starts, first);
    if (!l)
        return out;
    out.centre = l->centre;
    out.sigma = l->sigma;
    run_rules rules(*l, rules_all);
    for (std::size_t i = 0; i < x.size(); ++i) {
        unsigned hit = rules.add(x[i]);
        std::int64_t newest = static_cast<std::int64_t>(x.size() - i);
        if (hit && newest <= db_latest_kept)
            out.alarms[{points[i].file_id, points[i].seq, points[i].pos}] = {x[i], hit, newest};
    }
    return out;
}

std::vector<db_value> alarm_row(std::int64_t item, const alarm_key& k, const alarm& a, const item_alarms& of)
{
    const auto& [file_id, seq, pos] = k;
    return {db_value::of(item),
            db_value::of(file_id),
            db_value::of(seq),
            db_value::of(std::int64_t{pos}),
            db_value::of(static_cast<double>(a.value)),
            db_value::of(of.centre),
            db_value::of(of.sigma),
            db_value::of(std::int64_t{(a.rules & rule_beyond_3s) != 0}),
            db_value::of(std::int64_t{(a.rules & rule_nine_one_side) != 0}),
            db_value::of(std::int64_t{(a.rules & rule_six_trend) != 0}),
            db_value::of(std::int64_t{(a.rules & rule_two_of_three) != 0}),
            db_value::of(a.newest)};
}

const std::vector<std::string> alarm_columns = {"item_id", "file_id",   "seq",           "pos",
                                                "value",   "centre",    "s_within",      "beyond_3s",
                                                "nine_one_side", "six_trend", "two_of_three", "newest"};

// A list of ids for IN (...), and its marks.
std::string marks_for(std::size_t n)
{
    std::string marks;
    for (std::size_t i = 0; i < n; ++i)
        marks += i ? ", ?" : "?";
    return marks;
}

// At most n of v from at on.
template <class T> std::vector<T> slice(const std::vector<T>& v, std::size_t at, std::size_t n)
{
    return std::vector<T>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(std::min(v.size(), at + n)));
}

std::vector<db_value> ids_of(const std::vector<std::int64_t>& ids)
{
    std::vector<db_value> v;
    for (std::int64_t id : ids)
        v.push_back(db_value::of(id));
    return v;
}

// Rows of values as a subquery both databases read, each value cast to its
// column's type: (SELECT CAST(? AS t1) AS c1, ... UNION ALL SELECT ...).
std::string values_of(const std::vector<std::pair<const char*, const char*>>& columns, std::size_t rows)
{
    std::string sql = "(";
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r ? " UNION ALL SELECT " : "SELECT ";
        for (std::size_t c = 0; c < columns.size(); ++c)
            sql += std::string(c ? ", " : "") + "CAST(? AS " + columns[c].second + ") AS " + columns[c].first;
    }
    return sql + ")";
}

// The items' rings as stored, by item and slot, and whether each point's
// record is its device's first test: the points in one query, then their
// records (an item's points share them with the station's other items),
// each looked up by its key, which no estimate of the table's size (one not
// analysed since a catch-up) can turn into a scan of every record.
std::map<std::int64_t, std::map<std::int64_t, ring_point>> read_rings(db_backend& db, const std::vector<std::int64_t>& items)
{
    std::map<std::int64_t, std::map<std::int64_t, ring_point>> rings;
    std::map<std::pair<std::int64_t, std::int64_t>, bool> first; // of the records found
    for (std::size_t at = 0; at < items.size(); at += 64) {
        std::vector<std::int64_t> some = slice(items, at, 64);
        std::string which = "WHERE item_id IN (" + marks_for(some.size()) + ")";
        for (const db_row& r : db.query("SELECT item_id, slot, file_id, seq, pos, run_seq, value FROM item_point " + which,
                                        ids_of(some)))
            rings[to_int(r[0])][to_int(r[1])] = {to_int(r[2]), to_int(r[3]),  static_cast<int>(to_int(r[4])),
                                                 static_cast<int>(to_int(r[5])), real(r[6]), true, false};
        for (const db_row& r : db.query("SELECT p.file_id, p.seq, (SELECT COALESCE(r.first_test, 1) FROM record r "
                                        "WHERE r.file_id = p.file_id AND r.seq = p.seq) FROM (SELECT DISTINCT file_id, "
                                        "seq FROM item_point " + which + ") p",
                                        ids_of(some)))
            if (r[2])
                first[{to_int(r[0]), to_int(r[1])}] = to_int(r[2]) != 0;
    }
    for (auto& [item, ring] : rings)
        for (auto& [slot, p] : ring)
            if (auto f = first.find({p.file_id, p.seq}); f != first.end()) {
                p.first = f->second;
                p.has_record = true;
            }
    return rings;
}

// The items' alarms as stored, by item.
std::map<std::int64_t, std::map<alarm_key, alarm>> read_alarms(db_backend& db, const std::vector<std::int64_t>& items)
{
    std::map<std::int64_t, std::map<alarm_key, alarm>> stored;
    for (std::size_t at = 0; at < items.size(); at += 64) {
        std::vector<std::int64_t> some = slice(items, at, 64);
        for (const db_row& r : db.query("SELECT item_id, file_id, seq, pos, value, beyond_3s, nine_one_side, six_trend, "
                                        "two_of_three, newest FROM item_alarm WHERE item_id IN (" +
                                            marks_for(some.size()) + ")",
                                        ids_of(some)))
            stored[to_int(r[0])][{to_int(r[1]), to_int(r[2]), static_cast<int>(to_int(r[3]))}] = {
                static_cast<float>(real(r[4])),
                (to_int(r[5]) ? rule_beyond_3s : 0u) | (to_int(r[6]) ? rule_nine_one_side : 0u) |
                    (to_int(r[7]) ? rule_six_trend : 0u) | (to_int(r[8]) ? rule_two_of_three : 0u),
                to_int(r[9])};
    }
    return stored;
}

// The points of a ring that the alarms are worked out from, in file order.
std::vector<ring_point> in_file_order(const std::map<std::int64_t, ring_point>& ring)
{
    std::vector<ring_point> points;
    for (const auto& [slot, p] : ring)
        if (p.has_record)
            points.push_back(p);
    std::stable_sort(points.begin(), points.end(), [](const ring_point& a, const ring_point& b) {
        return std::tie(a.file_id, a.seq, a.pos) < std::tie(b.file_id, b.seq, b.pos);
    });
    return points;
}

// Writes an item's alarms where they differ from those stored. The alarms
// that stay (same point, value and rules) are moved on in place, their rank
// by as many points as came after them in file order (all the new ones, or
// none where the new points fall before them: another file of the station
// written on), with the new limits: one UPDATE for every item, the ranks
// moving by runs of their old values; the rest are deleted and inserted. Where that would
// take many runs or delete many rows one by one, every alarm of the item is
// written anew.
struct alarm_writes {
    // A run of ranks, lo..hi as stored, that moves by the same number.
    struct run {
        std::int64_t lo, hi, by;
    };
    struct moved_item {
        std::int64_t item;
        std::vector<run> runs;
        const item_alarms* now;
    };
    std::vector<std::int64_t> items_cleared;
    std::vector<db_value> deleted; // item, file, seq, pos each
    std::vector<moved_item> moved;
    std::vector<db_value> inserted;

    void add(std::int64_t item, const std::map<alarm_key, alarm>& stored, const item_alarms& now)
    {
        constexpr std::size_t few = 64, runs_at_most = 8;
        std::map<std::int64_t, std::int64_t> by; // a staying alarm's rank as stored: how far it moves
        bool ranks_distinct = true;
        std::vector<const alarm_key*> gone;
        for (const auto& [k, a] : stored) {
            auto n = now.alarms.find(k);
            if (n != now.alarms.end() && n->second.value == a.value && n->second.rules == a.rules)
                ranks_distinct = by.emplace(a.newest, n->second.newest - a.newest).second && ranks_distinct;
            else
                gone.push_back(&k);
        }
        std::vector<run> runs;
        for (const auto& [rank, moves] : by) {
            if (runs.empty() || runs.back().by != moves)
                runs.push_back({rank, rank, moves});
            runs.back().hi = rank;
        }
        if (!ranks_distinct || runs.size() > runs_at_most || gone.size() > few) {
            if (!stored.empty())
                items_cleared.push_back(item);
            for (const auto& [k, a] : now.alarms)
                append(inserted, alarm_row(item, k, a, now));
            return;
        }
        for (const alarm_key* k : gone)
            for (db_value v : {db_value::of(item), db_value::of(std::get<0>(*k)), db_value::of(std::get<1>(*k)),
                               db_value::of(std::int64_t{std::get<2>(*k)})})
                deleted.push_back(std::move(v));
        if (!runs.empty())
            moved.push_back({item, std::move(runs), &now});
        for (const auto& [k, a] : now.alarms) {
            auto s = stored.find(k);
            if (s == stored.end() || !(s->second.value == a.value && s->second.rules == a.rules))
                append(inserted, alarm_row(item, k, a, now));
        }
    }

    void write(db_backend& db)
    {
        for (std::size_t at = 0; at < items_cleared.size(); at += 64) {
            std::vector<std::int64_t> some = slice(items_cleared, at, 64);
            db.query("DELETE FROM item_alarm WHERE item_id IN (" + marks_for(some.size()) + ")", ids_of(some));
        }
        constexpr std::size_t per_delete = 4 * 64;
        for (std::size_t at = 0; at < deleted.size(); at += per_delete) {
            std::string sql = "DELETE FROM item_alarm WHERE ";
            std::vector<db_value> params = slice(deleted, at, per_delete);
            for (std::size_t i = 0; i < params.size(); i += 4)
                sql += i ? " OR (item_id = ? AND file_id = ? AND seq = ? AND pos = ?)"
                         : "(item_id = ? AND file_id = ? AND seq = ? AND pos = ?)";
            db.query(sql, params);
        }
        // Every run of every item in one statement: its ranks as stored pick
        // the rows it moves.
        std::vector<db_value> params;
        std::size_t rows = 0;
        auto update = [&] {
            if (!rows)
                return;
            db.query("UPDATE item_alarm SET newest = item_alarm.newest + v.moved_by, centre = v.centre, "
                     "s_within = v.s_within FROM " +
                         values_of({{"id", "BIGINT"}, {"lo", "BIGINT"}, {"hi", "BIGINT"}, {"moved_by", "BIGINT"},
                                    {"centre", "DOUBLE PRECISION"}, {"s_within", "DOUBLE PRECISION"}},
                                   rows) +
                         " AS v WHERE item_alarm.item_id = v.id AND item_alarm.newest BETWEEN v.lo AND v.hi",
                     params);
            params.clear();
            rows = 0;
        };
        for (const moved_item& m : moved)
            for (const run& r : m.runs) {
                for (db_value v : {db_value::of(m.item), db_value::of(r.lo), db_value::of(r.hi), db_value::of(r.by),
                                   db_value::of(m.now->centre), db_value::of(m.now->sigma)})
                    params.push_back(std::move(v));
                if (++rows == 64)
                    update();
            }
        update();
        db.insert_rows("item_alarm", alarm_columns, inserted);
    }

private:
    static void append(std::vector<db_value>& to, std::vector<db_value> row)
    {
        for (db_value& v : row)
            to.push_back(std::move(v));
    }
};

// A station's rings filled anew with each item's newest points in file order
// (file, seq, position; the oldest of them in slot 0), as the line-wide
// rebuild fills them, but read from the newest records back, by key ranges,
// only until every item that could still gain a point has its ring full: a
// station with a long history pays for its newest records alone. A file's
// runs follow each other in it (seq is the line), so records before one of
// run r belong to runs up to r.
void refill_station_rings(db_backend& db, const std::string& station)
{
    using run_key = std::pair<std::int64_t, int>;            // file, run
    std::map<run_key, std::map<int, std::int64_t>> item_at; // position -> item
    for (const db_row& r : db.query("SELECT l.file_id, l.run_seq, l.pos, c.id FROM run_limit l "
                                    "JOIN datafile f ON f.id = l.file_id JOIN chart_item c ON " + std::string(same_item) +
                                        " WHERE f.station = ?",
                                    {db_value::of(station)}))
        item_at[{to_int(r[0]), static_cast<int>(to_int(r[1]))}][static_cast<int>(to_int(r[2]))] = to_int(r[3]);
    struct point_key {
        std::int64_t file_id, seq;
        int pos, run_seq;
    };
    std::map<std::int64_t, std::vector<point_key>> newest; // by item, newest first
    auto full = [&](std::int64_t item) {
        auto it = newest.find(item);
        return it != newest.end() && it->second.size() >= static_cast<std::size_t>(chart_points_kept);
    };
    // Whether a run of the file up to `run` has an item whose ring is not full.
    auto wanting = [&](std::int64_t file_id, int run) {
        for (auto it = item_at.lower_bound({file_id, std::numeric_limits<int>::min()});
             it != item_at.end() && it->first.first == file_id && it->first.second <= run; ++it)
            for (const auto& [pos, item] : it->second)
                if (!full(item))
                    return true;
        return false;
    };
    std::set<std::int64_t> files;
    for (const auto& [k, at] : item_at)
        files.insert(k.first);
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        if (!wanting(*file, std::numeric_limits<int>::max()))
            continue;
        db_row ends = db.query("SELECT (SELECT MIN(seq) FROM record WHERE file_id = ?), "
                               "(SELECT MAX(seq) FROM record WHERE file_id = ?)",
                               {db_value::of(*file), db_value::of(*file)})
                          .at(0);
        if (!ends[0] || !ends[1])
            continue;
        std::int64_t first = to_int(ends[0]), hi = to_int(ends[1]), span = 2 * chart_points_kept;
        int run = std::numeric_limits<int>::max();
        while (hi >= first && wanting(*file, run)) {
            std::int64_t lo = hi - span;
            std::vector<point_key> rows;
            for (const db_row& r : db.query("SELECT m.seq, m.pos, r.run_seq FROM measurement m "
                                            "JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq "
                                            "WHERE m.file_id = ? AND m.seq > ? AND m.seq <= ? "
                                            "AND m.value BETWEEN -1e300 AND 1e300",
                                            {db_value::of(*file), db_value::of(lo), db_value::of(hi)}))
                rows.push_back({*file, to_int(r[0]), static_cast<int>(to_int(r[1])), static_cast<int>(to_int(r[2]))});
            std::sort(rows.begin(), rows.end(), [](const point_key& a, const point_key& b) {
                return std::tie(a.seq, a.pos) > std::tie(b.seq, b.pos);
            });
            for (const point_key& p : rows) {
                auto at = item_at.find({p.file_id, p.run_seq});
                if (at == item_at.end())
                    continue;
                auto item = at->second.find(p.pos);
                if (item != at->second.end() && !full(item->second))
                    newest[item->second].push_back(p);
            }
            if (!rows.empty())
                run = rows.back().run_seq;
            hi = lo;
            span = std::min<std::int64_t>(2 * span, 1 << 16);
        }
    }
    // The values copied from the measurements, as the line-wide rebuild
    // copies them; a VALUES list, whose plan costs little however long it is.
    const std::size_t per_insert = 500;
    std::vector<db_value> some;
    auto insert = [&] {
        if (some.empty())
            return;
        std::string rows;
        for (std::size_t j = 0; j < some.size(); j += 6)
            rows += std::string(j ? ", " : "") + "(CAST(? AS BIGINT), CAST(? AS INTEGER), CAST(? AS BIGINT), "
                                                 "CAST(? AS BIGINT), CAST(? AS INTEGER), CAST(? AS INTEGER))";
        // The columns of a VALUES list are column1, column2, ... in both databases.
        db.query("INSERT INTO item_point (item_id, slot, file_id, seq, pos, run_seq, value) "
                 "SELECT v.column1, v.column2, m.file_id, m.seq, m.pos, v.column6, m.value FROM (VALUES " + rows +
                     ") AS v JOIN measurement m ON m.file_id = v.column3 AND m.seq = v.column4 AND m.pos = v.column5",
                 some);
        some.clear();
    };
    for (const auto& [item, points] : newest)
        for (std::size_t n = 0; n < points.size(); ++n) {
            const point_key& p = points[n];
            for (db_value v : {db_value::of(item), db_value::of(static_cast<std::int64_t>(points.size() - 1 - n)),
                               db_value::of(p.file_id), db_value::of(p.seq), db_value::of(std::int64_t{p.pos}),
                               db_value::of(std::int64_t{p.run_seq})})
                some.push_back(std::move(v));
            if (some.size() >= 6 * per_insert)
                insert();
        }
    insert();
}

} // namespace

void chart_points::add(const chart_key& k, std::int64_t file_id, std::int64_t seq, int pos, int run_seq, double value,
                       bool first)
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
    it.newest.push_back({file_id, seq, pos, run_seq, value, first});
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
    std::vector<std::int64_t> with_points;
    for (const auto& [k, it] : items_) {
        auto found = known.find(k);
        if (found == known.end()) {
            std::int64_t id = db_new_id(db, "chart_item");
            db.insert_rows("chart_item", {"id", "station", "testnum", "description", "unit", "los", "his", "points"},
                           {db_value::of(id), db_value::of(k.station), db_value::of(std::int64_t{k.testnum}),
                            db_value::of(k.description), db_value::of(k.unit), limit_value(k.los), limit_value(k.his),
                            db_value::of(std::int64_t{0})});
            known.emplace(k, stored{id, 0});
        } else {
            with_points.push_back(found->second.id);
        }
    }
    // Each ring and its alarms as stored, changed below as the statements change them.
    auto rings = read_rings(db, with_points);
    auto alarms = read_alarms(db, with_points);
    std::vector<db_value> slots, sums;
    std::vector<item_alarms> now;
    now.reserve(items_.size());
    alarm_writes writes;
    auto write_slots = [&] {
        if (slots.empty())
            return;
        std::string sql = "INSERT INTO item_point (item_id, slot, file_id, seq, pos, run_seq, value) VALUES ";
        for (std::size_t j = 0; j < slots.size(); j += 7)
            sql += j ? ", (?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?)";
        db.query(sql + " ON CONFLICT (item_id, slot) DO UPDATE SET file_id = excluded.file_id, seq = excluded.seq, "
                       "pos = excluded.pos, run_seq = excluded.run_seq, value = excluded.value",
                 slots);
        slots.clear();
    };
    for (const auto& [k, it] : items_) {
        stored& s = known.at(k);
        std::map<std::int64_t, ring_point>& ring = rings[s.id];
        std::int64_t added = static_cast<std::int64_t>(it.added);
        // The chunk's first value of each segment ranges with the segment's
        // last stored one (still in the ring, whose newest points it holds).
        double mr_sum = it.mr_sum, mr_n = static_cast<double>(it.mr_n);
        if (s.n > 0)
            for (const auto& [key, seg] : it.segments) {
                const auto& [file_id, run_seq, pos] = key;
                const ring_point* prev = nullptr;
                for (const auto& [slot, p] : ring)
                    if (p.file_id == file_id && p.run_seq == run_seq && p.pos == pos && p.seq < seg.first_seq &&
                        (!prev || p.seq > prev->seq))
                        prev = &p;
                if (prev) {
                    mr_sum += std::abs(seg.first - prev->value);
                    mr_n += 1;
                }
            }
        // Two sets' mean and squared deviations joined (Chan et al.).
        double n = s.n + static_cast<double>(it.added), delta = it.mean - s.mean;
        double mean = s.mean + delta * static_cast<double>(it.added) / n;
        double m2 = s.m2 + it.m2 + delta * delta * s.n * static_cast<double>(it.added) / n;
        for (db_value v : {db_value::of(s.id), db_value::of(added), db_value::of(n), db_value::of(mean), db_value::of(m2),
                           db_value::of(mr_sum), db_value::of(mr_n)})
            sums.push_back(std::move(v));
        // The j-th of the newest is point number points + added - newest + j
        // of the item; its slot is that number modulo the points kept.
        std::int64_t first = s.points + added - static_cast<std::int64_t>(it.newest.size());
        for (std::size_t j = 0; j < it.newest.size(); ++j) {
            const point& p = it.newest[j];
            std::int64_t slot = (first + static_cast<std::int64_t>(j)) % chart_points_kept;
            for (db_value v : {db_value::of(s.id), db_value::of(slot), db_value::of(p.file_id), db_value::of(p.seq),
                               db_value::of(std::int64_t{p.pos}), db_value::of(std::int64_t{p.run_seq}),
                               db_value::of(p.value)})
                slots.push_back(std::move(v));
            // Read back, a value is the single-precision reading it was.
            ring[slot] = {p.file_id, p.seq, p.pos, p.run_seq, p.value, p.first, true};
            if (slots.size() >= 7 * 1000)
                write_slots();
        }
        now.push_back(alarms_of(in_file_order(ring)));
        writes.add(s.id, alarms[s.id], now.back());
    }
    write_slots();
    for (std::size_t at = 0; at < sums.size(); at += 7 * 64) {
        std::vector<db_value> some = slice(sums, at, 7 * 64);
        db.query("UPDATE chart_item SET points = chart_item.points + v.added, n = v.n, mean = v.mean, m2 = v.m2, "
                 "mr_sum = chart_item.mr_sum + v.mr_sum, mr_n = chart_item.mr_n + v.mr_n FROM " +
                     values_of({{"id", "BIGINT"}, {"added", "BIGINT"}, {"n", "DOUBLE PRECISION"}, {"mean", "DOUBLE PRECISION"},
                                {"m2", "DOUBLE PRECISION"}, {"mr_sum", "DOUBLE PRECISION"}, {"mr_n", "DOUBLE PRECISION"}},
                               some.size() / 7) +
                     " AS v WHERE chart_item.id = v.id",
                 some);
    }
    writes.write(db);
    items_.clear();
}

void db_rebuild_chart_points(db_backend& db, const std::optional<std::string>& station, bool with_sums)
{
    std::string kept = std::to_string(chart_points_kept);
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
    if (station)
        refill_station_rings(db, *station);
    else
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
                 "WHERE f.station IS NOT NULL AND m.value BETWEEN -1e300 AND 1e300) t WHERE n <= " + kept);
    db.query("UPDATE chart_item SET points = (SELECT COUNT(*) FROM item_point p WHERE p.item_id = chart_item.id)" +
                 std::string(station ? " WHERE station = ?" : ""),
             params);
    if (with_sums)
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

bool db_drop_capability(db_backend& db, std::int64_t file_id, std::int64_t after)
{
    db_value id = db_value::of(file_id), from = db_value::of(after);
    struct part {
        double n = 0, mean = 0, squares = 0, mr_sum = 0, mr_n = 0;
    };
    std::map<std::int64_t, part> gone; // by item
    // The values that go and the moving ranges among them.
    for (const db_row& r : db.query(
             "SELECT item_id, COUNT(*), AVG(value), SUM(value * value), SUM(mr), COUNT(mr) FROM (SELECT c.id AS item_id, "
             "m.value, ABS(m.value - LAG(m.value) OVER (PARTITION BY r.run_seq, m.pos ORDER BY m.seq)) AS mr "
             "FROM measurement m JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq "
             "JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos "
             "JOIN datafile f ON f.id = r.file_id JOIN chart_item c ON " + std::string(same_item) +
                 " WHERE m.file_id = ? AND m.seq > ? AND m.value BETWEEN -1e300 AND 1e300) v GROUP BY item_id",
             {id, from}))
        gone[to_int(r[0])] = {real(r[1]), real(r[2]), real(r[3]), real(r[4]), real(r[5])};
    // The ranges that bridge from a kept value to the first that goes: only
    // in the run the first record that goes is of (the runs after it go whole).
    auto first = db.query("SELECT r.run_seq, u.line FROM record r JOIN run u ON u.file_id = r.file_id AND "
                          "u.run_seq = r.run_seq WHERE r.file_id = ? AND r.seq = (SELECT MIN(seq) FROM record "
                          "WHERE file_id = ? AND seq > ?)",
                          {id, id, from});
    if (!first.empty()) {
        db_value run = db_value::of(to_int(first[0][0])), start = db_value::of(to_int(first[0][1]));
        const char* nearest = "SELECT m.value FROM measurement m JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq "
                              "WHERE m.file_id = ? AND m.pos = ? AND r.run_seq = ? AND m.value BETWEEN -1e300 AND 1e300 AND ";
        for (const db_row& l : db.query("SELECT l.pos, c.id FROM run_limit l JOIN datafile f ON f.id = l.file_id "
                                        "JOIN chart_item c ON " + std::string(same_item) +
                                            " WHERE l.file_id = ? AND l.run_seq = ?",
                                        {id, run})) {
            db_value pos = db_value::of(to_int(l[0]));
            auto before = db.query(nearest + std::string("m.seq > ? AND m.seq <= ? ORDER BY m.seq DESC LIMIT 1"),
                                   {id, pos, run, start, from});
            auto next = db.query(nearest + std::string("m.seq > ? ORDER BY m.seq LIMIT 1"), {id, pos, run, from});
            if (!before.empty() && !next.empty()) {
                part& p = gone[to_int(l[1])];
                p.mr_sum += std::abs(real(next[0][0]) - real(before[0][0]));
                p.mr_n += 1;
            }
        }
    }
    std::vector<db_value> sums;
    for (const auto& [item, g] : gone) {
        auto s = db.query("SELECT n, mean, m2, mr_sum, mr_n FROM chart_item WHERE id = ?", {db_value::of(item)});
        double n = real(s.at(0)[0]), mean = real(s.at(0)[1]), m2 = real(s.at(0)[2]);
        double left = n - g.n, mean_left = 0, m2_left = 0;
        if (left > 0) {
            // Two sets' joined mean and squared deviations (Chan et al.) taken
            // apart again, which loses what is left's precision once little is.
            if (4 * left < n)
                return false;
            double m2_gone = std::max(0.0, g.squares - g.n * g.mean * g.mean);
            mean_left = (n * mean - g.n * g.mean) / left;
            double delta = g.mean - mean_left;
            m2_left = m2 - m2_gone - delta * delta * left * g.n / n;
            if (m2_left < 1e-9 * m2)
                return false;
        } else if (left < 0) {
            return false;
        }
        for (db_value v : {db_value::of(item), db_value::of(left), db_value::of(mean_left), db_value::of(m2_left),
                           db_value::of(g.mr_sum), db_value::of(g.mr_n)})
            sums.push_back(std::move(v));
    }
    for (std::size_t at = 0; at < sums.size(); at += 6 * 64) {
        std::vector<db_value> some = slice(sums, at, 6 * 64);
        db.query("UPDATE chart_item SET n = v.n, mean = v.mean, m2 = v.m2, mr_sum = chart_item.mr_sum - v.mr_sum, "
                 "mr_n = chart_item.mr_n - v.mr_n FROM " +
                     values_of({{"id", "BIGINT"}, {"n", "DOUBLE PRECISION"}, {"mean", "DOUBLE PRECISION"},
                                {"m2", "DOUBLE PRECISION"}, {"mr_sum", "DOUBLE PRECISION"}, {"mr_n", "DOUBLE PRECISION"}},
                               some.size() / 6) +
                     " AS v WHERE chart_item.id = v.id",
                 some);
    }
    return true;
}

void db_work_out_alarms(db_backend& db, const std::vector<std::int64_t>& items)
{
    auto rings = read_rings(db, items);
    alarm_writes writes;
    std::vector<item_alarms> now;
    now.reserve(items.size());
    for (std::int64_t item : items) {
        now.push_back(alarms_of(in_file_order(rings[item])));
        writes.items_cleared.push_back(item);
        for (const auto& [k, a] : now.back().alarms)
            for (db_value& v : alarm_row(item, k, a, now.back()))
                writes.inserted.push_back(std::move(v));
    }
    writes.write(db);
}

void db_rebuild_alarms(db_backend& db)
{
    std::vector<std::int64_t> items;
    for (const db_row& r : db.query("SELECT id FROM chart_item"))
        items.push_back(to_int(r[0]));
    db_work_out_alarms(db, items);
}
