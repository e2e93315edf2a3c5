#!/usr/bin/env bash
# Starts and stops the services of the network tests (CTest fixtures).
#   service.sh start-bench RUNDIR NAME M2BENCH [OPTIONS...]
#       starts m2-bench on free ports, waits (bounded) for its "ready" line;
#       its pid goes to RUNDIR/NAME.pid, its output to RUNDIR/NAME.log
#   service.sh start-portmap RUNDIR
#       starts `rpcbind -f` when run as root and no portmapper answers on
#       port 111; its pid goes to RUNDIR/rpcbind.pid
#   service.sh stop RUNDIR NAME
#       ends the process recorded in RUNDIR/NAME.pid, and only that one
#   service.sh port RUNDIR NAME SERVICE
#       prints the port m2-bench took for SERVICE (VXI-11, Prologix, Modbus,
#       "meter socket", ...)
set -euo pipefail

wait_for() { # tries, then a command that succeeds when ready
    local tries=$1
    shift
    for ((i = 0; i < tries; i++)); do
        if "$@"; then return 0; fi
        sleep 0.02
    done
    return 1
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Gone once it has exited, even before whoever adopted it has reaped it.
gone() { [ ! -e "/proc/$1" ] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }

case "$1" in
start-bench)
    rundir=$2 name=$3 bench=$4
    shift 4
    mkdir -p "$rundir"
    log="$rundir/$name.log"
    : >"$log"
    "$bench" --vxi11-port 0 --prologix-port 0 --modbus-port 0 --socket-port 0 "$@" >"$log" 2>&1 &
    echo $! >"$rundir/$name.pid"
    if ! wait_for 500 grep -q "m2-bench: ready" "$log"; then
        echo "m2-bench did not come up:" >&2
        cat "$log" >&2
        "$0" stop "$rundir" "$name"
        exit 1
    fi
    cat "$log"
    ;;
start-portmap)
    rundir=$2
    mkdir -p "$rundir"
    rm -f "$rundir/rpcbind.pid"
    if port_open 111; then
        echo "a portmapper runs already: left alone"
    elif [ "$(id -u)" -ne 0 ]; then
        echo "no portmapper, and rpcbind needs root: the tests that need one are skipped"
    else
        rpcbind -f >"$rundir/rpcbind.log" 2>&1 &
        echo $! >"$rundir/rpcbind.pid"
        if ! wait_for 500 port_open 111; then
            echo "rpcbind did not come up:" >&2
            cat "$rundir/rpcbind.log" >&2
            "$0" stop "$rundir" rpcbind
            exit 1
        fi
        echo "rpcbind started, pid $(cat "$rundir/rpcbind.pid")"
    fi
    ;;
stop)
    pidfile="$2/$3.pid"
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    kill -TERM "$pid" 2>/dev/null || exit 0
    wait_for 250 gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
    ;;
port)
    sed -n "s/^m2-bench: $4 .* on [^ ]*:\([0-9][0-9]*\).*/\1/p" "$2/$3.log" | head -1
    ;;
*)
    echo "usage: $0 start-bench|start-portmap|stop|port ..." >&2
    exit 2
    ;;
esac
