-- The line's views. A device's hour is that of its first record's import;
-- a record imported after the fact (live = 0) carries the import's time.
DROP VIEW IF EXISTS line_yield_per_hour;
DROP VIEW IF EXISTS line_device;
CREATE VIEW line_device AS
SELECT f.station, d.file_id, d.dnum, d.tests, d.first_verdict, d.last_verdict,
       (SELECT r.imported_at FROM record r WHERE r.file_id = d.file_id AND r.dnum = d.dnum
        ORDER BY r.seq LIMIT 1) AS first_imported_at,
       (SELECT r.live FROM record r WHERE r.file_id = d.file_id AND r.dnum = d.dnum
        ORDER BY r.seq LIMIT 1) AS first_live
FROM device d
JOIN datafile f ON f.id = d.file_id;

-- Yield per station and hour: devices, retested, first-pass and final yield in %.
CREATE VIEW line_yield_per_hour AS
SELECT station, date_trunc('hour', first_imported_at) AS hour,
       COUNT(*) AS devices,
       SUM(CASE WHEN tests > 1 THEN 1 ELSE 0 END) AS retested,
       SUM(CASE WHEN first_verdict = 'OK' THEN 1 ELSE 0 END) AS first_pass_ok,
       SUM(CASE WHEN last_verdict = 'OK' THEN 1 ELSE 0 END) AS final_ok,
       ROUND(100.0 * SUM(CASE WHEN first_verdict = 'OK' THEN 1 ELSE 0 END) / COUNT(*), 1) AS first_pass_yield,
       ROUND(100.0 * SUM(CASE WHEN last_verdict = 'OK' THEN 1 ELSE 0 END) / COUNT(*), 1) AS final_yield,
       SUM(1 - first_live) AS imported_late
FROM line_device
GROUP BY station, date_trunc('hour', first_imported_at);

-- Failures per station and item: tests written NG in which the item lies outside its limits.
DROP VIEW IF EXISTS line_failures_per_item;
CREATE VIEW line_failures_per_item AS
SELECT f.station, l.testnum AS item, l.description, l.unit, COUNT(*) AS failed_tests
FROM measurement m
JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq
JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos
JOIN datafile f ON f.id = r.file_id
WHERE r.verdict = 'NG' AND m.ok = 0
GROUP BY f.station, l.testnum, l.description, l.unit;

-- Every record with its rank per station, 1 the newest: WHERE newest <= 20 gives the latest 20.
DROP VIEW IF EXISTS line_latest_records;
CREATE VIEW line_latest_records AS
SELECT f.station, f.path, r.line, r.dnum, r.verdict, r.recomputed, r.imported_at, r.live,
       ROW_NUMBER() OVER (PARTITION BY f.station ORDER BY r.imported_at DESC, r.file_id DESC, r.seq DESC) AS newest
FROM record r
JOIN datafile f ON f.id = r.file_id;
