#!/usr/bin/env python3
"""m2-report's JSON, CSV and text on the awkward cases: every field in every
case (nothing read, an item without spread), a limit of inf or -inf told from
an undefined one with one-sided capability beside it, capability from two
values marked, wild readings listed and counted, the CSV's text cells
in UTF-8 with formulas neutralised; capability that wild readings cannot
move, the default run rules' false alarms, readings too coarse for their
limits, a limit that is no number and the files' order.
   outputs.py M2_REPORT OUTDIR"""
import csv
import json
import math
import os
import random
import shutil
import subprocess
import sys

report, out = os.path.abspath(sys.argv[1]), sys.argv[2]
shutil.rmtree(out, ignore_errors=True)
os.makedirs(out)

FILE_KEYS = {"path", "read", "headers", "records", "runs", "run_starts", "devices", "retested", "first_ok",
             "final_ok", "first_pass_yield_percent", "final_yield_percent", "false_fails",
             "verdicts_contradicted", "verdicts_open", "contradicted", "open", "lines_skipped", "cut_short",
             "further_headers", "items", "pareto"}
TOTAL_KEYS = FILE_KEYS - {"path", "read", "headers", "run_starts", "open"} | {"files"}
ITEM_KEYS = {"number", "description", "unit", "low", "high", "values", "finite_values", "outside", "mean",
             "stdev", "s_within", "min", "max", "cp", "cpk", "pp", "ppk", "one_sided", "few_values", "wild",
             "failed_tests", "devices_failed", "devices_failed_at_last_test", "false_fails", "cpk_low", "cpk_high",
             "all_values"}
ALL_VALUES_KEYS = {"mean", "stdev", "s_within", "cp", "cpk", "pp", "ppk"}
CONTROL_KEYS = {"number", "description", "unit", "low", "high", "limits", "wild_points", "flagged", "rules",
                "signals"}
LIMITS_KEYS = {"centre", "s_within", "lcl", "ucl", "mr_centre", "mr_ucl", "first_pass_lcl", "first_pass_ucl",
               "set_aside", "wild", "resolution", "too_coarse"}
RULE_KEYS = {"beyond_3s", "nine_one_side", "six_trend", "two_of_three"}

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def keys(obj, want, what):
    missing = want - set(obj)
    check(not missing, f"{what} lacks {sorted(missing)}")


def document(doc, what):
    """Every object of the document has every field the manual lists."""
    for f in doc["files"]:
        keys(f, FILE_KEYS, f"{what}: file {f.get('path')}")
        for it in f.get("items", []):
            keys(it, ITEM_KEYS, f"{what}: item of {f.get('path')}")
            keys(it.get("all_values", {}), ALL_VALUES_KEYS, f"{what}: all values of an item of {f.get('path')}")
    check(isinstance(doc.get("run_rules"), list), f"{what}: no run_rules")
    keys(doc["total"], TOTAL_KEYS, f"{what}: total")
    for c in doc["control"]:
        keys(c, CONTROL_KEYS, f"{what}: control row {c.get('number')}")
        keys(c.get("rules", {}), RULE_KEYS, f"{what}: control row {c.get('number')} rules")
        if c.get("limits") is not None:
            keys(c["limits"], LIMITS_KEYS, f"{what}: control row {c.get('number')} limits")


def run(*args):
    return subprocess.run([report, *args], cwd=out, capture_output=True)


def station_file(path, items, rows):
    """A data file as the station writes it: items (number, desc, unit, high, low), rows of values."""
    s = "Test Item : M2 \r\nTest Mode : PROD \r\nData file : data\\X.dat \r\n\r\n"
    for n, d, u, h, l in items:
        s += " %2d  %25s  %4s  %7.3f  %7.3f \r\n" % (n, d, u, h, l)
    s += "\r\n"
    for i, row in enumerate(rows):
        s += "\r\n d=%6d " % (i % 60000 + 1) + "".join(" %7.3f " % v for v in row) + "    OK"
    with open(os.path.join(out, path), "wb") as f:
        f.write(s.encode("latin-1"))


# Nothing could be read: the total still has every figure.
r = run("--json", "missing.dat")
check(r.returncode == 1, f"a missing file gave status {r.returncode}, not 1")
doc = json.loads(r.stdout)
document(doc, "nothing read")
check(doc["total"].get("files") == 0 and doc["total"].get("records") == 0, f"total: {doc['total']}")
check(doc["total"].get("not_read_reason") == "no file could be read", f"total: {doc['total']}")

# Infinite limits, two values, an item without spread, text for a spreadsheet.
inf = float("inf")
items = [(1, "Supply Voltage", " V ", 24.8, 24.6), (2, "=SUM(A1)", "mA", 4.5, 3.0),
         (3, "DC Voltage \xc4", " V ", inf, 6.0), (4, "-5V rail", " V ", 3.3, -inf),
         (5, "Osc Frequency", "MHZ", 450.0, 430.0), (6, "@Signal", "mV", 50.0, 20.0)]
two = [[24.7, 3.8, 8.2, 2.75, 440, 31], [24.71, 3.9, 8.3, 2.72, 440, 31]]
station_file("=two.dat", items, two)
r = run("--json", "--csv", "csv", "=two.dat")
check(r.returncode == 0, f"=two.dat gave status {r.returncode}: {r.stderr}")
doc = json.loads(r.stdout)
document(doc, "=two.dat")
it = doc["files"][0]["items"]
check(it[2]["high"] == "inf" and it[2]["low"] == 6, f"item 3's limits: {it[2]['low']} {it[2]['high']}")
check(it[3]["low"] == "-inf", f"item 4's low limit: {it[3]['low']}")
# Cpl = (mean - low) / 3 sigma within, Cpu = (high - mean) / 3 sigma within; no Cp, Pp.
# Sigma within: the median moving range / 0.954 (one range here); among all
# values, the mean moving range / 1.128.
for k, side in ((2, "low"), (3, "high")):
    x = [row[k] for row in two]
    mean, sw, sd = sum(x) / 2, abs(x[1] - x[0]) / 0.954, abs(x[1] - x[0]) / math.sqrt(2)
    gap = mean - items[k][4] if side == "low" else items[k][3] - mean
    check(it[k]["cp"] is None and it[k]["pp"] is None, f"item {k + 1}: Cp {it[k]['cp']}, Pp {it[k]['pp']}")
    check(it[k]["cpk"] is not None and abs(it[k]["cpk"] - gap / (3 * sw)) < 1e-3 * gap / (3 * sw),
          f"item {k + 1}: Cpk {it[k]['cpk']}, not {gap / (3 * sw)}")
    all_cpk = it[k]["all_values"]["cpk"]
    check(all_cpk is not None and abs(all_cpk - gap * 1.128 / (3 * abs(x[1] - x[0]))) < 1e-3 * all_cpk,
          f"item {k + 1}: Cpk of all values {all_cpk}")
    check(it[k]["ppk"] is not None and abs(it[k]["ppk"] - gap / (3 * sd)) < 1e-3 * gap / (3 * sd),
          f"item {k + 1}: Ppk {it[k]['ppk']}, not {gap / (3 * sd)}")
    check(it[k]["one_sided"] is True, f"item {k + 1} is not one-sided")
check(it[0]["one_sided"] is False and it[0]["cp"] is not None, f"item 1: {it[0]}")
check(all(i["few_values"] is True for i in it), "capability from two values is not marked few")
c5 = doc["control"][4]
check(c5["limits"] is None and c5["flagged"] == 0 and c5["signals"] == [] and c5["wild_points"] == [],
      f"item 5 without spread: {c5}")

rows = list(csv.reader(open(os.path.join(out, "csv/items.csv"), encoding="utf-8", newline="")))
by_item = {row[1]: row for row in rows[1:]}
check(by_item["2"][2] == "'=SUM(A1)", f"a formula in items.csv: {by_item['2'][2]}")
check(by_item["4"][2] == "'-5V rail", f"a leading minus in items.csv: {by_item['4'][2]}")
check(by_item["6"][2] == "'@Signal", f"a leading @ in items.csv: {by_item['6'][2]}")
check(by_item["3"][2] == "DC Voltage \ufffd", f"a stray byte in items.csv: {by_item['3'][2]!r}")
check(by_item["3"][5] == "inf" and by_item["4"][4] == "-inf", f"infinite limits in items.csv: {by_item['3']}")
check(by_item["1"][0] == "'=two.dat", f"a file name in items.csv: {by_item['1'][0]}")
records = list(csv.reader(open(os.path.join(out, "csv/records.csv"), encoding="utf-8", newline="")))
check(records[1][0] == "'=two.dat" and records[1][4] == "24.700", f"records.csv: {records[1]}")

text = run("=two.dat").stdout.decode("utf-8", "replace").splitlines()
row3 = [l for l in text if l.startswith("     3 DC Voltage") and "few values" in l]
check(row3 and "one-sided" in row3[0], f"item 3's capability row is not marked: {row3}")
check(any(l.startswith("     1 Supply Voltage") and l.split()[-2:] == ["few", "values"] for l in text),
      "item 1's capability row is not marked few values")
check(any("finite" in l and "values" in l and "outside" in l for l in text), "the text has no finite count")
check(any(l.startswith("     3 DC Voltage") and "inf" in l and "8.250" in l for l in text),
      "the control table shows no limits")

# Wild readings among good ones: counted beside Pp and Ppk, listed with their lines.
good = [[24.7 + 0.01 * ((i * 7) % 11 - 5), 3.85 + 0.01 * ((i * 3) % 7 - 3), 8.2 + 0.01 * (i % 5), 2.75,
         440.1, 31.4 + 0.1 * (i % 3)] for i in range(400)]
good[100][0], good[300][0] = 123457.0, 0.0
station_file("wild.dat", [(1, "Supply Voltage", " V ", 24.8, 24.6), (2, "Input Current", "mA", 4.5, 3.0),
                          (3, "DC Voltage", " V ", 11.0, 6.0), (4, "DC Voltage", " V ", 3.3, 2.3),
                          (5, "Osc Frequency", "MHZ", 450.0, 430.0), (6, "Signal", "mV", 50.0, 20.0)], good)
doc = json.loads(run("--json", "wild.dat").stdout)
document(doc, "wild.dat")
c1 = doc["control"][0]
check(c1["limits"]["wild"] == 2 and doc["files"][0]["items"][0]["wild"] == 2, f"wild count: {c1['limits']}")
check([(p["line"], p["value"]) for p in c1["wild_points"]] == [(113, 123457), (313, 0)],
      f"wild points: {c1['wild_points']}")
check(abs(c1["limits"]["centre"] - 24.7) < 0.01, f"the centre went to {c1['limits']['centre']}")
text = run("wild.dat").stdout.decode()
check("wild.dat:113: d=101 123457.000: wild" in text and "wild.dat:313: d=301 0.000: wild" in text,
      "the text does not list the wild points")

# Capability on the charts' footing: one overload and two dropouts among 2,000
# records leave Cpk and Ppk where the clean lot has them, and the items' s
# within is the chart's.
LOT = [(1, "Supply Voltage", " V ", 24.8, 24.6, 24.7, 0.025), (2, "Input Current", "mA", 4.5, 3.0, 3.9, 0.22),
       (3, "DC Voltage", " V ", 11.0, 6.0, 8.5, 0.6), (4, "DC Voltage", " V ", 3.3, 2.3, 2.8, 0.12),
       (5, "Osc Frequency", "MHZ", 450.0, 430.0, 440.0, 2.5), (6, "Signal", "mV", 50.0, 20.0, 34.0, 4.5)]
rng = random.Random(7)
clean = [[round(rng.gauss(m, s), 3) for *_, m, s in LOT] for _ in range(2000)]
planted = [row[:] for row in clean]
planted[700][4], planted[300][0], planted[1500][0] = 123457.0, 0.0, 0.0
station_file("clean.dat", [i[:5] for i in LOT], clean)
station_file("planted.dat", [i[:5] for i in LOT], planted)
a = json.loads(run("--json", "clean.dat").stdout)
r = run("--json", "planted.dat")
b = json.loads(r.stdout)
document(b, "planted.dat")
for k in range(6):
    ia, ib = a["files"][0]["items"][k], b["files"][0]["items"][k]
    for key in ("cpk", "ppk"):
        check(abs(ib[key] - ia[key]) <= 0.05 * abs(ia[key]), f"item {k + 1}: {key} {ib[key]} planted, {ia[key]} clean")
    sw_item, sw_chart = ib["s_within"], b["control"][k]["limits"]["s_within"]
    check(abs(sw_item - sw_chart) <= 0.05 * sw_chart, f"item {k + 1}: s within {sw_item} and {sw_chart}")
    check(ib["cpk_low"] < ib["cpk"] < ib["cpk_high"], f"item {k + 1}: Cpk interval {ib['cpk_low']} {ib['cpk_high']}")
i1, i5 = b["files"][0]["items"][0], b["files"][0]["items"][4]
check(i1["all_values"]["cpk"] < 0.5 * i1["cpk"] and i5["all_values"]["ppk"] < 0.5 * i5["ppk"],
      f"the all-values figures do not show the wild values: {i1['all_values']} {i5['all_values']}")
text = run("planted.dat").stdout.decode()
check("all finite values, wild ones too" in text and "Bissell" in text, "the text lacks the all-values figures")

# The default rules on a stable normal process: at most 0.5 % of the points.
stable = [[round(rng.gauss(m, s), 3) for *_, m, s in LOT] for _ in range(50000)]
station_file("stable.dat", [i[:5] for i in LOT], stable)
d = json.loads(run("--json", "stable.dat").stdout)
check(d["run_rules"] == ["beyond_3s"], f"default rules: {d['run_rules']}")
for c in d["control"]:
    check(c["flagged"] <= 0.005 * 50000, f"item {c['number']}: {c['flagged']} of 50000 points flagged")
d = json.loads(run("--json", "--rules", "all", "stable.dat").stdout)
check(sum(c["flagged"] for c in d["control"]) > 0.009 * 6 * 50000, "--rules all flags no more")
check(run("--rules", "beyond_3s,nonsense", "stable.dat").returncode == 2, "an unknown rule is not refused")

# Readings too coarse for their limits: 3.8 and 3.9 alone; no tie is beyond 3 s.
coarse = [[24.7, round(rng.gauss(3.82, 0.015), 1), 8.5, 2.8, 440.0 + (i % 7), 34.0 + (i % 5)] for i in range(2000)]
station_file("coarse.dat", [i[:5] for i in LOT], coarse)
d = json.loads(run("--json", "coarse.dat").stdout)
c2 = d["control"][1]
check(sorted(set(row[1] for row in coarse)) == [3.8, 3.9], "the coarse readings are not two levels")
check(c2["limits"]["too_coarse"] is True and abs(c2["limits"]["resolution"] - 0.1) < 1e-9 and c2["flagged"] == 0
      and c2["limits"]["wild"] == 0, f"coarse readings: {c2['limits']}, {c2['flagged']} flagged")
check("too coarse for these limits" in run("coarse.dat").stdout.decode(), "the text does not say the readings are coarse")

# A limit that is no number: the item stays one row, without that limit.
lines = open(os.path.join(out, "clean.dat"), encoding="latin-1", newline="").read().split("\r\n")
lines[6] = lines[6].replace(" 11.000 ", "    nan ")
open(os.path.join(out, "nan.dat"), "w", encoding="latin-1", newline="").write("\r\n".join(lines))
r = run("--json", "nan.dat", "clean.dat")
d = json.loads(r.stdout)
check(r.returncode == 1 and b"nan.dat:7: item 3's high limit is not a number; taken as none" in r.stderr,
      f"nan limit: status {r.returncode}, {r.stderr}")
check(len(d["total"]["items"]) == 7 and len(d["files"][1]["items"]) == 6, "the nan limit's item is not one row")
c3 = [c for c in d["control"] if c["number"] == 3 and c["high"] == "inf"]
check(len(c3) == 1 and c3[0]["limits"] is not None and d["files"][1]["items"][2]["cpk"] is not None,
      f"the item with a nan limit has no chart or capability: {c3}")

# Points in the natural order of the files' names.
station_file("LINE10.dat", [i[:5] for i in LOT], clean[:10])
station_file("LINE2.dat", [i[:5] for i in LOT], clean[10:30])
d = json.loads(run("--json", "LINE10.dat", "LINE2.dat").stdout)
check([f["path"] for f in d["files"]] == ["LINE2.dat", "LINE10.dat"], f"file order: {[f['path'] for f in d['files']]}")

for f in failures:
    print("FAIL:", f, file=sys.stderr)
if failures:
    sys.exit(1)
print("every output complete in every case")
