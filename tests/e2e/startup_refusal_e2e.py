"""The built station refuses a bad start with a message and status 1, before
it touches the terminal: a clock scale that is no number or negative, a
clock other than real time with a real GPIB board or real ports, and no
terminal at all."""
import os
import subprocess
import sys
import tempfile

M2 = os.path.abspath(sys.argv[1])

NEEDS_SIMULATION = "needs both the GPIB board and the ports simulated"
REAL_BOARD = "[GPIB0]\nBOARD = vxi11\nADDRESS = 127.0.0.1:1\n"
REAL_PORTS = "[ports]\nbackend = modbus\nhost = 127.0.0.1\nport = 1\n"

# (PLATFORM.INI, IEEE488.INI, what the message must say)
CASES = [
    ("[clock]\nscale = -1\n", "", "scale = -1"),
    ("[clock]\nscale = fast\n", "", "not a number"),
    ("[clock]\nscale = inf\n", "", "scale = inf"),
    ("", "", "terminal"),
    # A virtual or accelerated clock only with a bench simulated throughout.
    ("[clock]\nscale = 0\n", REAL_BOARD, NEEDS_SIMULATION),
    ("[clock]\nscale = 0.5\n" + REAL_PORTS, "", NEEDS_SIMULATION),
    ("[clock]\nscale = 1\n" + REAL_PORTS, REAL_BOARD, "terminal"),
]


def main():
    for ini, gpib_ini, expected in CASES:
        with tempfile.TemporaryDirectory() as run:
            with open(os.path.join(run, "PLATFORM.INI"), "w") as f:
                f.write(ini)
            if gpib_ini:
                with open(os.path.join(run, "IEEE488.INI"), "w") as f:
                    f.write(gpib_ini)
            env = dict(os.environ)
            env.pop("TERM", None)
            result = subprocess.run([M2], cwd=run, stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=20, env=env)
            if result.returncode != 1:
                raise AssertionError("%r: exit status %d, expected 1" % (ini, result.returncode))
            if expected not in result.stderr:
                raise AssertionError("%r: message %r lacks %r" % (ini, result.stderr, expected))
    print("start-up refusals: passed")


if __name__ == "__main__":
    main()
