#!/usr/bin/env bash
# The terminal front end in a real terminal: runs terminal_probe in tmux on a
# private socket and checks colours, the cursor, decoded keys, the notice
# line, the message of a too small terminal and its redraw, that waiting for
# a key uses no CPU, and that the terminal is back in its normal mode after
# SIGTERM, Ctrl+C, process_exit and a direct std::exit.
# Usage: terminal_test.sh PATH/TO/terminal_probe
set -euo pipefail
probe=$1
# One private server per run of the probe, killed when the run is over.
run=0
socket=
tm() { tmux -L "$socket" -f /dev/null "$@"; }
finish_run() { [ -z "$socket" ] || tm kill-server 2>/dev/null || true; }
trap finish_run EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- screen:" >&2
    tm capture-pane -e -p | cat -v >&2 || true
    exit 1
}

# Waits (up to 10 s) until the pane shows text matching the regex $1.
wait_for() {
    for _ in $(seq 200); do
        tm capture-pane -p | grep -Eq -- "$1" && return 0
        sleep 0.05
    done
    fail "the screen never showed /$1/"
}

# Waits (up to 10 s) until the cursor stands at 0-based column $1, row $2.
wait_for_cursor() {
    for _ in $(seq 200); do
        [ "$(tm display -p '#{cursor_x},#{cursor_y}')" = "$1,$2" ] && return 0
        sleep 0.05
    done
    fail "cursor not at 0-based $1,$2"
}

# CPU ticks (user + system) the process $1 has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# A process waiting for a key must sleep: over 0.5 s it may use a few ticks
# (10 ms each), while a busy loop would use about 50.
check_sleeps_while_waiting() {
    local before after
    before=$(cpu_ticks "$1")
    sleep 0.5
    after=$(cpu_ticks "$1")
    [ $((after - before)) -le 10 ] || fail "$2: used $((after - before)) CPU ticks in 0.5 s"
}

screen_with_colours() { tm capture-pane -e -p | sed 's/\x1b/<E>/g'; }

check_restored() {
    wait_for "^exit=$1\$"
    local modes
    modes=$(tm capture-pane -p -S - | tr '\n' ' ')
    for mode in icanon echo ixon isig; do
        grep -Eq "(^| )$mode( |$)" <<<"$modes" || fail "terminal mode $mode not restored"
    done
    tm capture-pane -p | grep -q Colours && fail "the probe's screen is still shown"
    return 0
}

run_probe() { # TERM value; the probe runs in a shell that reports its end and the terminal modes
    finish_run
    run=$((run + 1))
    socket="console-test-$$-$run"
    tm new-session -d -x 80 -y 26 "env TERM=$1 $probe; echo exit=\$?; stty -a; exec sleep 60"
    wait_for '^pid [0-9]+ ready'
}

# --- 8 colours (TERM=screen): bright foregrounds by bold
run_probe screen
screen=$(screen_with_colours)
grep -q '<E>\[1m<E>\[33m<E>\[41mColours' <<<"$screen" || fail "yellow on red (bold yellow) not drawn"
grep -Eq '<E>\[1;5m<E>\[32m<E>\[40mBlink' <<<"$screen" || fail "blinking light green on black not drawn"
grep -q '<E>\[37m<E>\[44m' <<<"$screen" || fail "light grey on blue not drawn"
wait_for_cursor 29 11
pid=$(tm capture-pane -p | sed -n 's/^pid \([0-9]*\) ready.*/\1/p')
check_sleeps_while_waiting "$pid" "waiting in bioskey"

tm send-keys F1
wait_for '^key 1 3B00'
tm send-keys M-s
wait_for '^key 2 1F00'
tm send-keys Escape
wait_for '^key 3 011B'
tm send-keys S-F2
wait_for '^key 4 5500'
tm send-keys n
wait_for '^PROBE BANNER  probe notice'
tm send-keys p
wait_for '^key 6 1970 polling'
check_sleeps_while_waiting "$pid" "polling kbhit"
tm send-keys a
wait_for '^key 7 1E61'

tm resize-window -x 60 -y 20
wait_for 'needs a terminal of 80 x 25'
wait_for 'This one is 60 x 20'
tm resize-window -x 80 -y 26
wait_for '^  Colours'
grep -q '<E>\[1m<E>\[33m<E>\[41mColours' <<<"$(screen_with_colours)" || fail "no full redraw after enlarging"
tm capture-pane -p | grep -q 'needs a terminal' && fail "the message stayed after enlarging"

kill -TERM "$pid"
check_restored 143

# --- 256 colours (TERM=tmux-256color): bright foregrounds as colours of their own
run_probe tmux-256color
screen=$(screen_with_colours)
grep -q '<E>\[93m<E>\[41mColours' <<<"$screen" || fail "bright yellow on red not drawn as colour 11"
tm send-keys F12
wait_for '^key 1 8600'
tm send-keys q
check_restored 0

# --- Ctrl+C from the keyboard stops it as SIGINT does
run_probe xterm-256color
tm send-keys C-c
check_restored 130

# --- a direct std::exit gives the terminal back too
run_probe screen
tm send-keys x
check_restored 5
echo "terminal front end: all checks passed"
