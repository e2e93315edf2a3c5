"""Drives a program in a private tmux server and reads its screen back.

Each session gets its own server socket, so tests never touch a user's tmux
and never each other; the server is killed when the session closes.
"""
import atexit
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# PC attribute colour number -> ANSI colour number (the orders differ).
PC_TO_ANSI = [0, 4, 2, 6, 1, 5, 3, 7]
ANSI_TO_PC = {a: p for p, a in enumerate(PC_TO_ANSI)}
SESSION_NUMBERS = itertools.count()


def check(condition, message):
    """A test's assertion, with the message it fails with."""
    if not condition:
        raise AssertionError(message)


class Cell:
    __slots__ = ("ch", "fg", "bg", "bold", "blink")

    def __init__(self, ch=" ", fg=None, bg=None, bold=False, blink=False):
        self.ch, self.fg, self.bg, self.bold, self.blink = ch, fg, bg, bold, blink

    def pc_attr(self):
        """The PC attribute byte these colours stand for (default colours as 7 on 0)."""
        fg = 7 if self.fg is None else self.fg
        bg = 0 if self.bg is None else self.bg
        bright = 8 if (self.bold or fg >= 8) else 0
        return (0x80 if self.blink else 0) | (ANSI_TO_PC[bg % 8] << 4) | ANSI_TO_PC[fg % 8] | bright


def parse_screen(text):
    """capture-pane -e -p output -> rows of Cells (SGR state carried across)."""
    rows = []
    state = Cell()
    for line in text.split("\n"):
        row = []
        i = 0
        while i < len(line):
            m = re.match(r"\x1b\[([0-9;:]*)m", line[i:])
            if m:
                codes = [int(c) if c else 0 for c in re.split("[;:]", m.group(1))]
                j = 0
                while j < len(codes):
                    c = codes[j]
                    if c == 0:
                        state = Cell()
                    elif c == 1:
                        state.bold = True
                    elif c == 22:
                        state.bold = False
                    elif c == 5:
                        state.blink = True
                    elif c == 25:
                        state.blink = False
                    elif 30 <= c <= 37:
                        state.fg = c - 30
                    elif 90 <= c <= 97:
                        state.fg = c - 90 + 8
                    elif c == 39:
                        state.fg = None
                    elif 40 <= c <= 47:
                        state.bg = c - 40
                    elif 100 <= c <= 107:
                        state.bg = c - 100
                    elif c == 49:
                        state.bg = None
                    elif c in (38, 48) and j + 2 < len(codes) and codes[j + 1] == 5:
                        if c == 38:
                            state.fg = codes[j + 2]
                        else:
                            state.bg = codes[j + 2] % 8
                        j += 2
                    j += 1
                i += len(m.group(0))
                continue
            if line[i] == "\x1b":  # another escape: skip it
                i += 1
                continue
            row.append(Cell(line[i], state.fg, state.bg, state.bold, state.blink))
            i += 1
        rows.append(row)
    return rows


def session_members(sid):
    """(pid, name) of the live processes in session sid."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name stands in parentheses and may hold spaces; the fields after it
        # are state, ppid, pgrp, session.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == sid and fields[0] != "Z":
            members.append((int(entry), name))
    return members


class Session:
    def __init__(self, command, cwd, cols=80, rows=26, env=None, term="tmux-256color"):
        self.socket = "m2-e2e-%d-%d-%d" % (os.getpid(), int(time.time() * 1000) % 100000, next(SESSION_NUMBERS))
        self.cwd = cwd
        self.status_file = os.path.join(cwd, ".exit_status")
        # tmux gives a pane its own TERM (default-terminal) over new-session's
        # -e, so the shell sets the one asked for.
        shell = "TERM=%s; export TERM; %s; echo $? > %s" % (term, command, self.status_file)
        environment = []
        for k, v in (env or {}).items():
            environment += ["-e", "%s=%s" % (k, v)]
        # The pane stays after the program ends, so its last screen can be read.
        config = os.path.join(cwd, ".tmux.conf")
        with open(config, "w") as f:
            f.write("set -g remain-on-exit on\n")
        self.tmux("-f", config, "new-session", "-d", "-x", str(cols), "-y", str(rows),
                  "-c", cwd, *environment, "sh", "-c", shell)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True,
                              capture_output=True, text=True).stdout

    def close(self):
        """Ends the server and waits for what ran in the pane to end with it.

        The pane's shell leads a session of its own, so its processes are found
        by session id even once the shell is gone. A program still there 10 s
        after its terminal went (a sanitizer's leak check can stall at exit on a
        loaded machine) is killed and named on stderr, so that no test leaves
        a process spinning behind it."""
        try:
            leader = int(self.tmux("display-message", "-p", "#{pane_pid}").strip())
        except (subprocess.CalledProcessError, ValueError):
            leader = None
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        if leader is None:
            return
        deadline = time.time() + 10
        while session_members(leader) and time.time() < deadline:
            time.sleep(0.02)
        for pid, name in session_members(leader):
            print("tmux session %s: %s (pid %d) still running 10 s after its terminal closed; killed"
                  % (self.socket, name, pid), file=sys.stderr)
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def text(self):
        return self.tmux("capture-pane", "-p", "-N").split("\n")

    def cells(self):
        return parse_screen(self.tmux("capture-pane", "-p", "-e", "-N"))

    def cursor(self):
        x, y = self.tmux("display-message", "-p", "#{cursor_x},#{cursor_y}").strip().split(",")
        return int(x) + 1, int(y) + 1

    def title(self):
        return self.tmux("display-message", "-p", "#{pane_title}").rstrip("\n")

    def pid(self):
        return int(self.tmux("display-message", "-p", "#{pane_pid}").strip())

    def wait_for(self, predicate, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.text()
            if predicate(screen):
                return screen
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s; screen:\n%s" % (what, "\n".join(self.text())))

    def wait_text(self, needle, timeout=10.0):
        return self.wait_for(lambda s: any(needle in row for row in s), repr(needle), timeout)

    def to_main_screen(self, mode="p"):
        """Through the start dialogs of a station: `mode` at the mode menu,
        results not saved; returns at the main screen."""
        self.wait_text("select :")
        self.keys(mode)
        self.wait_text("save the data file")
        self.keys("n")
        self.wait_text("--- NOT SAVE ---")

    def exit_status(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.status_file):
                with open(self.status_file) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.05)
        raise AssertionError("the program did not end")


def run_dir():
    """A fresh run folder with its data/ subdirectory, removed when the test
    program ends (its stations and benches are stopped by then)."""
    path = tempfile.mkdtemp(prefix="m2-e2e-")
    atexit.register(shutil.rmtree, path, True)
    os.mkdir(os.path.join(path, "data"))
    return path
