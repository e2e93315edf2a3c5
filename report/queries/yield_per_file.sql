-- Yield per data file: devices, retested devices, first-pass and final yield in %.
SELECT f.id, f.path,
       COUNT(*) AS devices,
       SUM(CASE WHEN d.tests > 1 THEN 1 ELSE 0 END) AS retested,
       ROUND(100.0 * SUM(CASE WHEN d.first_verdict = 'OK' THEN 1 ELSE 0 END) / COUNT(*), 1) AS first_pass_yield,
       ROUND(100.0 * SUM(CASE WHEN d.last_verdict = 'OK' THEN 1 ELSE 0 END) / COUNT(*), 1) AS final_yield
FROM device d
JOIN datafile f ON f.id = d.file_id
GROUP BY f.id, f.path
ORDER BY f.id;
