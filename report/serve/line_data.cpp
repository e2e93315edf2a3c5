// Reading the line's figures: a handful of statements per page, each over a
// view or a table's index, gathered into the figures per station.
#include "report/serve/line_data.h"

#include "report/db/db_export.h"
#include "report/serve/line_sql.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <tuple>

namespace {

std::int64_t integer(const std::optional<std::string>& v)
{
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

std::uint64_t count(const std::optional<std::string>& v)
{
    return v ? std::strtoull(v->c_str(), nullptr, 10) : 0;
}

std::string str(const std::optional<std::string>& v)
{
    return v.value_or("");
}

// The start of the hour a time falls in.
double hour_of(double t)
{
    return std::floor(t / 3600) * 3600;
}

double window_start(const line_window& w, double now)
{
    if (w.hours > 0)
        return hour_of(now - w.hours * 3600.0);
    std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    return hour_of(static_cast<double>(std::mktime(&local)));
}

latest_record record_of(const db_row& r)
{
    return {str(r[0]), str(r[4]), str(r[2]), str(r[6]), integer(r[1]), integer(r[5]), db_time(r[3])};
}

// The newest record and the usual cycle, the median time between the latest records.
void set_last(station_figures& s, const std::vector<latest_record>& newest_first)
{
    if (newest_first.empty())
        return;
    s.last = newest_first.front();
    s.last_at = s.last->at;
    std::vector<double> gaps;
    for (std::size_t i = 1; i < newest_first.size(); ++i)
        if (newest_first[i].at > 0 && newest_first[i - 1].at >= newest_first[i].at)
            gaps.push_back(newest_first[i - 1].at - newest_first[i].at);
    if (!gaps.empty()) {
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        s.cycle = gaps[gaps.size() / 2];
    }
}

// A station's newest records summarised, and the open alarms of its charts.
struct kept_summary {
    lot_summary lot;
    std::vector<rule_alarm> alarms;
};

// The open alarms of a station's charts: per item and rule, the newest
// point that breaks it among the item's latest open_alarm_points.
std::vector<rule_alarm> chart_alarms(db_backend& db, const std::string& name, const lot_summary& lot,
                                     const std::vector<std::int64_t>& file_ids)
{
    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::string, double>> where;
    for (const db_row& r : db.query(line_sql::kept_records, {db_value::of(name)}))
        where[{integer(r[0]), integer(r[1])}] = {str(r[2]), db_time(r[3])};
    std::vector<rule_alarm> alarms;
    for (std::size_t g = 0; g < lot.control.size(); ++g) {
        const item_control& c = lot.control[g];
        const item_key& key = lot.total.items[g].key;
        std::uint64_t from = c.chart.seen > open_alarm_points ? c.chart.seen - open_alarm_points : 0;
        unsigned told = 0;
        for (auto s = c.signals.rbegin(); s != c.signals.rend() && s->point >= from; ++s)
            for (unsigned bit = 1; bit <= s->rules; bit <<= 1) {
                if (!(s->rules & bit) || (told & bit))
                    continue;
                told |= bit;
                rule_alarm a;
                a.station = name;
                a.item = key.number;
                a.description = key.desc;
                a.unit = key.unit;
                a.low = key.los;
                a.high = key.his;
                a.value = s->value;
                a.dnum = s->dnum;
                a.line = s->line;
                a.rules = bit;
                if (auto w = where.find({file_ids.at(s->file), s->line}); w != where.end())
                    std::tie(a.path, a.at) = w->second;
                alarms.push_back(std::move(a));
            }
    }
    return alarms;
}

// A station's newest records, those the database keeps for it, read back
// as data files so that the summary, its charts and their run rules are
// the report's own; not those since a time, since a file imported at once
// shares one import time over thousands of records.
kept_summary summarise_kept(db_backend& db, const std::string& name, const std::string& scratch_folder)
{
    db_export_options opt;
    opt.station = name;
    opt.newest_kept = true;
    std::filesystem::remove_all(scratch_folder);
    std::filesystem::create_directories(scratch_folder);
    std::vector<record_source> sources;
    std::vector<std::int64_t> file_ids;
    for (const db_exported& e : db_export(db, scratch_folder, opt)) {
        sources.push_back(file_source(e.path));
        sources.back().path = e.name;
        file_ids.push_back(e.file_id);
    }
    // Every point that breaks a rule is kept: there are a few hundred records.
    summary_options sopt;
    sopt.keep = std::numeric_limits<std::size_t>::max();
    kept_summary k;
    k.lot = summarize(sources, sopt);
    std::filesystem::remove_all(scratch_folder);
    k.alarms = chart_alarms(db, name, k.lot, file_ids);
    return k;
}

} // namespace

void station_state_at(station_figures& s, double now)
{
    // Testing while its newest record is younger than twice its usual cycle
    // (a minute while there is none to go by); else idle.
    double allowed = s.cycle > 0 ? 2 * s.cycle : 60;
    if (!s.last)
        s.state = station_state::never_seen;
    else
        s.state = s.last_at > 0 && now - s.last_at <= allowed ? station_state::testing : station_state::idle;
}

void yield_count::add(const yield_count& o)
{
    devices += o.devices;
    retested += o.retested;
    first_ok += o.first_ok;
    final_ok += o.final_ok;
}

const line_window* line_window_named(const std::string& name)
{
    for (const line_window& w : line_windows)
        if (name == w.name)
            return &w;
    return nullptr;
}

double db_time(const std::optional<std::string>& text)
{
    // "YYYY-MM-DD HH:MM:SS", perhaps with a fraction and, from PostgreSQL, "+00".
    if (!text || text->size() < 19)
        return 0;
    std::tm tm{};
    const char* s = text->c_str();
    char* end = ::strptime(s, "%Y-%m-%d %H:%M:%S", &tm);
    if (!end)
        return 0;
    double frac = *end == '.' ? std::strtod(end, nullptr) : 0;
    return static_cast<double>(::timegm(&tm)) + frac;
}

std::string db_time_text(double t)
{
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

line_figures read_line(db_backend& db, const line_window& w)
{
    line_figures f;
    f.window = &w;
    f.now = db_time(db.query(line_sql::now).at(0)[0]);
    f.read_wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    f.since = window_start(w, f.now);
    std::map<std::string, station_figures> by_name;
    for (const db_row& r : db.query(line_sql::stations)) {
        station_figures& s = by_name[str(r[0])];
        s.name = str(r[0]);
        s.records = count(r[1]);
    }
    double hour_ago = f.now - 3600;
    double from = std::min(f.since, hour_of(hour_ago));
    for (const db_row& r : db.query(line_sql::yield_per_hour, {db_value::of(db_time_text(from))})) {
        auto it = by_name.find(str(r[0]));
        if (it == by_name.end())
            continue;
        if (!r[1]) {
            it->second.devices_ever = count(r[2]);
            continue;
        }
        hour_yield h{db_time(r[1]), {count(r[2]), count(r[3]), count(r[4]), count(r[5])}};
        // The hour that began before an hour ago still counts for the last
        // hour: the per-hour figures go no finer.
        if (h.hour >= hour_of(hour_ago))
            it->second.last_hour.add(h.count);
        if (h.hour >= f.since) {
            it->second.window.add(h.count);
            it->second.hours.push_back(h);
        }
    }
    std::map<std::string, std::vector<latest_record>> latest;
    for (const db_row& r : db.query(line_sql::latest_records, {db_value::of(std::int64_t{latest_listed})}))
        latest[str(r[0])].push_back(record_of(r));
    for (auto& [name, s] : by_name) {
        set_last(s, latest[name]);
        station_state_at(s, f.now);
        f.total.add(s.window);
    }
    std::map<std::tuple<int, std::string, std::string>, std::uint64_t> failed;
    for (const db_row& r : db.query(line_sql::failures_per_item))
        failed[{static_cast<int>(integer(r[1])), str(r[2]), str(r[3])}] += count(r[4]);
    for (const auto& [key, n] : failed)
        f.pareto.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), n});
    std::stable_sort(f.pareto.begin(), f.pareto.end(),
                     [](const failing_item& a, const failing_item& b) { return a.failed_tests > b.failed_tests; });
    for (auto& [name, s] : by_name)
        f.stations.push_back(std::move(s));
    return f;
}

line_figures no_figures(const line_window& w, double now)
{
    line_figures f;
    f.window = &w;
    f.now = f.read_wall = now;
    f.since = window_start(w, now);
    return f;
}

std::vector<rule_alarm> read_alarms(db_backend& db, const std::string& scratch_folder,
                                    std::map<std::string, station_alarms>& known)
{
    std::map<std::string, station_alarms> now;
    std::vector<rule_alarm> alarms;
    for (const db_row& r : db.query(line_sql::kept_signature)) {
        std::string name = str(r[0]), signature = str(r[1]) + ' ' + str(r[2]) + ' ' + str(r[3]) + ' ' + str(r[4]);
        station_alarms& a = now[name];
        if (auto it = known.find(name); it != known.end() && it->second.signature == signature)
            a = std::move(it->second);
        else
            a = {signature, summarise_kept(db, name, scratch_folder).alarms};
        alarms.insert(alarms.end(), a.alarms.begin(), a.alarms.end());
    }
    known = std::move(now);
    std::stable_sort(alarms.begin(), alarms.end(), [](const rule_alarm& x, const rule_alarm& y) {
        return std::tie(y.at, x.station, x.item) < std::tie(x.at, y.station, y.item);
    });
    return alarms;
}

void attach_alarms(line_figures& f, const std::vector<rule_alarm>& alarms, double as_of)
{
    f.alarms = alarms;
    f.alarms_as_of = as_of;
    for (station_figures& s : f.stations)
        s.open_alarms = static_cast<int>(
            std::count_if(alarms.begin(), alarms.end(), [&](const rule_alarm& a) { return a.station == s.name; }));
}

std::optional<station_detail> read_station(db_backend& db, const std::string& name, const line_window& w,
                                           const std::string& scratch_folder)
{
    line_figures line = read_line(db, w);
    auto it = std::find_if(line.stations.begin(), line.stations.end(),
                           [&](const station_figures& s) { return s.name == name; });
    if (it == line.stations.end())
        return std::nullopt;
    station_detail d;
    d.now = line.now;
    d.read_wall = line.read_wall;
    d.figures = *it;
    for (const db_row& r : db.query(line_sql::station_latest_records,
                                    {db_value::of(name), db_value::of(std::int64_t{latest_listed})}))
        d.latest.push_back(record_of(r));
    if (d.latest.empty())
        return d;
    auto nth = db.query(line_sql::station_nth_newest, {db_value::of(name), db_value::of(std::int64_t{station_points})});
    d.charts_since = nth.empty() ? 0 : db_time(nth[0][0]);
    kept_summary k = summarise_kept(db, name, scratch_folder);
    d.summary = std::move(k.lot);
    d.alarms = std::move(k.alarms);
    return d;
}
