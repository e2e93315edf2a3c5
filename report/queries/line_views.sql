-- The line's views, made with the tables. They read figures that the import
-- keeps up to date as the records arrive, so that none walks the history.
-- A device is one of a run of the station, counted as the summary counts it;
-- its hour is that of its first record's import, and a record imported after
-- the fact (live = 0) carries the import's time.
CREATE VIEW line_device AS
SELECT f.station, d.file_id, d.run, d.dnum, d.tests, d.first_verdict, d.last_verdict,
       d.first_imported_at, d.first_live
FROM device d
JOIN datafile f ON f.id = d.file_id;

-- Yield per station and hour: devices, retested, first-pass and final yield in %.
CREATE VIEW line_yield_per_hour AS
SELECT station, hour, devices, retested, first_pass_ok, final_ok,
       ROUND(100.0 * first_pass_ok / devices, 1) AS first_pass_yield,
       ROUND(100.0 * final_ok / devices, 1) AS final_yield,
       imported_late
FROM yield_hour
WHERE devices > 0;

-- Failures per station and item: tests written NG in which the item lies outside its limits.
CREATE VIEW line_failures_per_item AS
SELECT station, testnum AS item, description, unit, failed_tests
FROM item_failure
WHERE failed_tests > 0;

-- The same per hour of the records' import (UTC), for the failures of a
-- window: SUM(failed_tests) over the hours in it. Records of no known import
-- time (from an earlier m2-report) are in no hour.
CREATE VIEW line_failures_per_hour AS
SELECT station, hour, testnum AS item, description, unit, failed_tests
FROM item_failure_hour
WHERE failed_tests > 0;

-- Each station's newest 500 records, ranked, 1 the newest. Records of no
-- known import time (from an earlier m2-report) rank last. The ranking is
-- of the kept rows alone, and station is its partition, so that a query's
-- station and newest reach it: the records of the rows asked for are read,
-- not those of every station's 500.
CREATE VIEW line_latest_records AS
SELECT l.station, f.path, r.line, r.dnum, r.verdict, r.recomputed, r.imported_at, r.live, l.newest
FROM (SELECT station, file_id, seq,
             ROW_NUMBER() OVER (PARTITION BY station ORDER BY imported_at DESC NULLS LAST, file_id DESC, seq DESC) AS newest
      FROM latest_record) l
JOIN record r ON r.file_id = l.file_id AND r.seq = l.seq
JOIN datafile f ON f.id = l.file_id;

-- Run-rule alarms per station and item (a pair of limits each) among the
-- item's newest 500 points: the points that break a rule of the individuals
-- chart, as the summary finds them, against limits that a few wild readings
-- cannot move, both worked out by the import with the summary's own code
-- (item_alarm) over the item's newest 508 points at the station (item_point:
-- 8 more for the rules to look back on), so that the view reads a few rows
-- per alarm however long the station's history. The limits are the
-- summary's robust ones (m2-report(1), HOW IT READS AND JUDGES); every rule
-- is checked: beyond 3 s; 9 in a row on one side of the centre; 6 in a row
-- each above (or each below) the one before; 2 of 3 in a row beyond 2 s on
-- one side, this one among them. newest ranks the point among all of the
-- item's points at the station, 1 the newest: WHERE newest <= 25 gives the
-- alarms of the latest 25.
CREATE VIEW line_run_rule_alarms AS
SELECT i.station, i.testnum AS item, i.description, i.unit, i.los AS low, i.his AS high, f.path, r.line, r.dnum,
       a.value, r.imported_at, a.centre, a.s_within, a.beyond_3s, a.nine_one_side, a.six_trend,
       a.two_of_three, a.newest
FROM item_alarm a
JOIN chart_item i ON i.id = a.item_id
JOIN record r ON r.file_id = a.file_id AND r.seq = a.seq
JOIN datafile f ON f.id = a.file_id;
