"""A whole test cycle of the built station in a real terminal, on the default
simulated bench with an accelerated clock: the result rows appear one by one
in item order, then GOOD; F8 tests again under the same device number."""
import os
import sys
import time

from tmux_session import Session, check, run_dir

M2 = os.path.abspath(sys.argv[1])
SCALE = 0.05  # 62 s of fixed waits in about 3 s


def main():
    folder = run_dir()
    with open(os.path.join(folder, "PLATFORM.INI"), "w") as f:
        f.write("[clock]\nscale = %g\n[speaker]\nbackend = none\n" % SCALE)
    session = Session('"%s"' % M2, folder)
    try:
        session.wait_text("Select Mode")
        session.keys("q")
        session.wait_text("save the data")
        session.keys("n")
        session.wait_text("TEST RESULT")
        check(any("SIMULATED BENCH" in row for row in session.text()), "no simulation banner under the screen")

        session.keys("F9")
        start = time.monotonic()
        seen = {}
        while time.monotonic() - start < 30 and "GOOD" not in session.text()[1]:
            screen = session.text()
            for item in range(1, 7):
                if item not in seen and screen[3 + item][1:4] == "  %d" % item:
                    seen[item] = time.monotonic() - start
            time.sleep(0.01)
        screen = session.text()
        check(screen[1][70:74] == "GOOD", "no GOOD after the cycle: %r" % screen[1])
        check(screen[1][11:17] == "     1", "device number %r, expected 1" % screen[1][11:17])
        order = sorted(seen, key=seen.get)
        check(order == [1, 2, 3, 4, 5, 6], "rows appeared in the order %s (times %s)" % (order, seen))
        check(seen[1] > 0.5 * 20000 * SCALE / 1000, "item 1 came before its 20 s of waits: %s" % seen)

        # Keys typed before the cycle has ended are dropped: wait for the wait-mode bar.
        session.wait_text("F9,ENTER")
        session.keys("F8")
        session.wait_for(lambda s: "GOOD" not in s[1], "the verdict cleared by the retest")
        session.wait_for(lambda s: "GOOD" in s[1], "GOOD after the retest", timeout=30)
        check(session.text()[1][11:17] == "     1", "a retest changed the device number")

        # GOOD shows before the cycle's end drops the keys typed during it.
        session.wait_text("F9,ENTER")
        session.keys("Escape")
        check(session.exit_status() == 1, "exit status after Esc")
    finally:
        session.close()
    print("cycle end-to-end: passed, rows at %s s" % {k: round(v, 2) for k, v in sorted(seen.items())})


if __name__ == "__main__":
    main()
