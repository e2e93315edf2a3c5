"""Every screen of the built station, cell by cell, in a terminal of exactly
80x25 under the TERM given: the mode menu, the save dialog, the main screen
before a test, the run-mode bar during one, GOOD and FAIL with the wait-mode
bar. Each cell's foreground, background and blink must give the attribute
byte the screen regions and elements define (bright foregrounds only where
the attribute has them, blink only on FAIL). Row 25, which no screen uses,
carries the simulation banner and the latest notice; the banner also goes
into the terminal's title where the terminal has one.
    screens_e2e.py M2 TERM"""
import os
import shutil
import sys

from tmux_session import Session, check, run_dir

M2 = os.path.abspath(sys.argv[1])
TERM = sys.argv[2]
HAS_TITLE = TERM.startswith("tmux")  # of the four, only tmux's entry has a status line
NOTICE = 0x0E
BANNER = "SIMULATED BENCH: instruments, fixture and handler are not real"


def blank_screen():
    return [[7] * 80 for _ in range(25)]


def paint(attrs, x1, y1, x2, y2, attr):
    for y in range(y1, y2 + 1):
        for x in range(x1, x2 + 1):
            attrs[y - 1][x - 1] = attr


def main_screen(verdict=None, bar="wait", numbered=True):
    """The main screen's attributes: verdict None (before any test), "blank",
    "GOOD" or "FAIL"; bar "wait" or "run"."""
    a = blank_screen()
    paint(a, 1, 1, 79, 16, 0x17)  # region 1
    for x1, x2, attr in ((2, 5, 0x60), (7, 29, 0x60), (31, 36, 0x60), (38, 46, 0x60), (58, 66, 0x60),
                         (48, 56, 0x60), (68, 78, 0x30)):
        paint(a, x1, 4, x2, 4, attr)  # column headers, regions 7..13
    paint(a, 55, 2, 67, 2, 0x70)  # result title
    if numbered:
        paint(a, 2, 2, 11, 2, 0x70)  # device number title
        paint(a, 12, 2, 18, 2, 0x07)  # device number
    if verdict is not None:
        paint(a, 68, 2, 78, 2, 0x84 if verdict == "FAIL" else 0x07)
    paint(a, 1, 24, 79, 24, 0x70)  # status bar
    red = ((3, 10), (18, 19), (37, 41), (62, 63), (69, 70)) if bar == "wait" else \
        ((2, 10), (21, 29), (38, 41), (55, 62), (73, 75))
    for x1, x2 in red:
        paint(a, x1, 24, x2, 24, 0x74)
    return a


def with_notice_line(attrs, text):
    """Row 25 at 80x25: the notice line's characters over the blank row."""
    for x in range(min(len(text), 80)):
        attrs[24][x] = NOTICE
    return attrs


def compare(session, expected, what):
    cells = session.cells()
    wrong = []
    for y in range(25):
        row = cells[y] if y < len(cells) else []
        for x in range(80):
            got = row[x].pc_attr() if x < len(row) else 7
            if got != expected[y][x]:
                wrong.append("row %d column %d: 0x%02X, expected 0x%02X" % (y + 1, x + 1, got, expected[y][x]))
    check(not wrong, "%s under TERM=%s: %d cells wrong, first %s" % (what, TERM, len(wrong), wrong[:5]))


def write_settings(folder, text):
    with open(os.path.join(folder, "PLATFORM.INI"), "w") as f:
        f.write(text)


def every_screen():
    folder = run_dir()
    # The second device reads 99 V on item 1 and fails; the accelerated clock
    # leaves time to read the run-mode bar.
    write_settings(folder, "[clock]\nscale = 0.02\n[speaker]\nbackend = none\n[bench]\nitem1 = 24.7, 99\n")
    session = Session('"%s"' % M2, folder, cols=80, rows=25, term=TERM)
    banner = BANNER + " (accelerated clock)"
    try:
        session.wait_text("select :")
        compare(session, with_notice_line(blank_screen(), banner), "mode menu")
        check(session.text()[24] == banner[:80], "row 25 shows %r" % session.text()[24])
        if HAS_TITLE:
            check(session.title() == banner, "title %r" % session.title())
        session.keys("q")
        session.wait_text("save the data file")
        compare(session, with_notice_line(blank_screen(), banner), "save dialog")
        session.keys("n")
        session.wait_text("--- NOT SAVE ---")
        compare(session, with_notice_line(main_screen(numbered=False), banner), "main screen")

        session.keys("F9")
        session.wait_for(lambda s: "Testing.." in s[23] and "TEST NUM" in s[1], "the run-mode bar")
        compare(session, with_notice_line(main_screen("blank", "run"), banner), "run-mode bar")
        session.wait_for(lambda s: "GOOD" in s[1] and "F9,ENTER" in s[23], "GOOD", timeout=20)
        compare(session, with_notice_line(main_screen("GOOD"), banner), "GOOD")

        session.keys("F9")
        session.wait_for(lambda s: "FAIL" in s[1] and "F9,ENTER" in s[23], "FAIL", timeout=20)
        compare(session, with_notice_line(main_screen("FAIL"), banner), "FAIL")
        session.keys("Escape")
        check(session.exit_status() == 1, "exit status after Esc")
    finally:
        session.close()
        shutil.rmtree(folder, ignore_errors=True)


def a_notice():
    """A counter that never answers: the cycle fails and the timeout's notice
    shares row 25 with the banner, which gives up what follows its colon
    for it."""
    folder = run_dir()
    write_settings(folder, "[clock]\nscale = 0\n[speaker]\nbackend = none\n[bench]\nsilent = counter\n")
    session = Session('"%s"' % M2, folder, cols=80, rows=25, term=TERM)
    try:
        session.to_main_screen("q")
        session.keys("F9")
        session.wait_for(lambda s: "FAIL" in s[1], "FAIL")
        line = session.wait_text("sent nothing")[24]
        check(line.startswith("SIMULATED BENCH  GPIB: address 2 sent nothing"),
              "row 25 shows %r" % line)
        compare(session, with_notice_line(main_screen("FAIL"), line.rstrip()), "FAIL with a notice")
        if HAS_TITLE:
            check(session.title() == BANNER + " (virtual clock)", "title %r" % session.title())
        session.keys("Escape")
        check(session.exit_status() == 1, "exit status after Esc")
    finally:
        session.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    every_screen()
    a_notice()
    print("screens end-to-end under TERM=%s: passed" % TERM)


if __name__ == "__main__":
    main()
