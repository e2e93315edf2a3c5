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

-- Run-rule alarms per station and item (a pair of limits each) among the
-- item's newest 500 points: the points that break a rule of the individuals
-- chart, as the summary finds them in file order, against limits that a few
-- wild readings cannot move, estimated from the item's newest 508 points
-- (item_point, kept by the import: 8 more for the rules to look back on),
-- so that the view reads a few hundred points per item however long the
-- station's history. The moving ranges join consecutive finite values
-- under one header. A first pass takes the median value as centre and the
-- median moving range / 0.954 as sigma (the mean range / 1.128 where the
-- median is 0) and sets aside the points beyond its 3 sigma; the centre is
-- then the mean of the points kept and s within the median of the ranges
-- between points kept / 0.954, unless half the points or more were set
-- aside or those kept show no spread, where every point counts. The rules:
-- beyond 3 s; 9 in a row on one side of the centre; 6 in a row each above
-- (or each below) the one before; 2 of 3 in a row beyond 2 s on one side,
-- this one among them. newest ranks the point among all of the item's
-- points at the station, 1 the newest: WHERE newest <= 25 gives the alarms
-- of the latest 25.
CREATE VIEW line_run_rule_alarms AS
WITH v AS (
    SELECT c.station, c.testnum, c.description, c.unit, c.los, c.his, f.path, p.file_id, p.seq, p.pos,
           r.line, r.dnum, r.imported_at, p.value,
           LAG(p.value) OVER (PARTITION BY p.item_id, p.file_id, p.run_seq, p.pos ORDER BY p.seq) AS seg_prev
    FROM item_point p
    JOIN chart_item c ON c.id = p.item_id
    JOIN record r ON r.file_id = p.file_id AND r.seq = p.seq
    JOIN datafile f ON f.id = p.file_id),
-- Ranks for the medians: of the values, and of the ranges (none last).
w AS (
    SELECT v.*, ABS(value - seg_prev) AS mr,
           ROW_NUMBER() OVER (PARTITION BY station, testnum, description, unit, los, his ORDER BY value) AS vrank,
           ROW_NUMBER() OVER (PARTITION BY station, testnum, description, unit, los, his
                              ORDER BY CASE WHEN seg_prev IS NULL THEN 1 ELSE 0 END, ABS(value - seg_prev)) AS rrank,
           COUNT(*) OVER (PARTITION BY station, testnum, description, unit, los, his) AS n,
           COUNT(seg_prev) OVER (PARTITION BY station, testnum, description, unit, los, his) AS nr
    FROM v),
-- The first pass: median value, median and mean range.
p1 AS (
    SELECT w.*,
           AVG(CASE WHEN vrank IN ((n + 1) / 2, n / 2 + 1) THEN value END) OVER item AS med,
           AVG(CASE WHEN rrank IN ((nr + 1) / 2, nr / 2 + 1) AND rrank <= nr THEN mr END) OVER item AS mr_med,
           AVG(mr) OVER item AS mr_mean
    FROM w
    WINDOW item AS (PARTITION BY station, testnum, description, unit, los, his)),
p2 AS (
    SELECT p1.*, CASE WHEN mr_med > 0 THEN mr_med / 0.954 ELSE mr_mean / 1.128 END AS sigma0
    FROM p1),
-- The points kept, and the ranges between two of them.
k AS (
    SELECT p2.*, CASE WHEN value BETWEEN med - 3 * sigma0 AND med + 3 * sigma0 THEN 1 ELSE 0 END AS kept,
           CASE WHEN value BETWEEN med - 3 * sigma0 AND med + 3 * sigma0
                 AND seg_prev BETWEEN med - 3 * sigma0 AND med + 3 * sigma0 THEN mr END AS kmr
    FROM p2
    WHERE sigma0 > 0),
kr AS (
    SELECT k.*,
           ROW_NUMBER() OVER (PARTITION BY station, testnum, description, unit, los, his
                              ORDER BY CASE WHEN kmr IS NULL THEN 1 ELSE 0 END, kmr) AS krank,
           COUNT(kmr) OVER (PARTITION BY station, testnum, description, unit, los, his) AS nk
    FROM k),
f1 AS (
    SELECT kr.*,
           SUM(kept) OVER item AS kept_n,
           AVG(CASE WHEN kept = 1 THEN value END) OVER item AS centre_kept,
           AVG(value) OVER item AS centre_all,
           AVG(CASE WHEN krank IN ((nk + 1) / 2, nk / 2 + 1) AND krank <= nk THEN kmr END) OVER item AS kmr_med,
           AVG(kmr) OVER item AS kmr_mean
    FROM kr
    WINDOW item AS (PARTITION BY station, testnum, description, unit, los, his)),
f2 AS (
    SELECT f1.*, CASE WHEN kmr_med > 0 THEN kmr_med / 0.954 ELSE kmr_mean / 1.128 END AS sigma_kept
    FROM f1),
-- The final limits, and each point's predecessor for the trend.
c AS (
    SELECT f2.*,
           CASE WHEN 2 * kept_n >= n AND sigma_kept > 0 THEN centre_kept ELSE centre_all END AS centre,
           CASE WHEN 2 * kept_n >= n AND sigma_kept > 0 THEN sigma_kept ELSE sigma0 END AS sigma,
           LAG(value) OVER (PARTITION BY station, testnum, description, unit, los, his
                            ORDER BY file_id, seq, pos) AS prev
    FROM f2),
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
WHERE newest <= 500 AND beyond_3s + nine_one_side + six_trend + two_of_three > 0;
