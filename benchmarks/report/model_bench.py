"""The identity model of a followed file at random, a long run: the model
test of report/db/tests/db_model_test.cpp over many sequences on SQLite and
on a PostgreSQL server of its own, printing per database the sequences,
steps, imports (and how many were stopped at a commit) and mismatches, and
the time taken; then the follower at random (report/follow/tests/
follow_random.py: kills and server restarts) over FOLLOW_SEQUENCES. Builds
an optimised copy of the test and of m2-report in build-bench/.
    benchmarks/report/model_bench.py [SEQUENCES [SEED [FOLLOW_SEQUENCES]]]"""
import os
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "report", "follow", "tests"))
from line_db import Cluster  # noqa: E402


def main():
    sequences = sys.argv[1] if len(sys.argv) > 1 else "10000"
    seed = sys.argv[2] if len(sys.argv) > 2 else "1"
    build = os.path.join(TOP, "build-bench")
    subprocess.run(["cmake", "-S", TOP, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DM2_BUILD_TESTS=ON",
                    "-DM2_BUILD_REPORT=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "report_db_model_tests", "m2-report", "-j6"], check=True,
                   stdout=subprocess.DEVNULL)
    follow_sequences = sys.argv[3] if len(sys.argv) > 3 else "50"
    binary = os.path.join(build, "report", "db", "report_db_model_tests")
    work = tempfile.mkdtemp(prefix="m2-model-bench-")
    cluster = Cluster(os.path.join(work, "pg"))
    failed = False
    try:
        for kind in ("sqlite", "postgres"):
            if kind == "postgres" and cluster.skip:
                print("postgres: skipped: " + cluster.skip)
                continue
            env = dict(os.environ, M2_MODEL_SEQUENCES=sequences, M2_MODEL_SEED=seed,
                       M2_TEST_PG_STATE=os.path.join(work, "pg"))
            started = time.monotonic()
            out = subprocess.run([binary, "--gtest_filter=%s/*" % kind], env=env, capture_output=True, text=True)
            took = time.monotonic() - started
            line = next((l for l in out.stdout.splitlines() if l.startswith("sequences ")), "no figures")
            print("%s: %s; %.0f s" % (kind, line, took))
            if out.returncode != 0:
                failed = True
                print(out.stdout[-4000:])
    finally:
        cluster.close()
    started = time.monotonic()
    out = subprocess.run([sys.executable, os.path.join(TOP, "report", "follow", "tests", "follow_random.py"),
                          os.path.join(build, "m2-report"), os.path.join(work, "follow"), follow_sequences, seed],
                         capture_output=True, text=True)
    lines = out.stdout.splitlines()
    print("follower: %s; %.0f s" % (lines[-1] if lines else "no figures", time.monotonic() - started))
    if out.returncode != 0:
        failed = True
        print(out.stdout[-4000:] + out.stderr[-2000:])
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
