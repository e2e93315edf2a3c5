"""An operator's keys at the built station in a real terminal: keys typed
during a test, a lone Esc among them, are dropped when it ends and the
station waits for the next command; a typed-ahead burst of function keys
counts every key once, in order, whatever the terminal's reads cut."""
import os
import shutil
import sys
import time

from tmux_session import Session, check, run_dir

M2 = os.path.abspath(sys.argv[1])


def start(scale):
    folder = run_dir()
    with open(os.path.join(folder, "PLATFORM.INI"), "w") as f:
        f.write("[clock]\nscale = %g\n[speaker]\nbackend = none\n" % scale)
    session = Session('"%s"' % M2, folder)
    session.to_main_screen("q")
    return session, folder


def device_number(screen):
    return screen[1][11:17].strip()


def still_running(session, what):
    check(not os.path.exists(session.status_file), "the station ended after %s" % what)


def keys_during_a_test():
    # 62 s of waits in about 1.2 s: time to type while the test runs.
    session, folder = start(0.02)
    try:
        for number, keys in enumerate([["Escape"], ["F1", "Escape"], ["F9", "Enter", "F8", "F1", "F1", "Escape"]], 1):
            session.keys("F9")
            session.wait_text("Testing..")
            session.keys(*keys)
            session.wait_for(lambda s: "GOOD" in s[1] and "F9,ENTER" in s[23], "the end of test %d" % number,
                             timeout=20)
            time.sleep(0.3)  # an Esc taken as a command would end the station by now
            still_running(session, "%s typed during test %d" % (" ".join(keys), number))
            check(device_number(session.text()) == str(number),
                  "device number %s after test %d" % (device_number(session.text()), number))
        session.keys("Escape")
        check(session.exit_status() == 1, "exit status after Esc")
    finally:
        session.close()
        shutil.rmtree(folder, ignore_errors=True)


def bursts():
    session, folder = start(0)
    try:
        expected = 0
        for count, key, step in ((86, "F1", 1), (172, "F1", 1), (300, "F1", 1), (200, "F1", 1), (150, "F2", -1)):
            session.keys("-N", str(count), key)
            expected += step * count
            session.wait_for(lambda s: device_number(s) == str(expected),
                             "device number %d after %d x %s" % (expected, count, key))
            still_running(session, "%d x %s" % (count, key))
        time.sleep(0.3)  # nothing more may come
        check(device_number(session.text()) == str(expected), "device number %s, expected %d"
              % (device_number(session.text()), expected))
        session.keys("Escape")
        check(session.exit_status() == 1, "exit status after Esc")
    finally:
        session.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    keys_during_a_test()
    bursts()
    print("keys end-to-end: passed")


if __name__ == "__main__":
    main()
