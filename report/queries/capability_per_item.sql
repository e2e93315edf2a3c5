-- Process capability per item and pair of limits: mean, standard deviation,
-- sigma within, Cp and Cpk against sigma within, Pp and Ppk against the
-- standard deviation. Sigma within = mean moving range / 1.128, the moving
-- range taken between consecutive records under one header.
WITH v AS (
    SELECT l.testnum, l.description, l.unit, l.los, l.his, m.value,
           ABS(m.value - LAG(m.value) OVER (PARTITION BY m.file_id, r.run_seq, m.pos ORDER BY m.seq)) AS mr
    FROM measurement m
    JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq
    JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos
    WHERE m.value BETWEEN -1e300 AND 1e300),
g AS (
    SELECT testnum, description, unit, los, his, COUNT(*) AS n, AVG(value) AS mean, AVG(mr) / 1.128 AS sw
    FROM v
    GROUP BY testnum, description, unit, los, his),
s AS (
    SELECT g.testnum, g.description, g.unit, g.los, g.his, g.n, g.mean, g.sw,
           SQRT(SUM((v.value - g.mean) * (v.value - g.mean)) / (g.n - 1)) AS sd
    FROM g
    JOIN v ON v.testnum = g.testnum AND v.description = g.description AND v.unit = g.unit
          AND v.los = g.los AND v.his = g.his
    WHERE g.n > 1
    GROUP BY g.testnum, g.description, g.unit, g.los, g.his, g.n, g.mean, g.sw)
SELECT testnum AS item, description, unit, n,
       ROUND(CAST(los AS NUMERIC), 3) AS low,
       ROUND(CAST(his AS NUMERIC), 3) AS high,
       ROUND(CAST(mean AS NUMERIC), 3) AS mean,
       ROUND(CAST(sd AS NUMERIC), 4) AS stdev,
       ROUND(CAST(sw AS NUMERIC), 4) AS s_within,
       CASE WHEN sw > 0 THEN ROUND(CAST((his - los) / (6 * sw) AS NUMERIC), 2) END AS cp,
       CASE WHEN sw > 0 THEN ROUND(CAST(CASE WHEN his - mean < mean - los THEN his - mean ELSE mean - los END / (3 * sw) AS NUMERIC), 2) END AS cpk,
       ROUND(CAST((his - los) / (6 * sd) AS NUMERIC), 2) AS pp,
       ROUND(CAST(CASE WHEN his - mean < mean - los THEN his - mean ELSE mean - los END / (3 * sd) AS NUMERIC), 2) AS ppk
FROM s
WHERE sd > 0
ORDER BY item, low, high;
