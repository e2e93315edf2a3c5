// The line's figures as the dashboard shows them, read from the database
// through the line's views: per station its state, last device, yields in a
// window and per hour, and open rule alarms; for the line the same totals,
// the Pareto of failing items and the latest alarms. One station's page adds
// the summary of its latest records, worked out by the same code as the
// file report. Throws db_error when the database fails.
#pragma once

#include "report/db/db_backend.h"
#include "report/db/db_schema.h"
#include "report/figures/summary.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What the line's settings set (serve.conf): the targets a station's tile
// is judged by, and the local times its shifts start.
struct line_targets {
    double first_pass = 95, first_pass_red = 85; // %: below the first amber, below the second red
    int alarms_amber = 1, alarms_red = 5;        // open alarms: at or above
    double idle_amber = 600, idle_red = 1800;    // seconds idle: at or above
};
struct line_settings {
    line_targets targets;
    std::vector<int> shift_starts = {6 * 60, 14 * 60, 22 * 60}; // minutes after local midnight, ascending
};

// The windows a page may choose: the last hour, the shift running (as the
// shifts start), the one before, today (from local midnight), 7 days, or a
// range of local times. Figures per hour count whole hours, so a window
// starts at the beginning of the hour it begins in.
struct line_window {
    std::string name;           // one of line_window_names, or "range"
    double from = 0, to = 0;    // a range's start and end, seconds since the epoch
};
inline constexpr std::array<const char*, 5> line_window_names = {"hour", "shift", "previous-shift", "today", "week"};
// The window a request names, with from and to for a range ("YYYY-MM-DDTHH:MM",
// local time); none, and why, when it names none.
std::optional<line_window> line_window_of(const char* name, const char* from, const char* to, std::string& error);
// The window as a link's query ("window=..."), which is also its cache key.
std::string window_query(const line_window& w);
// Where the window starts and ends at a time, and what the pages call it.
struct window_span {
    double since = 0, until = 0;
    std::string label;
};
window_span window_span_at(const line_window& w, const line_settings& settings, double now);

// Devices and their verdicts: first-pass and final yield follow from them.
struct yield_count {
    std::uint64_t devices = 0, retested = 0, first_ok = 0, final_ok = 0;
    void add(const yield_count& o);
};

struct hour_yield {
    double hour = 0;        // seconds since the epoch, UTC
    yield_count count;
};

struct latest_record {
    std::string station, path, verdict, recomputed;
    std::int64_t dnum = 0, line = 0;
    double at = 0;          // import time; 0 when unknown
};

struct rule_alarm {
    std::string station, description, unit, path;
    int item = 0;
    double low = 0, high = 0, value = 0, at = 0;
    std::int64_t dnum = 0, line = 0;
    unsigned rules = 0;     // mask of rule_ bits: in an open alarm, the one rule
};

struct failing_item {
    int item = 0;
    std::string description, unit;
    std::uint64_t failed_tests = 0;
};

enum class station_state { testing, idle, never_seen };

struct station_figures {
    std::string name;
    std::uint64_t records = 0, devices_ever = 0; // all time
    station_state state = station_state::never_seen;
    double last_at = 0;         // the newest record's import time
    double cycle = 0;           // seconds, the median between its latest records; 0: not known
    std::optional<latest_record> last;
    yield_count window;         // in the chosen window
    yield_count last_hour;      // in the hour before now, whatever the window
    std::vector<hour_yield> hours;
    int open_alarms = 0;        // rules broken among an item's latest points, per item
};

struct line_figures {
    double now = 0;             // the database's clock, when read or as answered
    double read_wall = 0;       // this machine's clock when read
    line_window window;
    std::string label;          // the window's
    double since = 0, until = 0; // where the window starts and ends
    std::vector<station_figures> stations;
    yield_count total;
    std::vector<failing_item> pareto;  // in the window, most failed tests first, stations pooled
    double pareto_as_of = 0;           // when it was read; 0: not yet
    std::vector<rule_alarm> alarms;    // open ones, newest first: one per station, item and rule
    double alarms_as_of = 0;           // when they were read; 0: not yet
};

// A rule's alarm is open while a point that breaks it is among the item's
// latest open_alarm_points; each station lists its latest_listed records.
inline constexpr int open_alarm_points = 25;
inline constexpr int latest_listed = 20;
// A station's page summarises its newest records, as many as the database keeps.
inline constexpr int station_points = db_latest_kept;

// A station's state at a time: it changes with time alone.
void station_state_at(station_figures& s, double now);

// All but the alarms, which take longer to work out and are read on their own.
line_figures read_line(db_backend& db, const line_window& w, const line_settings& settings);
// The figures of a line never read: the window as of now, and nothing in it.
line_figures no_figures(const line_window& w, const line_settings& settings, double now);

// The Pareto of failing items in a window's hours (stations pooled), most
// failed tests first, from the failures per hour the import keeps.
std::vector<failing_item> read_pareto(db_backend& db, double since, double until);

// A station's tile: green, amber or red by the targets, grey never seen;
// the reasons of an amber or red one in words.
struct station_tile {
    const char* colour = "grey";
    std::vector<std::string> reasons;
};
station_tile tile_of(const station_figures& s, const line_targets& t, double now);
// Where a station's summarised records lie: the database's file of each of
// the summary's files, and per file and line the record's path and import time.
struct kept_places {
    std::vector<std::int64_t> file_ids;
    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::string, double>> records;
};

// A station's charts: the summary of its newest records, the open alarms
// of its charts, item by item, and where its points come from; with what
// those records were when summarised (their signature).
struct station_charts {
    std::string signature;
    lot_summary lot;
    std::vector<rule_alarm> alarms;
    kept_places places;
};

// Each station's charts as last summarised, shared by the threads that read
// figures, so that a station's page is not summarised again while its
// newest records stay as they were, whichever thread summarised them.
class charts_store {
public:
    // The station's charts if summarised from records of that signature.
    std::shared_ptr<const station_charts> find(const std::string& station, const std::string& signature) const;
    void keep(const std::string& station, std::shared_ptr<const station_charts> charts);
    // Only those of the stations named stay.
    void keep_only(const std::set<std::string>& stations);

private:
    mutable std::mutex m_;
    std::map<std::string, std::shared_ptr<const station_charts>> by_station_;
};

// The open alarms of the whole line, newest first: those of each station's
// charts (as on its page), summarised again only for a station whose newest
// records changed since the store's.
std::vector<rule_alarm> read_alarms(db_backend& db, charts_store& store);
// Sets the figures' alarms and the stations' counts of them.
void attach_alarms(line_figures& f, const std::vector<rule_alarm>& alarms, double as_of);

struct station_detail {
    double now = 0, read_wall = 0; // as in line_figures
    double since = 0, until = 0;   // the window's
    station_figures figures;
    std::vector<latest_record> latest;
    std::vector<rule_alarm> alarms;   // the open ones of its charts, item by item
    double alarms_as_of = 0;          // when they were read; 0: not yet
    double charts_since = 0;    // the import time of the oldest record summarised
    std::shared_ptr<const station_charts> charts; // never null
};

// None when the database knows no such station. Its charts come from the
// store while its newest records are those they were summarised from.
std::optional<station_detail> read_station(db_backend& db, const std::string& name, const line_window& w,
                                           const line_settings& settings, charts_store& store);

// A time as the database gives it, in seconds since the epoch; 0 when it is no time.
double db_time(const std::optional<std::string>& text);
// Seconds since the epoch as the database's UTC text.
std::string db_time_text(double t);
