"""Clients that we did not write against m2-bench: pyvisa-py (Debian's
python3-pyvisa-py) as a VXI-11 client, found through the portmapper, and
mbpoll as a Modbus TCP master. mbpoll sets the fixture byte 0x70 on the
coils of port 0x301 and reads the handler input, after requests the module
refuses (a read past its 24 inputs must not use up a handler byte, and a
function it does not have gets its exception); pyvisa-py switches the
supply on, sets the meter up and reads item 1 through the fixture.

    peers_test.py SERVICE_SH RUNDIR NAME
Exit status 77 (skipped) when no portmapper runs.
"""
import re
import socket
import subprocess
import sys

SERVICE, RUNDIR, NAME = sys.argv[1:4]


def port(service):
    return subprocess.run([SERVICE, "port", RUNDIR, NAME, service], check=True,
                          capture_output=True, text=True).stdout.strip()


def run_mbpoll(*args):
    return subprocess.run(["mbpoll", "-m", "tcp", "-p", port("Modbus"), "-a", "1", "-0", "-1", *args],
                          capture_output=True, text=True, timeout=10)


def mbpoll(*args):
    done = run_mbpoll(*args)
    if done.returncode != 0:
        raise AssertionError("mbpoll %s: %s%s" % (" ".join(args), done.stdout, done.stderr))
    return {int(n): int(v) for n, v in re.findall(r"^\[(\d+)\]:\s+(\d+)", done.stdout, re.M)}


def mbpoll_refused(message, *args):
    done = run_mbpoll(*args)
    check(done.returncode != 0 and message in done.stdout + done.stderr,
          "mbpoll %s: expected \"%s\", got: %s%s" % (" ".join(args), message, done.stdout, done.stderr))


def byte_of(bits, first):
    return sum(bits[first + n] << n for n in range(8))


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def portmapper_runs():
    try:
        socket.create_connection(("127.0.0.1", 111), timeout=1).close()
        return True
    except OSError:
        return False


def main():
    if not portmapper_runs():
        print("skipped: no portmapper on this host (rpcbind needs root)")
        return 77

    # mbpoll: coils 8..15 are port 0x301, bit 0 first.
    mbpoll("-t", "0", "-r", "8", "127.0.0.1", *[str((0x70 >> n) & 1) for n in range(8)])
    coils = mbpoll("-t", "0", "-r", "8", "-c", "8", "127.0.0.1")
    check(byte_of(coils, 8) == 0x70, "coils read back %r" % coils)
    mbpoll_refused("Illegal data address", "-t", "1", "-r", "0", "-c", "25", "127.0.0.1")
    mbpoll_refused("Illegal function", "-t", "4", "-r", "0", "-c", "1", "127.0.0.1")
    handler = [byte_of(mbpoll("-t", "1", "-r", "0", "-c", "8", "127.0.0.1"), 0) for _ in range(3)]
    check(handler == [0x81, 0x42, 0x42], "handler input %r, expected 0x81, 0x42, 0x42" % handler)

    import pyvisa
    rm = pyvisa.ResourceManager("@py")
    supply = rm.open_resource("TCPIP::127.0.0.1::gpib0,5::INSTR")
    meter = rm.open_resource("TCPIP::127.0.0.1::gpib0,22::INSTR")
    for instrument in (supply, meter):
        instrument.write_termination = "\n"
        instrument.read_termination = "\r\n"
        instrument.timeout = 5000
    supply.write("VOLT 24.7;CURR 0.01")
    supply.write("OUTP ON")
    meter.write("f1r0s1")
    reading = meter.query("?")
    check(reading == "+2.46100E+01", "meter read %r, expected +2.46100E+01 (item1 of peers.ini)" % reading)
    current = supply.query("MEAS:CURR?")
    check(float(current) > 0, "supply current %r" % current)
    supply.write("OUTP OFF")
    check(meter.query("?") == "+0.00000E+00", "the device answers only while powered")
    meter.close()
    supply.close()
    print("pyvisa-py and mbpoll against m2-bench: passed (meter %s, handler %s)" % (reading, handler))
    return 0


if __name__ == "__main__":
    sys.exit(main())
