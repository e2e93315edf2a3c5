-- Failures per item: tests written NG in which the item lies outside its limits.
SELECT l.testnum AS item, l.description, l.unit,
       COUNT(*) AS failed_tests
FROM measurement m
JOIN record r ON r.file_id = m.file_id AND r.seq = m.seq
JOIN run_limit l ON l.file_id = r.file_id AND l.run_seq = r.run_seq AND l.pos = m.pos
WHERE r.verdict = 'NG' AND m.ok = 0
GROUP BY l.testnum, l.description, l.unit
ORDER BY failed_tests DESC, item;
