"""The built station refuses a bad start with a message and status 1, before
it touches the terminal: a clock scale that is no number or negative, and no
terminal at all."""
import os
import subprocess
import sys
import tempfile

M2 = sys.argv[1]

CASES = [
    ("[clock]\nscale = -1\n", "scale = -1"),
    ("[clock]\nscale = fast\n", "not a number"),
    ("[clock]\nscale = inf\n", "scale = inf"),
    ("", "terminal"),
]


def main():
    for ini, expected in CASES:
        with tempfile.TemporaryDirectory() as run:
            with open(os.path.join(run, "PLATFORM.INI"), "w") as f:
                f.write(ini)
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
