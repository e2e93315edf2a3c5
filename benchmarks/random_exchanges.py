"""The long run of the randomized hostile-peer exchanges: for each network
board and each link of an instrument's own (instr: VXI-11 to it, socket:
SCPI over a raw socket), query exchanges through the controller library against a scripted
peer that draws its every answer at random (cut, trickled, flooded, late,
held in the instrument, duplicated, wrong xid, wrong record length, gateway
errors, dropped and reset connections) and stop requests at random moments,
split over parallel jobs (each its own process, board and peer: the jobs
mostly wait out timeouts). Prints per board the exchanges, readings, failed
reads, stops, the faults drawn by kind, the invariant violations (a reading
that is not its own query's reply, a transfer past TIMEOUT by more than 1 s,
a stop not acted on within 1 s) and the worst time past TIMEOUT and past a
stop request, over all jobs and as min/median/max of the jobs' worst.
Exit status 1 on any violation.

    random_exchanges.py [--binary build/random_exchanges] [--exchanges 100000]
                        [--jobs 32] [--timeout-ms 100] [--fault-rate 0.2] [--seed N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

BOARDS = ("vxi11", "prologix", "instr", "socket")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default="build/random_exchanges")
    parser.add_argument("--exchanges", type=int, default=100000, help="per board")
    parser.add_argument("--jobs", type=int, default=32, help="per board")
    parser.add_argument("--timeout-ms", type=float, default=100)
    parser.add_argument("--fault-rate", type=float, default=0.2)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"random_exchanges.py: no {args.binary}; build with -DM2_BUILD_TESTS=ON or give --binary")

    per_job = -(-args.exchanges // args.jobs)
    started = time.monotonic()
    runs = []
    for board in BOARDS:
        for job in range(args.jobs):
            seed = args.seed + 1000 * BOARDS.index(board) + job
            command = [args.binary, board, str(per_job), str(args.timeout_ms), str(args.fault_rate), str(seed)]
            runs.append((board, seed, subprocess.Popen(command, stdout=subprocess.PIPE, text=True)))
    results = {board: [] for board in BOARDS}
    broken = False
    for board, seed, process in runs:
        out, _ = process.communicate()
        try:
            results[board].append(json.loads(out))
        except json.JSONDecodeError:
            print(f"{board} job with seed {seed}: no figures (exit status {process.returncode}): {out!r}")
            broken = True
    took = time.monotonic() - started

    print(f"TIMEOUT {args.timeout_ms:g} ms, fault rate {args.fault_rate:g} per answer, "
          f"{args.jobs} jobs per board, seeds from {args.seed}, {took:.0f} s in all")
    for board in BOARDS:
        jobs = results[board]
        if not jobs:
            continue
        total = {key: sum(j[key] for j in jobs) for key in ("exchanges", "readings", "failed_reads", "stops",
                                                              "violations")}
        faults = {}
        for j in jobs:
            for kind, count in j["faults"].items():
                faults[kind] = faults.get(kind, 0) + count
        overruns = sorted(j["worst_overrun_ms"] for j in jobs)
        stops = sorted(j["worst_stop_ms"] for j in jobs)
        print(f"{board}: {total['exchanges']} exchanges, {total['readings']} readings, "
              f"{total['failed_reads']} failed reads, {total['stops']} stops ended a transfer; "
              f"{sum(faults.values())} faults drawn, {total['violations']} violations")
        print("  faults: " + ", ".join(f"{kind} {count}" for kind, count in sorted(faults.items())))
        print(f"  worst past TIMEOUT: {overruns[-1]:.1f} ms (jobs' worst min/median/max "
              f"{overruns[0]:.1f}/{statistics.median(overruns):.1f}/{overruns[-1]:.1f} ms)")
        print(f"  worst past a stop: {stops[-1]:.1f} ms (jobs' worst min/median/max "
              f"{stops[0]:.1f}/{statistics.median(stops):.1f}/{stops[-1]:.1f} ms)")
        for j in jobs:
            for v in j["first_violations"]:
                print(f"  violation (seed {j['seed']}): {v}")
        broken = broken or total["violations"] > 0
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
