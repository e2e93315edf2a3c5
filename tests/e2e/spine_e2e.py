"""The built station in a real terminal: mode menu, main screen colours,
device number keys, Esc and the exit status."""
import os
import sys

from tmux_session import Session, check, run_dir

M2 = os.path.abspath(sys.argv[1])

MENU_ROWS = {
    5: "\t\t\t    Select Device : M2    ",
    9: "\t\t\t    ======================   ",
    10: "\t\t\t        Select Mode          ",
    11: "\t\t\t    ======================   ",
    13: "\t\t\t         [ P ]  Prod         ",
    14: "\t\t\t         [ Q ]  Qc           ",
    15: "\t\t\t         [ S ]  Sample       ",
    16: "\t\t\t         [ X ]  eXit         ",
    18: "\t\t\t     \tselect :            ",
}


def expand(text):
    return text.expandtabs(8)


def attr_of(cells, x, y):
    return cells[y - 1][x - 1].pc_attr()


def check_span(cells, x1, x2, y, text, attr):
    row = cells[y - 1]
    got = "".join(c.ch for c in row[x1 - 1:x2])
    check(got == text, "row %d columns %d-%d: %r, expected %r" % (y, x1, x2, got, text))
    for x in range(x1, x2 + 1):
        check(attr_of(cells, x, y) == attr,
              "row %d column %d: attribute %d, expected %d" % (y, x, attr_of(cells, x, y), attr))


def main():
    session = Session('"%s"' % M2, run_dir())
    try:
        screen = session.wait_text("Select Mode")
        for row, text in MENU_ROWS.items():
            check(screen[row - 1].rstrip() == expand(text).rstrip(),
                  "menu row %d: %r" % (row, screen[row - 1]))
        check(session.cursor() == (len(expand(MENU_ROWS[18])) + 1, 18),
              "cursor %s, expected after 'select :' and 12 spaces" % (session.cursor(),))

        session.keys("r")
        session.keys("F5")
        session.wait_text("Select Mode")
        session.keys("p")
        screen = session.wait_for(lambda s: any("TEST RESULT" in r or "save the data" in r for r in s),
                                  "the save dialog or the main screen")
        if any("save the data" in r for r in screen):
            session.keys("n")
        session.wait_text("TEST RESULT")
        session.wait_text("--- NOT SAVE ---")

        cells = session.cells()
        check_span(cells, 55, 67, 2, " TEST RESULT ", 112)
        for x1, x2, text, attr in [(2, 5, " No ", 96), (38, 46, "  Data   ", 96), (48, 56, "   LOL   ", 96),
                                   (58, 66, "   HIL   ", 96), (68, 78, " Bin & Rem ", 48)]:
            check_span(cells, x1, x2, 4, text, attr)
        check_span(cells, 3, 10, 24, "F9,ENTER", 116)
        check_span(cells, 12, 15, 24, "Test", 112)
        check_span(cells, 42, 57, 24, "--- NOT SAVE ---", 112)
        check_span(cells, 1, 1, 1, " ", 23)

        session.keys("F1")
        session.keys("F1")
        session.keys("F2")
        session.wait_for(lambda s: s[1][11:17] == "     1", "device number 1")

        session.keys("Escape")
        status = session.exit_status()
        check(status == 1, "exit status %d, expected 1" % status)
    finally:
        session.close()
    print("spine end-to-end: passed")


if __name__ == "__main__":
    main()
