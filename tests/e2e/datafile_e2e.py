"""The data file through the built station in a real terminal: the save
dialog answered as an operator would, two devices of a production run, Esc,
and the file byte for byte; a station killed with SIGKILL right after its
cycles; a record that cannot be written while the station goes on."""
import os
import shutil
import signal
import subprocess
import sys

from tmux_session import Session, check, run_dir

M2 = os.path.abspath(sys.argv[1])

# Raw readings of the simulated device, one per cycle, that calibrate to the
# values of the example file (the second device fails item 2).
BENCH = """[clock]
scale = 0
[speaker]
backend = none
[bench]
item1 = 24.7, 24.71
item2 = 0.00396, 0.00473
item3 = 8.55, 8.45
item4 = 2.95, 3.0
item5 = 437525000, 437300000
item6 = 0.02495, 0.02375
"""

HEADER_LINES = [
    "Test Item : M2 ",
    "Test Mode : PROD ",
    "Data file : data\\LINE1.dat ",
    "",
    "  1         Supply Voltage        V    24.800   24.600 ",
    "  2         Input Current         mA    4.500    3.000 ",
    "  3         DC Voltage            V    11.000    6.000 ",
    "  4         DC Voltage            V     3.300    2.300 ",
    "  5         Osc Frequency        MHZ  450.000  430.000 ",
    "  6         Signal                mV   50.000   20.000 ",
    "",
]
RECORD_1 = " d=     1   24.700    3.850    8.200    2.750  440.125   31.400     OK"
RECORD_2 = " d=     2   24.710    4.620    8.100    2.800  439.900   30.200     NG"


def header(name):
    return "".join(line.replace("LINE1", name) + "\r\n" for line in HEADER_LINES).encode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def start(run):
    with open(os.path.join(run, "PLATFORM.INI"), "w") as f:
        f.write(BENCH)
    return Session('"%s"' % M2, run)


def station_pid(session):
    shell = session.pid()
    out = subprocess.run(["pgrep", "-P", str(shell)], capture_output=True, text=True).stdout.split()
    check(out, "the station process is not running")
    return int(out[0])


def save_as(session, name):
    """Production mode, then the dialog: y, the name, Enter."""
    session.wait_text("Select Mode")
    session.keys("p")
    session.wait_text("Do you want to save the data file ? [ Y / N ]")
    session.keys("y")
    session.wait_text("Input data file name :")
    session.keys("-l", name)
    session.keys("Enter")


def test_device(session, number, verdict):
    """F9, then wait until the cycle is over: the device's number and verdict
    on row 2 and the wait-mode bar back on row 24."""
    session.keys("F9")
    session.wait_for(lambda s: s[1][11:17] == "%6d" % number and s[1][70:74] == verdict
                     and "F9,ENTER" in s[23],
                     "device %d tested (%s)" % (number, verdict))


def example_run():
    run = run_dir()
    session = start(run)
    try:
        session.wait_text("Select Mode")
        session.keys("p")
        session.wait_text("Do you want to save the data file ? [ Y / N ]")
        session.keys("y")
        session.wait_text("Input data file name :")
        # A name that is no safe file name is asked again.
        session.keys("-l", "../x")
        session.keys("Enter")
        session.wait_text("Only letters, digits, _ and - (1 to 7) !")
        session.keys("-l", "LINE1")
        session.keys("Enter")
        session.wait_for(lambda s: s[23][41:58] == "data\\LINE1.dat   ", "the path in the wait-mode bar")
        path = os.path.join(run, "data", "LINE1.dat")
        check(read(path) == header("LINE1"), "header before the first device: %r" % read(path))
        check(os.listdir(os.path.join(run, "data")) == ["LINE1.dat"], "other files in data/")

        test_device(session, 1, "GOOD")
        test_device(session, 2, "FAIL")
        session.keys("Escape")
        status = session.exit_status()
        check(status == 1, "exit status %d, expected 1" % status)
        data = read(path)
        expected = header("LINE1") + ("\r\n" + RECORD_1 + "\r\n" + RECORD_2).encode()
        check(data == expected, "file:\n%r\nexpected:\n%r" % (data, expected))
        check(len(data) == 555, "file of %d bytes" % len(data))
    finally:
        session.close()
        shutil.rmtree(run, ignore_errors=True)


def killed_run():
    run = run_dir()
    session = start(run)
    try:
        save_as(session, "KILL")
        session.wait_text("TEST RESULT")
        for number, verdict in [(1, "GOOD"), (2, "FAIL"), (3, "FAIL")]:
            test_device(session, number, verdict)
        os.kill(station_pid(session), signal.SIGKILL)
        status = session.exit_status()
        check(status == 128 + signal.SIGKILL, "exit status %d, expected %d" % (status, 128 + signal.SIGKILL))
        data = read(os.path.join(run, "data", "KILL.dat"))
        # The bench repeats its last readings for the third device.
        record_3 = RECORD_2.replace("d=     2", "d=     3")
        expected = header("KILL") + ("\r\n" + RECORD_1 + "\r\n" + RECORD_2 + "\r\n" + record_3).encode()
        check(data == expected, "file after SIGKILL:\n%r\nexpected:\n%r" % (data, expected))
    finally:
        session.close()
        shutil.rmtree(run, ignore_errors=True)


def failing_record_run():
    run = run_dir()
    session = start(run)
    try:
        save_as(session, "GONE")
        headers = session.wait_text("TEST RESULT")[3]
        data_dir = os.path.join(run, "data")
        os.rename(data_dir, data_dir + ".away")

        session.keys("F9")
        screen = session.wait_text("Press any key to continue!")
        check(screen[17].startswith(" ********* Error ********* "), "row 18: %r" % screen[17])
        check(screen[18].startswith(" Cannot open data\\GONE.dat: No such file or directory (device 1 not saved) "),
              "row 19: %r" % screen[18])
        check(screen[3] == headers, "column headers: %r" % screen[3])
        session.keys("x")
        session.wait_for(lambda s: "F9,ENTER" in s[23] and not any(r.strip() for r in s[16:23]),
                         "the message cleared and the station waiting")

        os.rename(data_dir + ".away", data_dir)
        test_device(session, 2, "FAIL")
        session.keys("Escape")
        check(session.exit_status() == 1, "exit status after the lost record")
        data = read(os.path.join(data_dir, "GONE.dat"))
        check(data == header("GONE") + ("\r\n" + RECORD_2).encode(), "file: %r" % data)
    finally:
        session.close()
        shutil.rmtree(run, ignore_errors=True)


def main():
    example_run()
    killed_run()
    failing_record_run()
    print("data file end-to-end: passed")


if __name__ == "__main__":
    main()
