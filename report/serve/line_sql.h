// Every statement the dashboard sends, in one place: it reads the line's views
// and, where no view gives a figure, the tables themselves. Parameters are
// written as ?; times are UTC texts "YYYY-MM-DD HH:MM:SS", which SQLite stores
// and which PostgreSQL, in the UTC session the dashboard opens, compares as
// timestamps. Each statement runs as it is on SQLite and on PostgreSQL.
#pragma once

namespace line_sql {

// The database's clock, which stamped the records' import times.
inline constexpr const char* now = "SELECT CURRENT_TIMESTAMP";

// Stations with the records imported from them.
inline constexpr const char* stations =
    "SELECT station, SUM(records) FROM datafile WHERE station IS NOT NULL GROUP BY station ORDER BY station";

// Per station and hour from the given hour on, then per station the devices
// ever tested, with no hour: the view is worked out once for both.
inline constexpr const char* yield_per_hour =
    "WITH y AS MATERIALIZED (SELECT * FROM line_yield_per_hour) "
    "SELECT station, hour, devices, retested, first_pass_ok, final_ok FROM y WHERE hour >= ? "
    "UNION ALL SELECT station, NULL, SUM(devices), 0, 0, 0 FROM y GROUP BY station";

// One station's records, and its hours and devices as above.
inline constexpr const char* one_station =
    "SELECT station, SUM(records) FROM datafile WHERE station = ? GROUP BY station";
inline constexpr const char* station_yield_per_hour =
    "SELECT station, hour, devices, retested, first_pass_ok, final_ok FROM line_yield_per_hour "
    "WHERE station = ? AND hour >= ? "
    "UNION ALL SELECT station, NULL, SUM(devices), 0, 0, 0 FROM line_yield_per_hour WHERE station = ? GROUP BY station";

// The latest records of every station, newest first.
inline constexpr const char* latest_records =
    "SELECT station, dnum, verdict, imported_at, path, line, recomputed FROM line_latest_records "
    "WHERE newest <= ? ORDER BY station, newest";

// The same for one station.
inline constexpr const char* station_latest_records =
    "SELECT station, dnum, verdict, imported_at, path, line, recomputed FROM line_latest_records "
    "WHERE station = ? AND newest <= ? ORDER BY newest";


// Failed tests per item among the records imported in a window's hours:
// those written NG in which the item lies outside its limits, as the import
// counts them per hour.
inline constexpr const char* failures_in_window =
    "SELECT item, description, unit, SUM(failed_tests) FROM line_failures_per_hour "
    "WHERE hour >= ? AND hour < ? GROUP BY item, description, unit";

// Per station, what changes with any change of its newest records kept.
inline constexpr const char* kept_signature =
    "SELECT station, COUNT(*), SUM(file_id), SUM(seq), MAX(imported_at) FROM latest_record GROUP BY station";
// The same for one station.
inline constexpr const char* station_kept_signature =
    "SELECT station, COUNT(*), SUM(file_id), SUM(seq), MAX(imported_at) FROM latest_record WHERE station = ? "
    "GROUP BY station";

} // namespace line_sql
