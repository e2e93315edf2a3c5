// The schema and its versions. The tables and the line's views are made once;
// a connecting importer reads the version and changes nothing while it is
// current, so that grants, views built on ours and readers in the middle of a
// query are left alone. An earlier version is brought up to date in one
// transaction that waits for the imports under way (begin_schema): the first import's missing columns
// added, records keyed by their line, devices counted per run, and the
// figures the views read rebuilt from the stored records.
#include "report/db/db_schema.h"

#include "report/db/db_charts.h"
#include "report/db/line_views.h"
#include "report/figures/device_run.h"

#include <map>

namespace {

// 1: the tables of the first imports (no version table); 2: records keyed by
// line, devices per run, the views' figures kept at import; 3: the run-rule
// alarms against robust control limits; 4: the alarm view reads each item's
// newest points, kept at import; 5: that view works per item number; 6: the
// file's device and inode, whether it was seen emptied, a turn per station
// (import_station) and ids from sequences on PostgreSQL; 7: the alarms
// worked out at import by the report's own control-chart code (item_alarm),
// each record marked as its device's first test of the run or not; 8: each
// item's capability sums kept at import (chart_item); 9: the failures per
// hour of import too (item_failure_hour), and line_latest_records ranked
// per station so that a station's rows are read alone.
constexpr int current_version = 9;

// Run whole on both backends, over a new or an older database. Each statement has IF NOT EXISTS,
// so a table that is there already keeps its old columns: a column added here also needs an ALTER
// TABLE step in db_create_schema. Tables come before those whose foreign keys name them.
const char* tables_sql = R"(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS datafile (
    id             BIGINT PRIMARY KEY,
    station        TEXT NOT NULL, -- may be NULL in a database brought up to date (added_columns)
    path           TEXT NOT NULL,
    header_hash    TEXT NOT NULL,
    imported_bytes BIGINT NOT NULL, -- how far the file is imported
    prefix_hash    TEXT NOT NULL,   -- the hash of its bytes up to there
    records        BIGINT NOT NULL,
    -- What the import goes on with from there (NULL in a file imported before
    -- they were kept, which is then read once from its start): the line the
    -- position ends or lies in, the hash of the file up to the start of the
    -- last record or header (checked with its bytes before going on), the
    -- header in force, and the run of devices with the last device number.
    at_line        BIGINT,
    in_line        INTEGER,
    tail_start     BIGINT,
    tail_hash      TEXT,
    run_seq        INTEGER,
    records_read   BIGINT,
    device_run     BIGINT,
    last_dnum      INTEGER,
    run_open       INTEGER,
    -- The file's identity besides its bytes (db_import.cpp): its device and
    -- inode when last read (NULL: not known), and 1 once it was seen empty.
    dev            BIGINT,
    ino            BIGINT,
    emptied        INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS datafile_by_header ON datafile (station, header_hash);
CREATE INDEX IF NOT EXISTS datafile_by_path ON datafile (station, path);
-- One row per station, locked by each of its imports for its transaction:
-- the station's turn, which no other station's import waits on.
CREATE TABLE IF NOT EXISTS import_station (
    station TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS run (
    file_id   BIGINT NOT NULL REFERENCES datafile (id),
    run_seq   INTEGER NOT NULL,
    line      BIGINT NOT NULL,
    test_item TEXT NOT NULL,
    test_mode TEXT NOT NULL,
    data_path TEXT NOT NULL,
    prefix_hash TEXT NOT NULL,
    PRIMARY KEY (file_id, run_seq)
);
CREATE TABLE IF NOT EXISTS run_limit (
    file_id     BIGINT NOT NULL,
    run_seq     INTEGER NOT NULL,
    pos         INTEGER NOT NULL,
    testnum     INTEGER NOT NULL,
    description TEXT NOT NULL,
    unit        TEXT NOT NULL,
    his         DOUBLE PRECISION,
    los         DOUBLE PRECISION,
    PRIMARY KEY (file_id, run_seq, pos),
    FOREIGN KEY (file_id, run_seq) REFERENCES run (file_id, run_seq)
);
-- A device of a run of the station, counted as the summary counts them.
CREATE TABLE IF NOT EXISTS device (
    file_id       BIGINT NOT NULL REFERENCES datafile (id),
    run           BIGINT NOT NULL,
    dnum          INTEGER NOT NULL,
    tests         INTEGER NOT NULL,
    first_verdict TEXT NOT NULL,
    last_verdict  TEXT NOT NULL,
    first_imported_at TIMESTAMPTZ,
    first_live    INTEGER NOT NULL,
    PRIMARY KEY (file_id, run, dnum)
);
-- seq is the record's line in its file: a line that cannot be read shifts no
-- other record's key.
CREATE TABLE IF NOT EXISTS record (
    file_id    BIGINT NOT NULL,
    seq        BIGINT NOT NULL,
    line       BIGINT NOT NULL,
    run_seq    INTEGER NOT NULL,
    dnum       INTEGER NOT NULL,
    verdict    TEXT NOT NULL,
    recomputed TEXT NOT NULL,
    prefix_hash TEXT,
    imported_at TIMESTAMPTZ, -- written by the import; NULL: imported before import times were kept
    live       INTEGER NOT NULL DEFAULT 0,
    -- 1: its device's first test of the run, whose values the control
    -- charts' moving ranges take (NULL: imported before this was kept; taken as 1)
    first_test INTEGER,
    PRIMARY KEY (file_id, seq),
    FOREIGN KEY (file_id, run_seq) REFERENCES run (file_id, run_seq)
);
-- No foreign key to record: the import adds a record's measurements in the
-- same transaction as the record, and checking six rows per record halves the
-- speed of catching up on a large file.
CREATE TABLE IF NOT EXISTS measurement (
    file_id BIGINT NOT NULL,
    seq     BIGINT NOT NULL,
    pos     INTEGER NOT NULL,
    value   DOUBLE PRECISION,
    ok      INTEGER NOT NULL,
    PRIMARY KEY (file_id, seq, pos)
);
-- The figures of the views, kept up to date by the import in the
-- transaction of the records: per station and hour of the devices' first
-- records, per station and item, and each station's newest records.
CREATE TABLE IF NOT EXISTS yield_hour (
    station       TEXT, -- NULL: files imported before files carried their station
    hour          TIMESTAMPTZ,
    devices       BIGINT NOT NULL,
    retested      BIGINT NOT NULL,
    first_pass_ok BIGINT NOT NULL,
    final_ok      BIGINT NOT NULL,
    imported_late BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS yield_hour_by_hour ON yield_hour (station, hour);
CREATE TABLE IF NOT EXISTS item_failure (
    station      TEXT NOT NULL,
    testnum      INTEGER NOT NULL,
    description  TEXT NOT NULL,
    unit         TEXT NOT NULL,
    failed_tests BIGINT NOT NULL,
    PRIMARY KEY (station, testnum, description, unit)
);
-- The same per hour of the records' import (records of no known import
-- time are left out), for the failures of a window.
CREATE TABLE IF NOT EXISTS item_failure_hour (
    hour         TIMESTAMPTZ NOT NULL,
    station      TEXT NOT NULL,
    testnum      INTEGER NOT NULL,
    description  TEXT NOT NULL,
    unit         TEXT NOT NULL,
    failed_tests BIGINT NOT NULL,
    PRIMARY KEY (hour, station, testnum, description, unit)
);
CREATE TABLE IF NOT EXISTS latest_record (
    station     TEXT NOT NULL,
    file_id     BIGINT NOT NULL,
    seq         BIGINT NOT NULL,
    imported_at TIMESTAMPTZ,
    PRIMARY KEY (file_id, seq)
);
CREATE INDEX IF NOT EXISTS latest_record_by_station ON latest_record (station);
-- Each station's items (a pair of limits each), and each item's newest
-- finite values, from which the alarm view works out the control chart.
CREATE TABLE IF NOT EXISTS chart_item (
    id          BIGINT PRIMARY KEY,
    station     TEXT NOT NULL,
    testnum     INTEGER NOT NULL,
    description TEXT NOT NULL,
    unit        TEXT NOT NULL,
    los         DOUBLE PRECISION,
    his         DOUBLE PRECISION,
    points      BIGINT NOT NULL, -- added so far, which picks the next one's slot
    -- For capability_per_item.sql: the finite values' count, mean and sum of
    -- squared deviations, and the moving ranges' sum and count (db_charts.h).
    n           DOUBLE PRECISION NOT NULL DEFAULT 0,
    mean        DOUBLE PRECISION NOT NULL DEFAULT 0,
    m2          DOUBLE PRECISION NOT NULL DEFAULT 0,
    mr_sum      DOUBLE PRECISION NOT NULL DEFAULT 0,
    mr_n        DOUBLE PRECISION NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS chart_item_by_station ON chart_item (station);
-- A ring of slots per item (db_charts.h).
CREATE TABLE IF NOT EXISTS item_point (
    item_id BIGINT NOT NULL,
    slot    INTEGER NOT NULL,
    file_id BIGINT NOT NULL,
    seq     BIGINT NOT NULL,
    pos     INTEGER NOT NULL,
    run_seq INTEGER NOT NULL,
    value   DOUBLE PRECISION NOT NULL,
    PRIMARY KEY (item_id, slot)
);
-- The points among each item's newest 500 that break a run rule, worked out
-- at import over the item's ring with the report's control-chart code, with
-- the limits they were judged against; newest ranks the point among the
-- item's points, 1 the newest.
CREATE TABLE IF NOT EXISTS item_alarm (
    item_id       BIGINT NOT NULL,
    file_id       BIGINT NOT NULL,
    seq           BIGINT NOT NULL,
    pos           INTEGER NOT NULL,
    value         DOUBLE PRECISION NOT NULL,
    centre        DOUBLE PRECISION NOT NULL,
    s_within      DOUBLE PRECISION NOT NULL,
    beyond_3s     INTEGER NOT NULL,
    nine_one_side INTEGER NOT NULL,
    six_trend     INTEGER NOT NULL,
    two_of_three  INTEGER NOT NULL,
    newest        INTEGER NOT NULL,
    PRIMARY KEY (item_id, file_id, seq, pos)
);
)";

// Kept apart from tables_sql but run right after it. rekey_records drops the old record table
// together with its indexes, so the index can only be made once the new table has its name.
const char* record_index_sql = "CREATE INDEX IF NOT EXISTS record_by_device ON record (file_id, dnum, seq)";

bool has_table(db_backend& db, const char* table)
{
    // On PostgreSQL only the current schema is searched, so that a table of the same name in
    // another schema does not pass for ours.
    const char* sql = db.is_postgres() ? "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
                                         "AND table_name = ?"
                                       : "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?";
    return !db.query(sql, {db_value::of(std::string(table))}).empty();
}

bool has_column(db_backend& db, const char* table, const char* column)
{
    const char* sql = db.is_postgres() ? "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
                                         "AND table_name = ? AND column_name = ?"
                                       : "SELECT 1 FROM pragma_table_info(?) WHERE name = ?";
    return !db.query(sql, {db_value::of(std::string(table)), db_value::of(std::string(column))}).empty();
}

// 0: no tables yet.
int version_of(db_backend& db)
{
    // The table alone proves nothing: on PostgreSQL begin_schema makes it, still empty, before the
    // schema's transaction opens. An empty one therefore falls through to the test for datafile
    // below.
    if (has_table(db, "schema_version")) {
        auto rows = db.query("SELECT MAX(version) FROM schema_version");
        // MAX over an empty table gives one row holding NULL, not zero rows, so the field has to
        // be tested as well as the row.
        if (!rows.empty() && rows[0][0])
            return std::stoi(*rows[0][0]);
    }
    // Tables without a version number are those of the first imports, which is version 1; with no
    // datafile either, the database is new.
    return has_table(db, "datafile") ? 1 : 0;
}

// The columns that came after the first version of the schema, with what a
// database made before them gives its rows when it is brought up to date.
struct added_column {
    const char* table;
    const char* column;
    // Everything that follows the column's name in ALTER TABLE. A NOT NULL column needs its
    // DEFAULT here, since the rows already there must get a value.
    const char* type;
};
constexpr added_column added_columns[] = {
    // Unknown: the earlier import knew files by content alone, across
    // stations. A file gets its station when its station imports it again.
    {"datafile", "station", "TEXT"},
    // Filled in at that import too, from the file itself.
    {"run", "prefix_hash", "TEXT"},
    {"record", "prefix_hash", "TEXT"},
    // Unknown: NULL.
    {"record", "imported_at", "TIMESTAMPTZ"},
    // Before the follower every record was imported after the fact.
    {"record", "live", "INTEGER NOT NULL DEFAULT 0"},
};

// Version 1 without the columns above: the first import.
bool lacks_columns(db_backend& db)
{
    // One missing column is enough; add_columns then tests each again and adds only those not
    // there.
    for (const added_column& c : added_columns)
        if (!has_column(db, c.table, c.column))
            return true;
    return false;
}

std::string add_columns(db_backend& db)
{
    // The names of what was added, for the notice to the user, such as "datafile.station,
    // run.prefix_hash"; empty when nothing was missing.
    std::string added;
    for (const added_column& c : added_columns) {
        if (has_column(db, c.table, c.column))
            continue;
        // Table and column names cannot be bound as parameters, so the statement is put together
        // from the constants of added_columns.
        db.exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.type);
        added += std::string(added.empty() ? "" : ", ") + c.table + "." + c.column;
        // The schema makes it again on (station, header_hash).
        if (std::string(c.column) == "station")
            db.exec("DROP INDEX IF EXISTS datafile_by_header");
    }
    return added;
}

// Dropped in this order and without CASCADE, so on PostgreSQL a view that reads another of these
// has to stand before it.
const char* view_names[] = {"line_yield_per_hour", "line_device",          "line_failures_per_item",
                            "line_failures_per_hour", "line_latest_records", "line_run_rule_alarms"};

// May be called more than once in an upgrade, as IF EXISTS passes over views already gone. The
// views come back only when db_create_schema runs line_views_sql, so this belongs inside its
// transaction.
void drop_views(db_backend& db)
{
    for (const char* v : view_names)
        db.exec(std::string("DROP VIEW IF EXISTS ") + v);
}

// Version 1 to 2: records (and their measurements) keyed by line, the device
// table per run; the figures are rebuilt afterwards.
void rekey_records(db_backend& db)
{
    // PostgreSQL refuses to drop a table that a view still reads, and record, measurement and
    // device are all dropped below.
    drop_views(db);
    db.exec(R"(
CREATE TABLE record_by_line (
    file_id BIGINT NOT NULL, seq BIGINT NOT NULL, line BIGINT NOT NULL, run_seq INTEGER NOT NULL,
    dnum INTEGER NOT NULL, verdict TEXT NOT NULL, recomputed TEXT NOT NULL, prefix_hash TEXT,
    imported_at TIMESTAMPTZ, live INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (file_id, seq), FOREIGN KEY (file_id, run_seq) REFERENCES run (file_id, run_seq));
INSERT INTO record_by_line SELECT file_id, line, line, run_seq, dnum, verdict, recomputed, prefix_hash, imported_at, live
    FROM record;
CREATE TABLE measurement_by_line (
    file_id BIGINT NOT NULL, seq BIGINT NOT NULL, pos INTEGER NOT NULL, value DOUBLE PRECISION, ok INTEGER NOT NULL,
    PRIMARY KEY (file_id, seq, pos));
INSERT INTO measurement_by_line SELECT m.file_id, r.line, m.pos, m.value, m.ok
    FROM measurement m JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq;
DROP TABLE measurement;
DROP TABLE record;
DROP TABLE device;
ALTER TABLE record_by_line RENAME TO record;
ALTER TABLE measurement_by_line RENAME TO measurement;
)");
    // Existing files keep NULL in all of these. A NULL at_line marks a file whose place of import
    // is not known, and add_devices leaves such a file's device_run and last_dnum alone.
    for (const char* c : {"at_line BIGINT", "in_line INTEGER", "tail_start BIGINT", "tail_hash TEXT", "run_seq INTEGER",
                          "records_read BIGINT", "device_run BIGINT", "last_dnum INTEGER", "run_open INTEGER"})
        db.exec(std::string("ALTER TABLE datafile ADD COLUMN ") + c);
}

} // namespace

// The SQL for the start of the hour that expr lies in: 13:47:12 becomes 13:00:00. expr is spliced
// in as SQL, so it has to be a column or an expression, not a value. NULL stays NULL, which gives
// rows of unknown time a group of their own. Queries that group by the hour repeat the same
// expression in SELECT and GROUP BY.
std::string db_hour_of(db_backend& db, const std::string& expr)
{
    return db.is_postgres() ? "date_trunc('hour', " + expr + ")" : "strftime('%Y-%m-%d %H:00:00', " + expr + ")";
}

namespace {

// The order is that of the values finish_run pushes for each device; the two must change together.
// The count of names also sets the size of a batch there.
const std::vector<std::string> device_columns = {"file_id",      "run",          "dnum",  "tests", "first_verdict",
                                                 "last_verdict", "first_imported_at", "first_live"};

// A file's devices from its records, without deleting any first.
void add_devices(db_backend& db, std::int64_t id)
{
    // The tally of one device number within the current run. The first_ fields are set by the
    // device's first record only, while last_ok is overwritten by each record that follows.
    struct dev {
        std::int64_t tests = 0;
        bool first_ok = false, last_ok = false;
        std::string first_at;
        // Keeps an import time of NULL apart from a text, so that NULL is written back as NULL and
        // not as an empty text, which is no timestamp.
        bool at_known = false;
        std::int64_t first_live = 0;
    };
    // Raised at each start of a run, and left at the end as the number of the last one, which goes
    // into datafile.device_run. It is not the record's run_seq: one run_seq can hold several runs
    // of devices.
    std::int64_t run = 0;
    std::map<unsigned, dev> devices;
    std::vector<db_value> rows;
    // Closes the current run: each device in the map becomes eight values in rows under the number
    // in run, in order of dnum, and the map is emptied for the next run.
    auto finish_run = [&] {
        for (const auto& [dnum, d] : devices)
            for (db_value v : {db_value::of(id), db_value::of(run), db_value::of(static_cast<std::int64_t>(dnum)),
                               db_value::of(d.tests), db_value::of(std::string(d.first_ok ? "OK" : "NG")),
                               db_value::of(std::string(d.last_ok ? "OK" : "NG")),
                               d.at_known ? db_value::of(d.first_at) : db_value::null(), db_value::of(d.first_live)})
                rows.push_back(std::move(v));
        devices.clear();
        // With 8 columns a batch is sent at 160000 values, that is 20000 devices. The test comes
        // only after a whole run has been added, so a batch can be larger by that run's devices.
        if (rows.size() >= device_columns.size() * 20000) {
            db.insert_rows("device", device_columns, rows);
            rows.clear();
        }
    };
    // -1 means no record yet: seq > -1 takes in lines from 0 up, and a run_seq of 0 or more counts
    // as a change at the first record.
    std::int64_t last_run_seq = -1, after = -1;
    unsigned last_dnum = 0;
    for (;;) {
        // Reads the file in pages, each going on after the last seq seen, which the primary key
        // (file_id, seq) finds directly. The map, run and last_dnum live outside the loop, so a
        // run may stretch over two pages. The order by seq matters, since first and last verdicts
        // and the starts of runs all depend on it.
        auto recs = db.query("SELECT seq, run_seq, dnum, verdict, imported_at, live FROM record WHERE file_id = ? "
                             "AND seq > ? ORDER BY seq LIMIT 50000",
                             {db_value::of(id), db_value::of(after)});
        if (recs.empty())
            break;
        for (const db_row& r : recs) {
            after = std::stoll(*r[0]);
            std::int64_t run_seq = std::stoll(*r[1]);
            unsigned dnum = static_cast<unsigned>(std::stoul(*r[2]));
            // Judged from the record before this one, so last_run_seq and last_dnum may be moved
            // on only after the test.
            if (starts_device_run(run_seq != last_run_seq, last_dnum, dnum)) {
                // Must come before run is raised: the devices in the map belong to the run that
                // ends here and are written under its number.
                finish_run();
                ++run;
            }
            last_run_seq = run_seq;
            last_dnum = dnum;
            dev& d = devices[dnum];
            bool ok = *r[3] == "OK";
            // Counts the test and picks out the device's first in one step. A device that reads NG
            // and then OK ends with tests 2, first verdict NG and last verdict OK: retested and
            // good in the end, but not on the first pass.
            if (d.tests++ == 0) {
                d.first_ok = ok;
                d.at_known = r[4].has_value();
                d.first_at = r[4].value_or("");
                d.first_live = std::stoll(*r[5]);
            }
            d.last_ok = ok;
        }
    }
    // No start of a run follows the last one, so it is closed here; the insert after it then sends
    // what is left below the batch size. For a file without records rows is empty, and the
    // PostgreSQL backend returns at once.
    finish_run();
    db.insert_rows("device", device_columns, rows);
    // Only a file whose place of import is kept takes the state of its runs. It has to agree with
    // the device rows just written, as the next import goes on from it.
    db.query("UPDATE datafile SET device_run = ?, last_dnum = ?, run_open = 0 WHERE id = ? AND at_line IS NOT NULL",
             {db_value::of(run), db_value::of(static_cast<std::int64_t>(last_dnum)), db_value::of(id)});
}

// The newest records of the stations that where selects, from their records.
void add_latest(db_backend& db, const std::string& where, const std::vector<db_value>& params)
{
    // Ranks each station's records by import time, newest first, and keeps the first
    // db_latest_kept. Records of unknown time come last, and file_id and seq settle ties, so the
    // choice does not vary between runs. where is spliced in as SQL on the aliases r and f, with
    // its ? filled from params. It must leave out files without a station, since
    // latest_record.station is NOT NULL, and the rows it would make again must be deleted
    // beforehand.
    db.query("INSERT INTO latest_record (station, file_id, seq, imported_at) "
             "SELECT station, file_id, seq, imported_at FROM (SELECT f.station, r.file_id, r.seq, r.imported_at, "
             "ROW_NUMBER() OVER (PARTITION BY f.station ORDER BY r.imported_at DESC NULLS LAST, r.file_id DESC, "
             "r.seq DESC) AS n FROM record r JOIN datafile f ON f.id = r.file_id WHERE " + where + ") t "
             "WHERE n <= " + std::to_string(db_latest_kept),
             params);
}

// With plain = a NULL station would match nothing, not even another NULL; yield_hour has such
// rows, and they must be found to be updated.
const char* station_is = "station IS NOT DISTINCT FROM ?";

// The failures per station, hour and item from the records.
void rebuild_failure_hours(db_backend& db)
{
    // Emptied first, so that the figures are replaced and not added to, however often this runs.
    db.exec("DELETE FROM item_failure_hour");
    // Counts failed measurements, not records: an NG record with two items out of limits adds one
    // to each of the two. The item's number and texts come from the run's limits at the same pos.
    // Rows without a station or an import time are left out, as both columns are NOT NULL.
    db.exec("INSERT INTO item_failure_hour (hour, station, testnum, description, unit, failed_tests) "
            "SELECT " + db_hour_of(db, "r.imported_at") + ", f.station, l.testnum, l.description, l.unit, COUNT(*) "
            "FROM measurement m JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq "
            "JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos "
            "JOIN datafile f ON f.id = r.file_id "
            "WHERE r.verdict = 'NG' AND m.ok = 0 AND f.station IS NOT NULL AND r.imported_at IS NOT NULL "
            "GROUP BY " + db_hour_of(db, "r.imported_at") + ", f.station, l.testnum, l.description, l.unit");
}

db_value station_value(const std::optional<std::string>& station)
{
    return station ? db_value::of(*station) : db_value::null();
}

} // namespace

void db_rebuild_figures(db_backend& db)
{
    // From here until the inserts are done the views' figures are missing, so this has to run
    // inside a transaction, as it does in db_create_schema.
    db.exec("DELETE FROM device; DELETE FROM yield_hour; DELETE FROM item_failure; DELETE FROM item_failure_hour; "
            "DELETE FROM latest_record");
    // The devices come first, because the yields below are summed from the device table and not
    // from the records.
    for (const db_row& f : db.query("SELECT id FROM datafile ORDER BY id"))
        add_devices(db, std::stoll(*f[0]));
    // SUM(1 - d.first_live) counts the devices whose first record was not live: first_live of 1, 0
    // and 0 gives 2. Unlike the failures, devices of unknown station or hour are kept, in groups
    // with NULL.
    db.exec("INSERT INTO yield_hour (station, hour, devices, retested, first_pass_ok, final_ok, imported_late) "
            "SELECT f.station, " + db_hour_of(db, "d.first_imported_at") + ", COUNT(*), "
            "SUM(CASE WHEN d.tests > 1 THEN 1 ELSE 0 END), SUM(CASE WHEN d.first_verdict = 'OK' THEN 1 ELSE 0 END), "
            "SUM(CASE WHEN d.last_verdict = 'OK' THEN 1 ELSE 0 END), SUM(1 - d.first_live) "
            "FROM device d JOIN datafile f ON f.id = d.file_id "
            "GROUP BY f.station, " + db_hour_of(db, "d.first_imported_at"));
    // Takes in records of unknown import time too, so an item's total here can be higher than the
    // sum of its rows in item_failure_hour.
    db.exec("INSERT INTO item_failure (station, testnum, description, unit, failed_tests) "
            "SELECT f.station, l.testnum, l.description, l.unit, COUNT(*) FROM measurement m "
            "JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq "
            "JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos "
            "JOIN datafile f ON f.id = r.file_id "
            "WHERE r.verdict = 'NG' AND m.ok = 0 AND f.station IS NOT NULL "
            "GROUP BY f.station, l.testnum, l.description, l.unit");
    rebuild_failure_hours(db);
    add_latest(db, "f.station IS NOT NULL", {});
    db_rebuild_chart_points(db);
}

void db_add_yield(db_backend& db, const std::optional<std::string>& station, const std::optional<std::string>& hour,
                  const db_yield_delta& d)
{
    // In the order of the UPDATE's parameters: five amounts, then the station and the hour. The
    // insert below picks them by index into its own order, so a change here touches both.
    std::vector<db_value> p = {db_value::of(d.devices), db_value::of(d.retested), db_value::of(d.first_ok),
                               db_value::of(d.final_ok), db_value::of(d.late), station_value(station),
                               hour ? db_value::of(*hour) : db_value::null()};
    // yield_hour has no unique key, because station and hour may be NULL, so ON CONFLICT cannot be
    // used. Instead the row is updated, and RETURNING tells whether there was one. Nothing in the
    // table keeps two sessions from both finding none and both inserting, so writers of one
    // station have to take turns, as begin_import makes them.
    auto done = db.query("UPDATE yield_hour SET devices = devices + ?, retested = retested + ?, "
                         "first_pass_ok = first_pass_ok + ?, final_ok = final_ok + ?, "
                         "imported_late = imported_late + ? WHERE " + std::string(station_is) +
                             " AND hour IS NOT DISTINCT FROM ? RETURNING 1",
                         p);
    if (done.empty())
        db.insert_rows("yield_hour",
                       {"station", "hour", "devices", "retested", "first_pass_ok", "final_ok", "imported_late"},
                       {p[5], p[6], p[0], p[1], p[2], p[3], p[4]});
}

// Adds the file's share to the yields with sign 1 and takes it out with -1. The share is worked
// out from the device rows as they stand, so it must be taken out before those rows change and
// added after.
void db_file_yields(db_backend& db, std::int64_t file_id, const std::optional<std::string>& station, int sign)
{
    // Applies the sign to each count: 10 devices with sign -1 give -10. A NULL counts as 0.
    auto n = [sign](const std::optional<std::string>& v) { return std::int64_t{sign * (v ? std::stoll(*v) : 0)}; };
    for (const db_row& r : db.query("SELECT " + db_hour_of(db, "first_imported_at") + ", COUNT(*), "
                                    "SUM(CASE WHEN tests > 1 THEN 1 ELSE 0 END), "
                                    "SUM(CASE WHEN first_verdict = 'OK' THEN 1 ELSE 0 END), "
                                    "SUM(CASE WHEN last_verdict = 'OK' THEN 1 ELSE 0 END), SUM(1 - first_live) "
                                    "FROM device WHERE file_id = ? GROUP BY " + db_hour_of(db, "first_imported_at"),
                                    {db_value::of(file_id)}))
        db_add_yield(db, station, r[0], {n(r[1]), n(r[2]), n(r[3]), n(r[4]), n(r[5])});
}

// Adds failed to the item's total and, where the hour is known, to its row for that hour. failed
// may be negative, when db_file_failures takes a file's share out; a row that comes down to 0
// stays in the table.
void db_add_failures(db_backend& db, const std::string& station, const std::optional<std::string>& hour,
                     const db_item_text& item, std::int64_t failed)
{
    std::vector<db_value> p = {db_value::of(station), db_value::of(std::int64_t{item.testnum}),
                               db_value::of(item.description), db_value::of(item.unit), db_value::of(failed)};
    // Here the primary key has no NULL in it, so one statement can insert or add, which
    // db_add_yield cannot do.
    db.query("INSERT INTO item_failure (station, testnum, description, unit, failed_tests) VALUES (?, ?, ?, ?, ?) "
             "ON CONFLICT (station, testnum, description, unit) "
             "DO UPDATE SET failed_tests = item_failure.failed_tests + excluded.failed_tests",
             p);
    // item_failure_hour takes no NULL hour, so failures of unknown import time count in the total
    // only.
    if (!hour)
        return;
    // The hour goes in front to match the column order of the second insert; the other five values
    // keep theirs.
    p.insert(p.begin(), db_value::of(*hour));
    db.query("INSERT INTO item_failure_hour (hour, station, testnum, description, unit, failed_tests) "
             "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (hour, station, testnum, description, unit) "
             "DO UPDATE SET failed_tests = item_failure_hour.failed_tests + excluded.failed_tests",
             p);
}

void db_file_failures(db_backend& db, std::int64_t file_id, const std::string& station, int sign, std::int64_t after)
{
    // Only records with a seq above after are counted, so an import can add just the lines it has
    // added. Grouping by hour gives one call per item and hour: 3 failures in one hour and 2 in
    // the next add 5 to item_failure, and 3 and 2 to the two rows of item_failure_hour. The
    // records must be stored when this runs, also with sign -1.
    for (const db_row& r : db.query("SELECT l.testnum, l.description, l.unit, " + db_hour_of(db, "r.imported_at") +
                                        ", COUNT(*) FROM measurement m "
                                        "JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq "
                                        "JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos "
                                        "WHERE m.file_id = ? AND m.seq > ? AND r.verdict = 'NG' AND m.ok = 0 "
                                        "GROUP BY l.testnum, l.description, l.unit, " + db_hour_of(db, "r.imported_at"),
                                    {db_value::of(file_id), db_value::of(after)}))
        db_add_failures(db, station, r[3], {std::stoi(*r[0]), r[1].value_or(""), r[2].value_or("")},
                        sign * std::stoll(*r[4]));
}

void db_rebuild_devices(db_backend& db, std::int64_t file_id)
{
    // Without this the new rows would clash with the old on (file_id, run, dnum). yield_hour is
    // not touched: the file's share there has to be taken out before and added again after, with
    // db_file_yields.
    db.query("DELETE FROM device WHERE file_id = ?", {db_value::of(file_id)});
    add_devices(db, file_id);
}

void db_rebuild_station_newest(db_backend& db, const std::string& station, bool with_sums)
{
    // add_latest only inserts, so the station's old rows have to go first, or those still among
    // the newest would break the primary key.
    db.query("DELETE FROM latest_record WHERE station = ?", {db_value::of(station)});
    add_latest(db, "f.station = ?", {db_value::of(station)});
    db_rebuild_chart_points(db, station, with_sums);
}

std::int64_t db_new_id(db_backend& db, const std::string& table)
{
    // The sequences exist for datafile and chart_item only, under these names, so on PostgreSQL
    // table must be one of the two. nextval is not undone by a rollback, so ids can have gaps. On
    // SQLite the id is one above the highest, 1 in an empty table, and a second call before the
    // row is inserted gives the same id again.
    std::string sql = db.is_postgres() ? "SELECT nextval('" + table + "_id')"
                                       : "SELECT COALESCE(MAX(id), 0) + 1 FROM " + table;
    return std::stoll(*db.query(sql).at(0)[0]);
}

bool db_schema_is_old(db_backend& db)
{
    int v = version_of(db);
    // A database without tables (0) is new, not old, and one made by a later version is not old
    // either; db_create_schema refuses the latter.
    return v > 0 && v < current_version;
}

// Reads the version, takes the schema's lock, reads it again and runs the steps that version still
// needs, then stores the new version, all in one transaction. Returns what was brought up to date,
// and an empty text for a database that was new or already current.
std::string db_create_schema(db_backend& db)
{
    // Done before begin_schema, because SQLite cannot change to or from WAL inside a transaction.
    if (!db.is_postgres()) {
        // Readers never hold off an import in WAL mode; the mode stays with the file.
        auto mode = db.query("PRAGMA journal_mode");
        if (mode.empty() || mode[0][0].value_or("") != "wal")
            db.exec("PRAGMA journal_mode = WAL");
    }
    // A first look without the lock, so that an importer of a current database neither waits for
    // others nor holds them up.
    int found = version_of(db);
    if (found > current_version)
        throw db_error("made by a later m2-report (schema version " + std::to_string(found) + ", this one knows " +
                       std::to_string(current_version) + ")");
    if (found == current_version)
        return {};
    db.begin_schema();
    try {
        std::string notice;
        // Read again under the lock: another importer may have brought the schema up to date while
        // this one waited. from is then current_version, none of the steps below applies, and the
        // COMMIT only gives the lock back.
        int from = version_of(db);
        if (from == 1) {
            // Before rekey_records, whose copy reads the columns added here.
            std::string added = lacks_columns(db) ? add_columns(db) : "";
            rekey_records(db);
            notice = "made by an earlier m2-report, brought up to date (" +
                     (added.empty() ? std::string() : "added " + added + "; ") +
                     "records keyed by their line, devices counted per run, the views' figures kept at import)";
            if (!added.empty())
                notice += "; a file imported before gets its station when its station imports it again";
        }
        if (from == 2 || from == 3) {
            drop_views(db);
            notice = std::string("made by an earlier m2-report, brought up to date (run-rule alarms ") +
                     (from == 2 ? "against robust limits, " : "") + "from each item's newest points kept at import)";
        } else if (from == 4) {
            drop_views(db);
            notice = "made by an earlier m2-report, brought up to date (the run-rule alarm view made anew)";
        }
        if (from == 5)
            notice = "made by an earlier m2-report, brought up to date (each file known by its device and inode "
                     "too; each station's imports on their own; the alarms worked out at import)";
        else if (from == 6)
            notice = "made by an earlier m2-report, brought up to date (the alarms worked out at import)";
        else if (from == 7)
            notice = "made by an earlier m2-report, brought up to date (each item's capability sums kept at import)";
        else if (from == 8)
            notice = "made by an earlier m2-report, brought up to date (the failures per hour kept at import)";
        // Versions 4 to 7 have chart_item without the sums. Before 4 there was no such table, and
        // tables_sql makes it with them. The zeros given here are replaced by
        // db_rebuild_capability further down.
        if (from >= 4 && from < 8)
            for (const char* c : {"n", "mean", "m2", "mr_sum", "mr_n"})
                if (!has_column(db, "chart_item", c))
                    db.exec(std::string("ALTER TABLE chart_item ADD COLUMN ") + c + " DOUBLE PRECISION NOT NULL DEFAULT 0");
        // Each older version loses its views here, even where a step above has dropped them
        // already, because all are made anew at the end. Records already stored keep a NULL
        // first_test, which is taken as 1.
        if (from >= 1 && from < current_version) {
            drop_views(db);
            if (!has_column(db, "record", "first_test"))
                db.exec("ALTER TABLE record ADD COLUMN first_test INTEGER");
        }
        // The column's name is the text up to the first blank: "emptied" out of "emptied INTEGER
        // NOT NULL DEFAULT 0".
        if (from >= 1 && from < 6)
            for (const char* c : {"dev BIGINT", "ino BIGINT", "emptied INTEGER NOT NULL DEFAULT 0"})
                if (!has_column(db, "datafile", std::string(c).substr(0, std::string(c).find(' ')).c_str()))
                    db.exec(std::string("ALTER TABLE datafile ADD COLUMN ") + c);
        // True for a new database (0) as well, which skips all the steps above and starts here.
        if (from < current_version) {
            // After the ALTERs and rekey_records: the index on datafile needs its station column,
            // and the old device table must be gone, or IF NOT EXISTS would leave it in its old
            // form.
            db.exec(tables_sql);
            db.exec(record_index_sql);
            // Room on each page for a slot's new version beside the old one,
            // so that PostgreSQL updates the ring in place (HOT) instead of
            // leaving a dead row and index entry for vacuum with each point.
            if (db.is_postgres()) {
                // Set before the points are rebuilt below, as it only shapes pages filled from
                // then on.
                db.exec("ALTER TABLE item_point SET (fillfactor = 40)");
                for (const char* t : {"datafile", "chart_item"}) {
                    db.exec(std::string("CREATE SEQUENCE IF NOT EXISTS ") + t + "_id");
                    // With false as its last argument, setval makes the next nextval return this
                    // very number: 42 when the highest id is 41, and 1 for an empty table.
                    db.exec(std::string("SELECT setval('") + t + "_id', (SELECT COALESCE(MAX(id), 0) + 1 FROM " + t +
                            "), false)");
                }
                // The importer role of line_roles.sql, if made already, may
                // draw from them; tables the owner adds it gets by default.
                db.exec("DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'm2_import') THEN "
                        "GRANT USAGE ON SEQUENCE datafile_id, chart_item_id TO m2_import; END IF; END $$");
            }
            // Each version gets only what it lacks: version 1 has no figures at all, 2 and 3 have
            // no points per item, and 4 to 6 have the points but not the alarms worked out from
            // them. A new database takes the second branch, with no records to read.
            if (from == 1)
                db_rebuild_figures(db);
            else if (from <= 3)
                db_rebuild_chart_points(db);
            else if (from < 7)
                db_rebuild_alarms(db);
            // Fills the columns added above for these same versions; the two conditions have to
            // stay alike.
            if (from >= 4 && from < 8)
                db_rebuild_capability(db);
            // Version 1 had these rebuilt within db_rebuild_figures, and a new database has no
            // failures to count.
            if (from >= 2)
                rebuild_failure_hours(db);
            // After all tables and columns are in place, since the views name them.
            db.exec(line_views_sql);
            // Leaves a single row. The version is stored in the same transaction as the steps, so
            // after a failure the old number still stands and the next start does the whole
            // upgrade again.
            db.exec("DELETE FROM schema_version");
            db.query("INSERT INTO schema_version (version) VALUES (?)", {db_value::of(std::int64_t{current_version})});
        }
        db.exec("COMMIT");
        return notice;
    } catch (...) {
        // ROLLBACK can fail itself when the connection is lost; its error is held back here so
        // that the caller gets the one that stopped the upgrade.
        try {
            db.exec("ROLLBACK");
        } catch (const db_error&) {
            // The connection is gone; the transaction went with it.
        }
        throw;
    }
}
