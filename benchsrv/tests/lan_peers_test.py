"""Clients that we did not write against m2-bench's LAN instruments:
lxi-tools (lxi scpi, over VXI-11 found through the portmapper and over
the raw socket) and pyvisa-py (TCPIP::host::INSTR and
TCPIP::host::port::SOCKET). pyvisa-py switches the supply on over VXI-11,
sets the meter up and reads item 1 over its socket, so the bench behind
the two is one (the fixture byte 0x70 set through the Modbus module, as
mbpoll sets it in peers_test.py); each instrument names itself to *IDN?,
and the gateway's address has no inst0.

    lan_peers_test.py SERVICE_SH RUNDIR NAME
Exit status 77 (skipped) when no portmapper runs, when it names another
VXI-11 server than this m2-bench (one of another test run on this host),
or lxi is missing.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers_test import check, port, portmapper_runs  # noqa: E402  (the same command line)

HOSTS = {"supply": "127.0.0.5", "meter": "127.0.0.22", "counter": "127.0.0.2"}
IDENTITY = {"supply": "M2 BENCH,POWER SUPPLY,0,1", "meter": "M2 BENCH,MULTIMETER,0,1",
            "counter": "M2 BENCH,COUNTER,0,1"}


def lxi(*args):
    return subprocess.run(["lxi", "scpi", "-t", "5", *args], capture_output=True, text=True, timeout=30)


def registered_port():
    """The TCP port the portmapper names for VXI-11 (program 0x0607AF, version 1)."""
    done = subprocess.run([shutil.which("rpcinfo") or "/usr/sbin/rpcinfo", "-p", "127.0.0.1"], capture_output=True, text=True, timeout=10)
    m = re.search(r"^\s*395183\s+1\s+tcp\s+(\d+)", done.stdout, re.M)
    return m.group(1) if m else None


def set_fixture(byte):
    """Coils 8..15 (port 0x301) by a Modbus write of multiple coils."""
    with socket.create_connection(("127.0.0.1", int(port("Modbus"))), timeout=5) as s:
        s.sendall(struct.pack(">HHHBBHHBB", 1, 0, 8, 1, 15, 8, 8, 1, byte))
        reply = s.recv(64)
        check(len(reply) >= 8 and reply[7] == 15, "Modbus write of the fixture refused: %r" % reply)


def main():
    if not portmapper_runs():
        print("skipped: no portmapper on this host (rpcbind needs root)")
        return 77
    if registered_port() != port("VXI-11"):
        print("skipped: the portmapper names VXI-11 port %s, another m2-bench's than this one's (%s)"
              % (registered_port(), port("VXI-11")))
        return 77
    if not shutil.which("lxi"):
        print("skipped: no lxi (Debian package lxi-tools)")
        return 77

    for name, host in HOSTS.items():
        done = lxi("-a", host, "*IDN?")
        check(done.returncode == 0 and done.stdout.strip() == IDENTITY[name],
              "lxi scpi -a %s *IDN?: %r %r" % (host, done.stdout, done.stderr))
        done = lxi("-r", "-a", host, "-p", port(name + " socket"), "*IDN?")
        check(done.returncode == 0 and done.stdout.strip() == IDENTITY[name],
              "lxi scpi -r -a %s *IDN?: %r %r" % (host, done.stdout, done.stderr))
    done = lxi("-a", "127.0.0.1", "*IDN?")
    check(done.returncode != 0, "the gateway's address answered as an instrument: %r" % done.stdout)

    set_fixture(0x70)
    import pyvisa
    rm = pyvisa.ResourceManager("@py")
    supply = rm.open_resource("TCPIP::%s::INSTR" % HOSTS["supply"])
    meter = rm.open_resource("TCPIP::%s::%s::SOCKET" % (HOSTS["meter"], port("meter socket")))
    counter = rm.open_resource("TCPIP::%s::inst0::INSTR" % HOSTS["counter"])
    for instrument in (supply, meter, counter):
        instrument.write_termination = "\n"
        instrument.read_termination = "\r\n"
        instrument.timeout = 5000
    check(counter.query("*IDN?") == IDENTITY["counter"], "counter over VXI-11")
    check(meter.query("*IDN?") == IDENTITY["meter"], "meter over its socket")
    supply.write("VOLT 24.7;CURR 0.01")
    supply.write("OUTP ON")
    meter.write("f1r0s1")
    reading = meter.query("?")
    check(reading == "+2.46100E+01", "meter read %r, expected +2.46100E+01 (item1 of peers.ini)" % reading)
    check(supply.query("OUTP?") == "1", "supply output")
    check(float(supply.query("MEAS:CURR?")) > 0, "supply current")
    supply.write("OUTP OFF")
    check(meter.query("?") == "+0.00000E+00", "the device answers only while powered")
    for instrument in (supply, meter, counter):
        instrument.close()
    print("lxi-tools and pyvisa-py against m2-bench's LAN instruments: passed (meter %s)" % reading)
    return 0


if __name__ == "__main__":
    sys.exit(main())
