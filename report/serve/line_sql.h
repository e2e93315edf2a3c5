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

// Per station, what changes with any change of its newest records kept:
// which they are, their newest import time, and the bytes imported of the
// files that hold them, which a cut and rewrite within one second of the
// clock (SQLite's) changes too.
#define M2_KEPT_SIGNATURE                                                                                          \
    "SELECT l.station, COUNT(*), SUM(l.file_id), SUM(l.seq), MAX(l.imported_at), SUM(f.imported_bytes), "           \
    "MIN(f.prefix_hash), MAX(f.prefix_hash) FROM latest_record l JOIN datafile f ON f.id = l.file_id "
inline constexpr const char* kept_signature = M2_KEPT_SIGNATURE "GROUP BY l.station";
// The same for one station.
inline constexpr const char* station_kept_signature = M2_KEPT_SIGNATURE "WHERE l.station = ? GROUP BY l.station";
#undef M2_KEPT_SIGNATURE

} // namespace line_sql
