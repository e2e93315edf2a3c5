"""Signals a line sees, sent to the built station in the middle of a test on
the real clock, once the supply output is on: each one whose default would
end the station stops it with the supply output off and the fixture at 0
and exit status 128 + N, the terminal's settings (`stty -g`) as they were
before it started. SIGPIPE is ignored: the test goes on until SIGTERM stops
it. The stations run side by side, so that the table costs one test's
start (10 s to OUTP ON), on TERM=linux and xterm at 80x25 by turns."""
import os
import shutil
import signal
import subprocess
import sys
import time

from tmux_session import Session, check, run_dir

M2 = os.path.abspath(sys.argv[1])
SAFE_STATE_END = [("gpib-send", "5", "OUTP OFF", "0"), ("out16", "0x301", "0x0000")]
OUTP_ON = ("gpib-send", "5", "OUTP ON", "0")

# (signal, what it must do): "stop" ends the station in the safe state,
# "ignored" leaves the test running.
CASES = [(signal.SIGPIPE, "ignored")] + [
    (signo, "stop") for signo in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGXCPU,
                                  signal.SIGXFSZ, signal.SIGPROF, signal.SIGIO, signal.SIGTTIN, signal.SIGTTOU,
                                  signal.SIGRTMIN + 2)]


def station_pid(session):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(session.pid())], capture_output=True, text=True).stdout
    pids = [int(p) for p in out.split()]
    check(len(pids) == 1, "expected one station process, found %s" % pids)
    return pids[0]


def trace_events(run):
    with open(os.path.join(run, "trace.txt")) as f:
        return [tuple(line.rstrip("\n").split("\t")[1:]) for line in f if line.strip()]


def read(run, name):
    with open(os.path.join(run, name)) as f:
        return f.read()


class Station:
    def __init__(self, signo, expect, term):
        self.signo, self.expect, self.term = signo, expect, term
        self.name = "%s on %s" % (signal.Signals(signo).name if signo < signal.SIGRTMIN else "SIGRTMIN+%d" %
                                  (signo - signal.SIGRTMIN), term)
        self.run = run_dir()
        with open(os.path.join(self.run, "PLATFORM.INI"), "w") as f:
            f.write("[trace]\nfile = trace.txt\n")
        command = ('export TERM=%s; stty -g > stty.before; "%s"; s=$?; stty -g > stty.after; (exit $s)' %
                   (term, M2))
        self.session = Session(command, self.run, cols=80, rows=25)

    def supply_on(self):
        return OUTP_ON in trace_events(self.run)

    def close(self):
        self.session.close()
        shutil.rmtree(self.run, ignore_errors=True)


def check_stopped(station, signo):
    status = station.session.exit_status()
    check(status == 128 + signo, "%s: exit status %d, expected %d" % (station.name, status, 128 + signo))
    events = [e for e in trace_events(station.run) if e[0] != "delay"]
    check(OUTP_ON in events, "%s: stopped before the supply was on" % station.name)
    check(events[-2:] == SAFE_STATE_END,
          "%s: trace ends with %s, expected the safe state %s" % (station.name, events[-4:], SAFE_STATE_END))
    before, after = read(station.run, "stty.before"), read(station.run, "stty.after")
    check(before == after, "%s: terminal settings %r, before the station %r" % (station.name, after, before))


def main():
    stations = [Station(signo, expect, ("linux", "xterm")[i % 2]) for i, (signo, expect) in enumerate(CASES)]
    try:
        for station in stations:
            station.session.to_main_screen("p")
            station.session.keys("F9")
        deadline = time.monotonic() + 30
        for station in stations:
            while not station.supply_on():
                check(time.monotonic() < deadline, "%s: the supply never went on" % station.name)
                time.sleep(0.05)
            os.kill(station_pid(station.session), station.signo)
        time.sleep(0.5)
        for station in stations:
            if station.expect == "ignored":
                check(not os.path.exists(station.session.status_file), "%s: the station ended" % station.name)
                check(not any(e[2:3] == ("OUTP OFF",) for e in trace_events(station.run)),
                      "%s: the test was cut short" % station.name)
                os.kill(station_pid(station.session), signal.SIGTERM)
                check_stopped(station, signal.SIGTERM)
            else:
                check_stopped(station, station.signo)
    finally:
        for station in stations:
            station.close()
    print("signals end-to-end: passed (%d signals)" % len(stations))


if __name__ == "__main__":
    main()
