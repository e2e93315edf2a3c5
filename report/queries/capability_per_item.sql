-- Process capability per item and pair of limits: mean, standard deviation,
-- sigma within, Cp and Cpk against sigma within, Pp and Ppk against the
-- standard deviation. Sigma within = mean moving range / 1.128, the moving
-- range taken between consecutive records under one header. From the sums
-- the import keeps per station and item (chart_item: the finite values'
-- count, mean and sum of squared deviations, the moving ranges' sum and
-- count), joined over the stations, so that it reads a row per station and
-- item however many records the line holds.
WITH c AS (
    SELECT testnum, description, unit, los, his, n, mean, m2, mr_sum, mr_n
    FROM chart_item
    WHERE n > 0 AND los IS NOT NULL AND his IS NOT NULL),
t AS (
    SELECT testnum, description, unit, los, his, SUM(n) AS n, SUM(n * mean) / SUM(n) AS mean,
           SUM(mr_sum) AS mr_sum, SUM(mr_n) AS mr_n
    FROM c
    GROUP BY testnum, description, unit, los, his),
s AS (
    SELECT t.testnum, t.description, t.unit, t.los, t.his, CAST(t.n AS BIGINT) AS n, t.mean,
           CASE WHEN t.mr_n > 0 THEN t.mr_sum / t.mr_n / 1.128 END AS sw,
           SQRT(SUM(c.m2 + c.n * (c.mean - t.mean) * (c.mean - t.mean)) / (t.n - 1)) AS sd
    FROM t
    JOIN c ON c.testnum = t.testnum AND c.description = t.description AND c.unit = t.unit
          AND c.los = t.los AND c.his = t.his
    WHERE t.n > 1
    GROUP BY t.testnum, t.description, t.unit, t.los, t.his, t.n, t.mean, t.mr_sum, t.mr_n)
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
