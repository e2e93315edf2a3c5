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

-- Each station's newest 500 records, ranked, 1 the newest. Records of no
-- known import time (from an earlier m2-report) rank last.
CREATE VIEW line_latest_records AS
SELECT f.station, f.path, r.line, r.dnum, r.verdict, r.recomputed, r.imported_at, r.live,
       ROW_NUMBER() OVER (PARTITION BY l.station ORDER BY l.imported_at DESC NULLS LAST, l.file_id DESC, l.seq DESC) AS newest
FROM latest_record l
JOIN record r ON r.file_id = l.file_id AND r.seq = l.seq
JOIN datafile f ON f.id = l.file_id;

-- Run-rule alarms per station and item (a pair of limits each): the points
-- that break a rule of the individuals chart, as the summary finds them over
-- the station's files in file order: centre the mean, s within the mean
-- moving range (consecutive records under one header) / 1.128; beyond 3 s;
-- 9 in a row on one side of the centre; 6 in a row each above (or each
-- below) the one before; 2 of 3 in a row beyond 2 s on one side, this one
-- among them. newest ranks the point among all of the item's points at the
-- station, 1 the newest: WHERE newest <= 25 gives the alarms of the latest 25.
CREATE VIEW line_run_rule_alarms AS
WITH v AS (
    SELECT f.station, l.testnum, l.description, l.unit, l.los, l.his, f.path, r.file_id, r.seq, m.pos,
           r.line, r.dnum, r.imported_at, m.value,
           ABS(m.value - LAG(m.value) OVER (PARTITION BY m.file_id, r.run_seq, m.pos ORDER BY m.seq)) AS mr
    FROM measurement m
    JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq
    JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos
    JOIN datafile f ON f.id = r.file_id
    WHERE m.value BETWEEN -1e300 AND 1e300),
c AS (
    SELECT v.*, AVG(value) OVER item AS centre, AVG(mr) OVER item / 1.128 AS sigma, LAG(value) OVER pts AS prev
    FROM v
    WINDOW item AS (PARTITION BY station, testnum, description, unit, los, his),
           pts AS (PARTITION BY station, testnum, description, unit, los, his ORDER BY file_id, seq, pos)),
d AS (
    SELECT c.*,
           CASE WHEN value > centre THEN 1 WHEN value < centre THEN -1 ELSE 0 END AS side,
           CASE WHEN value > prev THEN 1 WHEN value < prev THEN -1 ELSE 0 END AS dir,
           CASE WHEN value - centre > 2 * sigma THEN 1 WHEN value - centre < -2 * sigma THEN -1 ELSE 0 END AS beyond
    FROM c
    WHERE sigma > 0),
e AS (
    SELECT d.*,
           CASE WHEN ABS(value - centre) > 3 * sigma THEN 1 ELSE 0 END AS beyond_3s,
           CASE WHEN SUM(CASE WHEN side = 1 THEN 1 ELSE 0 END) OVER nine = 9
                  OR SUM(CASE WHEN side = -1 THEN 1 ELSE 0 END) OVER nine = 9 THEN 1 ELSE 0 END AS nine_one_side,
           CASE WHEN SUM(CASE WHEN dir = 1 THEN 1 ELSE 0 END) OVER five = 5
                  OR SUM(CASE WHEN dir = -1 THEN 1 ELSE 0 END) OVER five = 5 THEN 1 ELSE 0 END AS six_trend,
           CASE WHEN beyond <> 0 AND (LAG(beyond, 1) OVER pts = beyond OR LAG(beyond, 2) OVER pts = beyond)
                THEN 1 ELSE 0 END AS two_of_three,
           ROW_NUMBER() OVER (PARTITION BY station, testnum, description, unit, los, his
                              ORDER BY file_id DESC, seq DESC, pos DESC) AS newest
    FROM d
    WINDOW pts AS (PARTITION BY station, testnum, description, unit, los, his ORDER BY file_id, seq, pos),
           nine AS (PARTITION BY station, testnum, description, unit, los, his ORDER BY file_id, seq, pos
                    ROWS BETWEEN 8 PRECEDING AND CURRENT ROW),
           five AS (PARTITION BY station, testnum, description, unit, los, his ORDER BY file_id, seq, pos
                    ROWS BETWEEN 4 PRECEDING AND CURRENT ROW))
SELECT station, testnum AS item, description, unit, los AS low, his AS high, path, line, dnum, value,
       imported_at, centre, sigma AS s_within, beyond_3s, nine_one_side, six_trend, two_of_three, newest
FROM e
WHERE beyond_3s + nine_one_side + six_trend + two_of_three > 0;
