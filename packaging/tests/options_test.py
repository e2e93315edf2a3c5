"""The command line of one program: --help and --version answer on stdout
with status 0 and need no terminal; anything the program does not take is
refused with status 2 and a message on stderr, with the usage for an unknown
option and for everything m2 refuses.
    options_test.py NAME PROGRAM VERSION"""
import subprocess
import sys

NAME, PROGRAM, VERSION = sys.argv[1:4]

# Per program: the arguments each must refuse, besides an unknown option.
REFUSED = {
    "m2": [["data"], ["--help", "--version"], ["--version", "x"], ["-h"], ["--help="]],
    "m2-bench": [["--config"], ["--host"], ["--modbus-port", "70000"], ["--vxi11-port", "x"]],
    "m2-report": [["--list"], ["--list", "-1"], []],
    "m2-station-setup": [["--owner"], ["LINE1", "LINE2"], []],
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(args):
    # No terminal: stdin from /dev/null, output to pipes.
    return subprocess.run([PROGRAM, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)


r = run(["--version"])
check(r.returncode == 0, "--version: status %d" % r.returncode)
check(r.stdout == "%s %s\n" % (NAME, VERSION), "--version printed %r, expected %r" % (r.stdout, "%s %s\n" % (NAME, VERSION)))
check(r.stderr == "", "--version wrote to stderr: %r" % r.stderr)

r = run(["--help"])
check(r.returncode == 0, "--help: status %d" % r.returncode)
check(r.stdout.startswith("usage: %s " % NAME), "--help does not start with the usage: %r" % r.stdout[:80])
for option in ("--help", "--version"):
    check(option in r.stdout, "--help does not list %s" % option)
check(r.stderr == "", "--help wrote to stderr: %r" % r.stderr)

for args in [["--bogus"]] + REFUSED[NAME]:
    r = run(args)
    check(r.returncode == 2, "%s: status %d, expected 2" % (args, r.returncode))
    check(r.stdout == "", "%s: wrote to stdout: %r" % (args, r.stdout[:200]))
    if NAME == "m2" or args == ["--bogus"]:
        check("usage: %s " % NAME in r.stderr, "%s: no usage on stderr: %r" % (args, r.stderr))
    if args:
        # The message names what was refused: the first argument m2 does not
        # take, or the option whose value is missing or bad.
        named = args[1] if NAME == "m2" and args[0] in ("--help", "--version") else args[0]
        check(r.stderr.startswith("%s: " % NAME) and named in r.stderr.splitlines()[0],
              "%s: the message does not name %s: %r" % (args, named, r.stderr))
    else:
        check(r.stderr.startswith("usage: %s " % NAME), "no files: no usage on stderr: %r" % r.stderr)

if failures:
    print("\n".join("FAIL: " + f for f in failures), file=sys.stderr)
    sys.exit(1)
print("%s: --help, --version and refusals as documented" % NAME)
