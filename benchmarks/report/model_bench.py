"""The identity model of a followed file at random, a long run: the model
test of report/db/tests/db_model_test.cpp over many sequences on SQLite and
on a PostgreSQL server of its own, printing per database the sequences,
steps, imports (and how many were stopped at a commit) and mismatches, and
the time taken; then the follower at random (report/follow/tests/
follow_random.py: kills and server restarts) over FOLLOW_SEQUENCES. Builds
an optimised copy of the test and of m2-report in build-bench/.
    benchmarks/report/model_bench.py [SEQUENCES [SEED [FOLLOW_SEQUENCES]]]
        [--db sqlite,postgres] [--jobs N]
--jobs splits the sequences into N runs of the test side by side (each from
its own first sequence, M2_MODEL_FROM, so the same sequences as one run) and
adds up their figures; --db names the databases (both unless given);
FOLLOW_SEQUENCES 0 leaves the follower out."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "report", "follow", "tests"))
from line_db import Cluster  # noqa: E402


FIGURES = re.compile(r"sequences (\d+), steps (\d+), imports (\d+) \((\d+) stopped at a commit\), mismatches (\d+)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sequences", nargs="?", type=int, default=10000)
    ap.add_argument("seed", nargs="?", default="1")
    ap.add_argument("follow_sequences", nargs="?", default="50")
    ap.add_argument("--db", default="sqlite,postgres")
    ap.add_argument("--jobs", type=int, default=1)
    a = ap.parse_args()
    sequences, seed, follow_sequences = a.sequences, a.seed, a.follow_sequences
    build = os.path.join(TOP, "build-bench")
    subprocess.run(["cmake", "-S", TOP, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DM2_BUILD_TESTS=ON",
                    "-DM2_BUILD_REPORT=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "report_db_model_tests", "m2-report", "-j6"], check=True,
                   stdout=subprocess.DEVNULL)
    binary = os.path.join(build, "report", "db", "report_db_model_tests")
    work = tempfile.mkdtemp(prefix="m2-model-bench-")
    cluster = Cluster(os.path.join(work, "pg"))
    failed = False
    try:
        for kind in a.db.split(","):
            if kind == "postgres" and cluster.skip:
                print("postgres: skipped: " + cluster.skip)
                continue
            started = time.monotonic()
            runs = []
            for j in range(a.jobs):
                first, count = sequences * j // a.jobs, sequences * (j + 1) // a.jobs - sequences * j // a.jobs
                env = dict(os.environ, M2_MODEL_SEQUENCES=str(count), M2_MODEL_SEED=seed, M2_MODEL_FROM=str(first),
                           M2_TEST_PG_STATE=os.path.join(work, "pg"))
                runs.append(subprocess.Popen([binary, "--gtest_filter=%s/*" % kind], env=env, stdout=subprocess.PIPE,
                                             stderr=subprocess.STDOUT, text=True))
            sums = [0] * 5
            for r in runs:
                text = r.communicate()[0]
                m = FIGURES.search(text)
                if m:
                    sums = [x + int(y) for x, y in zip(sums, m.groups())]
                if r.returncode != 0 or not m:
                    failed = True
                    print(text[-4000:])
            took = time.monotonic() - started
            print("%s: sequences %d, steps %d, imports %d (%d stopped at a commit), mismatches %d%s; %.0f s"
                  % (kind, *sums, "" if a.jobs == 1 else " (%d runs side by side)" % a.jobs, took), flush=True)
    finally:
        cluster.close()
    if follow_sequences != "0":
        started = time.monotonic()
        out = subprocess.run([sys.executable, os.path.join(TOP, "report", "follow", "tests", "follow_random.py"),
                              os.path.join(build, "m2-report"), os.path.join(work, "follow"), follow_sequences, seed],
                             capture_output=True, text=True)
        lines = out.stdout.splitlines()
        print("follower: %s; %.0f s" % (lines[-1] if lines else "no figures", time.monotonic() - started))
        if out.returncode != 0:
            failed = True
            print(out.stdout[-4000:] + out.stderr[-2000:])
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
