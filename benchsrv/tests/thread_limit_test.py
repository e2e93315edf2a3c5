"""m2-bench under a limit on tasks (RLIMIT_NPROC, as a service manager's
TasksMax sets one): connections whose thread cannot be made are refused
with a message, and m2-bench goes on serving the others, and new ones once
threads are free again. As root, m2-bench runs as a user id that no
account and no process has (the limit does not hold for root, and it counts
every task of the user: other tests run as nobody at the same time); it is
started and stopped here by its pid.

    thread_limit_test.py M2BENCH
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

M2BENCH = sys.argv[1]
SPARE_TASKS = 14  # m2-bench's own threads (main, an acceptor for each of its 9 sockets) and a few connections


def tasks_of(uid):
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat("/proc/%s" % pid).st_uid == uid:
                count += len(os.listdir("/proc/%s/task" % pid))
        except OSError:
            pass
    return count


def unused_uid():
    """A user id of no account that no process runs as."""
    taken = {entry.pw_uid for entry in pwd.getpwall()}
    for uid in range(64000, 65000):
        if uid not in taken and tasks_of(uid) == 0:
            return uid
    raise AssertionError("no free user id in 64000-64999")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def ask_version(sock):
    """The adapter's version line; None when the connection was closed."""
    try:
        sock.sendall(b"++ver\n")
        sock.settimeout(5)
        reply = b""
        while not reply.endswith(b"\r\n"):
            chunk = sock.recv(256)
            if not chunk:
                return None
            reply += chunk
        return reply
    except (ConnectionResetError, BrokenPipeError):
        return None


def main():
    run = tempfile.mkdtemp(prefix="m2-bench-tasks-")
    os.chmod(run, 0o755)
    bench = os.path.join(run, "m2-bench")
    shutil.copy(M2BENCH, bench)
    # No [bench] keys: the defaults, whatever PLATFORM.INI the folder may hold.
    open(os.path.join(run, "none.ini"), "w").close()
    # Every connection comes from 127.0.0.1: only the limit on tasks may refuse one.
    command = [bench, "--vxi11-port", "0", "--prologix-port", "0", "--modbus-port", "0", "--socket-port", "0",
               "--max-per-address", "100000", "--no-portmap", "--config", os.path.join(run, "none.ini")]
    uid = os.getuid()
    if uid == 0:
        uid = unused_uid()
        command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + command
    limit = tasks_of(uid) + SPARE_TASKS
    command = ["prlimit", "--nproc=%d:%d" % (limit, limit)] + command
    log_path = os.path.join(run, "m2-bench.log")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    with open(log_path, "w") as log:
        bench_process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, cwd=run, env=env)
    sockets = []
    try:
        until = time.time() + 10
        text = ""
        while "m2-bench: ready" not in text and time.time() < until and bench_process.poll() is None:
            time.sleep(0.02)
            text = open(log_path).read()
        check("m2-bench: ready" in text, "m2-bench did not come up:\n" + text)
        port = int(text.split("Prologix adapter on 127.0.0.1:")[1].split()[0])

        served = refused = 0
        for _ in range(3 * SPARE_TASKS):
            time.sleep(0.01)
            check(bench_process.poll() is None, "m2-bench died:\n" + open(log_path).read())
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            sockets.append(sock)
            if ask_version(sock):
                served += 1
            else:
                refused += 1
        check(bench_process.poll() is None, "m2-bench died:\n" + open(log_path).read())
        check(served > 0 and refused > 0, "served %d, refused %d: the limit did not bite" % (served, refused))
        text = open(log_path).read()
        check("no thread for this connection" in text, "no message on the refused connections:\n" + text)

        for sock in sockets:
            sock.close()
        sockets.clear()
        answered = None
        until = time.time() + 10
        while not answered and time.time() < until:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            answered = ask_version(sock)
            sock.close()
            if not answered:
                time.sleep(0.1)
        check(answered is not None, "no connection served after the others ended")
        print("m2-bench under %d tasks: %d connections served, %d refused with a message, served again after"
              % (limit, served, refused))
    finally:
        for sock in sockets:
            sock.close()
        if bench_process.poll() is None:
            bench_process.send_signal(signal.SIGTERM)
        status = bench_process.wait(timeout=10)
        shutil.rmtree(run, ignore_errors=True)
    check(status == 0, "m2-bench ended with status %d" % status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
