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
#include <limits>
#include <map>
#include <tuple>

namespace {

// A NULL column reads as 0, and so does text that does not begin with a number, since strtoll then
// converts nothing.
std::int64_t integer(const std::optional<std::string>& v)
{
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

// The unsigned counterpart of integer(), for the counts that yield_count and the station figures
// add up; NULL again gives 0.
std::uint64_t count(const std::optional<std::string>& v)
{
    return v ? std::strtoull(v->c_str(), nullptr, 10) : 0;
}

// NULL and an empty text come out the same, so a caller that must tell them apart tests the column
// itself, as read_stations does with the hour.
std::string str(const std::optional<std::string>& v)
{
    return v.value_or("");
}

// The start of the hour a time falls in.
double hour_of(double t)
{
    // Hours are counted from the epoch: 7265 / 3600 is 2.018, so the result is 2 * 3600 = 7200.
    // Where local time is offset by half an hour, these are not the hours of the local clock.
    return std::floor(t / 3600) * 3600;
}

// The local time of day minutes after midnight, days after the day of t.
double local_at(double t, int days, int minutes)
{
    std::time_t s = static_cast<std::time_t>(t);
    std::tm local{};
    ::localtime_r(&s, &local);
    // The day may leave the month here (0, or 32) and the minutes may exceed 59: mktime carries
    // them over, so 840 minutes become 14:00.
    local.tm_mday += days;
    local.tm_hour = 0;
    local.tm_min = minutes;
    local.tm_sec = 0;
    // The daylight saving flag copied from t may not hold on the other day; -1 has mktime work it
    // out for the day asked for.
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local));
}

std::string local_text(double t)
{
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    char b[48];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M %Z", &tm);
    return b;
}

// The shifts' starts from the day before t to the day after, in order.
std::vector<double> shift_starts_around(const line_settings& settings, double t)
{
    std::vector<double> starts;
    // Two days back are needed when no shift has started yet today. With a single start at 06:00
    // and t at 05:00, the running shift began yesterday and the previous one the day before that.
    // The day ahead ensures that a start later than t exists as well.
    for (int day = -2; day <= 1; ++day)
        for (int m : settings.shift_starts)
            starts.push_back(local_at(t, day, m));
    std::sort(starts.begin(), starts.end());
    return starts;
}

// The row's columns are set in the order of latest_record's members, so the statement's column
// order and that struct must change together. The last member is the time, 0 where db_time cannot
// read it.
latest_record record_of(const db_row& r)
{
    return {str(r[0]), str(r[4]), str(r[2]), str(r[6]), integer(r[1]), integer(r[5]), db_time(r[3])};
}

// The newest record and the usual cycle, the median time between the latest records.
void set_last(station_figures& s, const std::vector<latest_record>& newest_first)
{
    // Leaving last unset is what station_state_at takes as never seen.
    if (newest_first.empty())
        return;
    s.last = newest_first.front();
    s.last_at = s.last->at;
    std::vector<double> gaps;
    // A gap counts only if the older record has a known time and the newer one is not earlier; an
    // unknown time is 0 and would give a gap of decades.
    for (std::size_t i = 1; i < newest_first.size(); ++i)
        if (newest_first[i].at > 0 && newest_first[i - 1].at >= newest_first[i].at)
            gaps.push_back(newest_first[i - 1].at - newest_first[i].at);
    if (!gaps.empty()) {
        // Only the middle element has to be in its place, so a full sort is not needed. Gaps of
        // 10, 300, 12 and 11 s have index 2 in the middle, which gives 12 s: one long pause hardly
        // moves the cycle. An even count takes the upper of the two middle values.
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        s.cycle = gaps[gaps.size() / 2];
    }
}

// The open alarms of a station's charts: per item and rule, the newest
// point that breaks it among the item's latest open_alarm_points.
std::vector<rule_alarm> chart_alarms(const std::string& name, const lot_summary& lot, const kept_places& places)
{
    const std::vector<std::int64_t>& file_ids = places.file_ids;
    const auto& where = places.records;
    std::vector<rule_alarm> alarms;
    // The charts and the items of the total run in parallel: index g means the same item in both.
    for (std::size_t g = 0; g < lot.control.size(); ++g) {
        const item_control& c = lot.control[g];
        const item_key& key = lot.total.items[g].key;
        // The number is unsigned, so a shorter chart must start at 0; a plain subtraction would
        // wrap to a huge value and hide its alarms.
        std::uint64_t from = c.chart.seen > open_alarm_points ? c.chart.seen - open_alarm_points : 0;
        unsigned told = 0;
        // Going from the back meets the newest signal first, and the loop ends at the first one
        // before the limit, which relies on the signals being in rising order of point.
        for (auto s = c.signals.rbegin(); s != c.signals.rend() && s->point >= from; ++s)
            for (unsigned bit = 1; bit <= s->rules; bit <<= 1) {
                // The rules are a bit set, and told holds those already reported for this item. If
                // the newest signal has rules 5 (bits 1 and 4) and an older one 6 (bits 2 and 4),
                // the older one adds an alarm for bit 2 alone.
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
                // The signal's file is an index into the sources as they were summarised, which
                // file_ids turns into the database's id. A record that is not found leaves the
                // path and time of the alarm at their defaults.
                if (auto w = where.find({file_ids.at(s->file), s->line}); w != where.end())
                    std::tie(a.path, a.at) = w->second;
                alarms.push_back(std::move(a));
            }
    }
    return alarms;
}

// A station's newest records, those the database keeps for it, summarised
// straight from its rows so that the summary, its charts and their run rules
// are the report's own; not those since a time, since a file imported at
// once shares one import time over thousands of records.
station_charts summarise_kept(db_backend& db, const std::string& name)
{
    std::vector<record_source> sources;
    station_charts k;
    for (db_kept_source& kept : db_newest_sources(db, name)) {
        // The source and its file id must be appended together: chart_alarms finds the id by the
        // source's position. The rest of kept is still read after this move.
        sources.push_back(std::move(kept.source));
        k.places.file_ids.push_back(kept.file_id);
        for (const auto& [line, at] : kept.imported_at)
            k.places.records[{kept.file_id, line}] = {kept.path, db_time(at)};
    }
    // Every point that breaks a rule is kept: there are a few hundred records.
    summary_options sopt;
    // With a lower limit, signals could be dropped and chart_alarms would miss them.
    sopt.keep = std::numeric_limits<std::size_t>::max();
    k.lot = summarize(sources, sopt);
    k.alarms = chart_alarms(name, k.lot, k.places);
    return k;
}

// A station's charts from the store, or summarised and kept there when its
// newest records (signature: the row of kept_signature) changed since.
std::shared_ptr<const station_charts> charts_of(db_backend& db, const std::string& name, const db_row& signature_row,
                                                charts_store& store)
{
    // Column 0 is the station's name, which is already the store's key. The space after each
    // column keeps "1", "23" apart from "12", "3".
    std::string signature;
    for (std::size_t i = 1; i < signature_row.size(); ++i)
        signature += str(signature_row[i]) + ' ';
    if (auto known = store.find(name, signature))
        return known;
    // The summary is made without holding the store's lock. Its rows are read after the signature,
    // so if a record arrives in between, the charts are kept under the older signature and are
    // made again at the next look.
    auto c = std::make_shared<station_charts>(summarise_kept(db, name));
    // The signature has to be set before the charts are kept, as find() compares it and the store
    // holds them as const.
    c->signature = signature;
    store.keep(name, c);
    return c;
}

} // namespace

// Charts under another signature count as not found. The caller shares ownership, so what it got
// stays valid when keep() or keep_only() drops the store's own reference.
std::shared_ptr<const station_charts> charts_store::find(const std::string& station, const std::string& signature) const
{
    std::lock_guard<std::mutex> lock(m_);
    auto it = by_station_.find(station);
    return it != by_station_.end() && it->second->signature == signature ? it->second : nullptr;
}

// A station has one entry, so new charts replace those of its earlier signature.
void charts_store::keep(const std::string& station, std::shared_ptr<const station_charts> charts)
{
    std::lock_guard<std::mutex> lock(m_);
    by_station_[station] = std::move(charts);
}

void charts_store::keep_only(const std::set<std::string>& stations)
{
    std::lock_guard<std::mutex> lock(m_);
    // The loop header has no increment, because erase() invalidates the iterator and returns the
    // next one.
    for (auto it = by_station_.begin(); it != by_station_.end();)
        it = stations.count(it->first) ? std::next(it) : by_station_.erase(it);
}

// Needs last, last_at and cycle, so set_last comes first. With a cycle of 45 s a station is
// testing up to 90 s after its newest record; a record of unknown time (last_at 0) makes it idle.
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

// Counts are added rather than percentages, so that a yield worked out from the sum weighs each
// hour or station by its devices.
void yield_count::add(const yield_count& o)
{
    devices += o.devices;
    retested += o.retested;
    first_ok += o.first_ok;
    final_ok += o.final_ok;
}

// Without a name the window is the shift. On failure the result is empty and error says why;
// otherwise error is left as it was.
std::optional<line_window> line_window_of(const char* name, const char* from, const char* to, std::string& error)
{
    std::string n = name ? name : "shift";
    for (const char* x : line_window_names)
        if (n == x)
            return line_window{n};
    if (n != "range") {
        error = "no such window; windows: hour, shift, previous-shift, today, week, range (with from and to)";
        return std::nullopt;
    }
    auto local = [&](const char* text, double& t) {
        std::tm tm{};
        const char* end = text ? ::strptime(text, "%Y-%m-%dT%H:%M", &tm) : nullptr;
        // Seconds are optional; without them the zeroed tm leaves them at 0.
        if (end && *end == ':')
            end = ::strptime(end, ":%S", &tm);
        // A missing text, one that does not parse and one with anything left over, such as a zone,
        // are all refused here.
        if (!end || *end) {
            error = "a range needs from and to as local times YYYY-MM-DDTHH:MM";
            return false;
        }
        tm.tm_isdst = -1;
        t = static_cast<double>(std::mktime(&tm));
        return true;
    };
    line_window w{"range"};
    if (!local(from, w.from) || !local(to, w.to))
        return std::nullopt;
    // The figures per hour of a range are read as they are for a week.
    if (!(w.from < w.to) || w.to - w.from > 31 * 86400.0) {
        // Equal times are refused too, since the start must lie strictly before the end.
        error = "a range goes forward, and over 31 days at most";
        return std::nullopt;
    }
    return w;
}

// Writes a range in the local form that line_window_of parses, to the minute.
std::string window_query(const line_window& w)
{
    if (w.name != "range")
        return "window=" + w.name;
    auto text = [](double t) {
        std::time_t s = static_cast<std::time_t>(t);
        std::tm tm{};
        ::localtime_r(&s, &tm);
        char b[32];
        std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M", &tm);
        return std::string(b);
    };
    return "window=range&from=" + text(w.from) + "&to=" + text(w.to);
}

window_span window_span_at(const line_window& w, const line_settings& settings, double now)
{
    // The start is rounded down to a full hour in each case, because the yields are kept per hour.
    window_span s;
    s.until = now;
    if (w.name == "hour") {
        // At 14:20 this gives 13:00, so the window holds the whole hour that was running an hour
        // ago, the same hours read_stations adds to last_hour.
        s.since = hour_of(now - 3600);
        s.label = "last hour";
    } else if (w.name == "week") {
        s.since = hour_of(now - 7 * 86400.0);
        s.label = "7 days";
    } else if (w.name == "today") {
        s.since = hour_of(local_at(now, 0, 0));
        s.label = "today";
    } else if (w.name == "range") {
        s.since = hour_of(w.from);
        // The end is not rounded: an hour counts if it begins before it, so a range from 10:20 to
        // 12:10 takes in the hours 10, 11 and 12.
        s.until = w.to;
        s.label = local_text(w.from) + " to " + local_text(w.to);
    } else {
        // The settings must name at least one shift start, or there is nothing before next to step
        // back to. With starts at 06:00, 14:00 and 22:00 and now 15:30, next is 22:00, current
        // 14:00 and previous 06:00. A shift starting exactly now is already the current one, as
        // upper_bound looks for a later start.
        std::vector<double> starts = shift_starts_around(settings, now);
        auto next = std::upper_bound(starts.begin(), starts.end(), now);
        // The shift running began at the last start up to now.
        double current = *(next - 1), previous = *(next - 2);
        if (w.name == "shift") {
            s.since = hour_of(current);
            s.label = "shift since " + local_text(current);
        } else {
            s.since = hour_of(previous);
            // The end is rounded like the start of the running shift, so an hour in which the
            // shifts change is counted in the running one and not in both.
            s.until = hour_of(current);
            s.label = "previous shift, " + local_text(previous) + " to " + local_text(current);
        }
    }
    return s;
}

// The worst finding sets the colour while the reasons of all findings are collected. A station
// never seen returns early and keeps the tile's default colour.
station_tile tile_of(const station_figures& s, const line_targets& t, double now)
{
    station_tile tile;
    if (s.state == station_state::never_seen) {
        tile.reasons.push_back("no record yet");
        return tile;
    }
    int level = 0;
    auto judge = [&](bool red, bool amber, const std::string& why) {
        if (red || amber) {
            level = std::max(level, red ? 2 : 1);
            tile.reasons.push_back(why);
        }
    };
    auto pct = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.1f %%", v);
        return std::string(b);
    };
    // Without devices there is no yield to judge, and the division would be by zero.
    if (s.window.devices) {
        double fpy = 100.0 * static_cast<double>(s.window.first_ok) / static_cast<double>(s.window.devices);
        // The reason names the limit that was crossed: with limits of 95 and 90, a yield of 93 is
        // amber and "below 95.0 %", one of 88 red and "below 90.0 %".
        judge(fpy < t.first_pass_red, fpy < t.first_pass,
              "first-pass yield " + pct(fpy) + " below " + pct(fpy < t.first_pass_red ? t.first_pass_red : t.first_pass));
    }
    judge(s.open_alarms >= t.alarms_red, s.open_alarms >= t.alarms_amber,
          std::to_string(s.open_alarms) + (s.open_alarms == 1 ? " open alarm" : " open alarms"));
    if (s.state == station_state::idle) {
        // Shown in seconds below two minutes and in whole minutes from there, cut off: 119 gives
        // "119 s", 150 gives "2 min".
        double idle = now - s.last_at;
        judge(idle >= t.idle_red, idle >= t.idle_amber,
              "idle " + (idle < 120 ? std::to_string(static_cast<long long>(idle)) + " s"
                                    : std::to_string(static_cast<long long>(idle / 60)) + " min"));
    }
    tile.colour = level == 2 ? "red" : level == 1 ? "amber" : "green";
    return tile;
}

// Returns 0 for a time that is missing or cannot be read, which the callers treat as unknown.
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
    // strtod starts at the point and stops at the zone, so ".25+00" gives 0.25. The zone itself is
    // not evaluated: timegm takes the text as UTC.
    double frac = *end == '.' ? std::strtod(end, nullptr) : 0;
    return static_cast<double>(::timegm(&tm)) + frac;
}

// The counterpart of db_time for statement parameters, in UTC; a fraction of a second is dropped.
std::string db_time_text(double t)
{
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

namespace {

// The line's figures, of every station or of the one named (its queries
// then ask for it alone, so that a station's page costs no more however
// many stations the line has), and the latest records of each station.
line_figures read_stations(db_backend& db, const line_window& w, const line_settings& settings, const std::string* only,
                           std::map<std::string, std::vector<latest_record>>& latest)
{
    // Now is the database's clock, so that ages such as the idle time compare its own times and do
    // not depend on this machine's clock.
    line_figures f = no_figures(w, settings, db_time(db.query(line_sql::now).at(0)[0]));
    f.read_wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::map<std::string, station_figures> by_name;
    double hour_ago = f.now - 3600;
    // One query serves both the window and the last hour, so it starts at the earlier one. For a
    // shift begun at 14:00 and now 14:10, that is 13:00.
    double from = std::min(f.since, hour_of(hour_ago));
    std::vector<db_row> stations, hours, latest_rows;
    if (only) {
        db_value name = db_value::of(*only);
        stations = db.query(line_sql::one_station, {name});
        hours = db.query(line_sql::station_yield_per_hour, {name, db_value::of(db_time_text(from)), name});
        latest_rows = db.query(line_sql::station_latest_records, {name, db_value::of(std::int64_t{latest_listed})});
    } else {
        stations = db.query(line_sql::stations);
        hours = db.query(line_sql::yield_per_hour, {db_value::of(db_time_text(from))});
        latest_rows = db.query(line_sql::latest_records, {db_value::of(std::int64_t{latest_listed})});
    }
    for (const db_row& r : stations) {
        station_figures& s = by_name[str(r[0])];
        s.name = str(r[0]);
        s.records = count(r[1]);
    }
    for (const db_row& r : hours) {
        // Yields of a station that the station list did not return are left out.
        auto it = by_name.find(str(r[0]));
        if (it == by_name.end())
            continue;
        // The row without an hour carries the station's device count over all time and must not
        // reach the window's sums.
        if (!r[1]) {
            it->second.devices_ever = count(r[2]);
            continue;
        }
        hour_yield h{db_time(r[1]), {count(r[2]), count(r[3]), count(r[4]), count(r[5])}};
        // The hour that began before an hour ago still counts for the last
        // hour: the per-hour figures go no finer.
        if (h.hour >= hour_of(hour_ago))
            it->second.last_hour.add(h.count);
        // The end is exclusive, so adjoining windows share no hour.
        if (h.hour >= f.since && h.hour < f.until) {
            it->second.window.add(h.count);
            it->second.hours.push_back(h);
        }
    }
    // The rows are appended as they come; set_last relies on the statement giving each station's
    // newest record first.
    for (const db_row& r : latest_rows)
        latest[str(r[0])].push_back(record_of(r));
    for (auto& [name, s] : by_name) {
        // Order matters: the state is judged by the last record and cycle set just before. A
        // station without records gets an empty list here.
        set_last(s, latest[name]);
        station_state_at(s, f.now);
        f.total.add(s.window);
    }
    // The figures are moved out once the totals are taken; the map leaves the stations sorted by
    // name.
    for (auto& [name, s] : by_name)
        f.stations.push_back(std::move(s));
    return f;
}

} // namespace

// The lists of latest records are dropped here; what the line needs of them is already in each
// station's last and cycle.
line_figures read_line(db_backend& db, const line_window& w, const line_settings& settings)
{
    std::map<std::string, std::vector<latest_record>> latest;
    return read_stations(db, w, settings, nullptr, latest);
}

// Figures with the window filled in but no stations; read_stations builds on them too, then sets
// read_wall from the system clock.
line_figures no_figures(const line_window& w, const line_settings& settings, double now)
{
    line_figures f;
    f.window = w;
    f.now = f.read_wall = now;
    window_span span = window_span_at(w, settings, now);
    f.since = span.since;
    f.until = span.until;
    f.label = span.label;
    return f;
}

std::vector<failing_item> read_pareto(db_backend& db, double since, double until)
{
    // Rows with the same key are added together. The map's order also settles ties: the stable
    // sort below leaves items with equal failures in order of number, then of the two texts.
    std::map<std::tuple<int, std::string, std::string>, std::uint64_t> failed;
    for (const db_row& r : db.query(line_sql::failures_in_window,
                                    {db_value::of(db_time_text(since)), db_value::of(db_time_text(until))}))
        failed[{static_cast<int>(integer(r[0])), str(r[1]), str(r[2])}] += count(r[3]);
    std::vector<failing_item> pareto;
    for (const auto& [key, n] : failed)
        pareto.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), n});
    std::stable_sort(pareto.begin(), pareto.end(),
                     [](const failing_item& a, const failing_item& b) { return a.failed_tests > b.failed_tests; });
    return pareto;
}

// Stations whose signature is unchanged cost no summary, as charts_of finds theirs in the store.
std::vector<rule_alarm> read_alarms(db_backend& db, charts_store& store)
{
    std::vector<rule_alarm> alarms;
    std::set<std::string> names;
    for (const db_row& r : db.query(line_sql::kept_signature)) {
        std::string name = str(r[0]);
        names.insert(name);
        std::shared_ptr<const station_charts> c = charts_of(db, name, r, store);
        alarms.insert(alarms.end(), c->alarms.begin(), c->alarms.end());
    }
    // Charts of stations that no longer have a row are let go, so the store does not grow with
    // names that are gone.
    store.keep_only(names);
    std::stable_sort(alarms.begin(), alarms.end(), [](const rule_alarm& x, const rule_alarm& y) {
        // The times are swapped between the two sides, so the newest alarm comes first, while
        // station and item still ascend among equal times.
        return std::tie(y.at, x.station, x.item) < std::tie(x.at, y.station, y.item);
    });
    return alarms;
}

void attach_alarms(line_figures& f, const std::vector<rule_alarm>& alarms, double as_of)
{
    f.alarms = alarms;
    f.alarms_as_of = as_of;
    // Each count is set afresh, so a station without alarms goes to 0. tile_of judges by this
    // number, so the alarms are attached before the tiles are made.
    for (station_figures& s : f.stations)
        s.open_alarms = static_cast<int>(
            std::count_if(alarms.begin(), alarms.end(), [&](const rule_alarm& a) { return a.station == s.name; }));
}

// Empty if the database lists no station of that name. The figures come from the same path as the
// line's, limited to the one station.
std::optional<station_detail> read_station(db_backend& db, const std::string& name, const line_window& w,
                                           const line_settings& settings, charts_store& store)
{
    std::map<std::string, std::vector<latest_record>> latest;
    line_figures line = read_stations(db, w, settings, &name, latest);
    auto it = std::find_if(line.stations.begin(), line.stations.end(),
                           [&](const station_figures& s) { return s.name == name; });
    if (it == line.stations.end())
        return std::nullopt;
    station_detail d;
    d.now = line.now;
    d.read_wall = line.read_wall;
    d.since = line.since;
    d.until = line.until;
    d.figures = *it;
    d.latest = std::move(latest[name]);
    // One shared empty set of charts stands in when there are none, so d.charts is not null on any
    // return below.
    static const auto none = std::make_shared<const station_charts>();
    d.charts = none;
    if (d.latest.empty())
        return d;
    auto signature = db.query(line_sql::station_kept_signature, {db_value::of(name)});
    if (signature.empty())
        return d;
    d.charts = charts_of(db, name, signature[0], store);
    d.alarms = d.charts->alarms;
    // The charts start at the import time of the station_points-th newest
    // record, the oldest summarised (one of unknown time ranks oldest);
    // none while the station has fewer.
    const auto& kept = d.charts->places.records;
    if (kept.size() >= static_cast<std::size_t>(station_points)) {
        // Starting from the largest value lets the first record's time replace it. Times of 500, 0
        // and 900 give 0, an unknown start.
        d.charts_since = std::numeric_limits<double>::max();
        for (const auto& [where, place] : kept)
            d.charts_since = std::min(d.charts_since, place.second);
    }
    return d;
}
