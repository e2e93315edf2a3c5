"""The unchanged station against m2-bench: one full test cycle of the built
m2 in a real terminal (tmux) over a network board and the modbus ports, on
the real clock (62 s), and the same scenario on the in-process simulated
bench on the virtual clock. The two traces must agree event for event,
times aside, and the two data files byte for byte.

    station_trace_test.py M2 SERVICE_SH RUNDIR BENCH_NAME BOARD
BOARD is vxi11, prologix or lan: the supply as a LAN instrument over
VXI-11 (TCPIP::host::INSTR), the meter over its SCPI socket
(TCPIP::host::port::SOCKET) and the counter through the gateway
(GPIB::2); BENCH_NAME names the running m2-bench whose ports service.sh
reports.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from tmux_session import Session, check, run_dir  # noqa: E402

M2, SERVICE, RUNDIR, NAME, BOARD = sys.argv[1:6]
M2 = os.path.abspath(M2)
with open(os.path.join(HERE, "station.ini")) as f:
    BENCH = f.read()


def port(service):
    return subprocess.run([SERVICE, "port", RUNDIR, NAME, service], check=True,
                          capture_output=True, text=True).stdout.strip()


def run_cycle(folder, cycle_seconds):
    """Mode P, saving to data/T1.dat, one F9 cycle, Esc; returns the trace
    without times, the last screen and the data file."""
    os.makedirs(os.path.join(folder, "data"), exist_ok=True)
    session = Session('"%s"' % M2, folder)
    try:
        session.wait_text("Select Mode")
        session.keys("p")
        session.wait_text("save the data")
        session.keys("y")
        session.wait_text("Input data file name :")
        session.keys("-l", "T1")
        session.keys("Enter")
        session.wait_text("TEST RESULT")
        session.keys("F9")
        screen = session.wait_for(lambda s: "GOOD" in s[1] or "FAIL" in s[1], "the verdict",
                                  timeout=cycle_seconds)
        # Keys typed before the cycle has ended are dropped: wait for the wait-mode bar.
        session.wait_text("F9,ENTER")
        session.keys("Escape")
        check(session.exit_status() == 1, "exit status after Esc")
    finally:
        session.close()
    with open(os.path.join(folder, "trace.txt")) as f:
        events = [line.rstrip("\n").split("\t", 1)[1] for line in f if "\t" in line]
    with open(os.path.join(folder, "data", "T1.dat"), "rb") as f:
        data = f.read()
    return events, screen, data


def gpib_settings():
    if BOARD == "lan":
        return ("[GPIB0]\nBOARD = vxi11\nADDRESS = 127.0.0.1:%s\nTIMEOUT = 10\n"
                "RESOURCE5 = TCPIP::127.0.0.5:%s::INSTR\n"
                "RESOURCE22 = TCPIP::127.0.0.22::%s::SOCKET\n"
                "RESOURCE2 = GPIB::2\n" % (port("VXI-11"), port("supply instrument"), port("meter socket")))
    address = "127.0.0.1:" + port("VXI-11" if BOARD == "vxi11" else "Prologix")
    return "[GPIB0]\nBOARD = %s\nADDRESS = %s\nTIMEOUT = 10\n" % (BOARD, address)


def main():
    reference = run_dir()
    with open(os.path.join(reference, "PLATFORM.INI"), "w") as f:
        f.write("[clock]\nscale = 0\n[speaker]\nbackend = none\n[trace]\nfile = trace.txt\n" + BENCH)
    expected, expected_screen, expected_data = run_cycle(reference, 30)

    folder = run_dir()
    with open(os.path.join(folder, "IEEE488.INI"), "w") as f:
        f.write(gpib_settings())
    with open(os.path.join(folder, "PLATFORM.INI"), "w") as f:
        f.write("[speaker]\nbackend = none\n[trace]\nfile = trace.txt\n"
                "[ports]\nbackend = modbus\nhost = 127.0.0.1\nport = %s\ntimeout_ms = 1000\n" % port("Modbus"))
    got, screen, data = run_cycle(folder, 100)

    check(len(got) > 40, "a short trace: %r" % got)
    for n, (want, have) in enumerate(zip(expected, got)):
        check(want == have, "event %d: %r on the in-process bench, %r over %s" % (n + 1, want, have, BOARD))
    check(len(got) == len(expected), "%d events over %s, %d in-process" % (len(got), BOARD, len(expected)))
    check(screen[1:11] == expected_screen[1:11], "result screens differ:\n%s\n%s"
          % ("\n".join(screen[1:11]), "\n".join(expected_screen[1:11])))
    check("FAIL" in screen[1], "the device of station.ini fails item 2")
    check(data == expected_data and data.count(b"\r\n") > 5,
          "data files differ:\n%r\n%r" % (data, expected_data))
    check(screen[25].strip() == "", "a platform notice under the screen: %r" % screen[25])
    print("station over %s and modbus: %d events, equal to the in-process bench's" % (BOARD, len(got)))


if __name__ == "__main__":
    main()
