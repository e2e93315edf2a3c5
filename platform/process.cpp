// Stop requests arrive by signal: the handler stores the signal number and
// writes one byte to a self-pipe, nothing else (async-signal-safe).
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::atomic<int> pending_signal{0};
std::atomic<bool> continued{false};
std::vector<void (*)()> continue_hooks;
bool stopping = false;
int wake_pipe[2] = {-1, -1};
std::vector<void (*)()> stop_hooks;
std::vector<void (*)()> exit_hooks;
void (*exit_handler)(int) = nullptr;
int held_status = 0;

void open_wake_pipe()
{
    if (wake_pipe[0] >= 0)
        return;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;
}

void on_signal(int signo)
{
    // The interrupted code may be about to read errno; a write to a full
    // pipe would change it.
    const int saved_errno = errno;
    pending_signal.store(signo);
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(wake_pipe[1], &byte, 1);
    }
    errno = saved_errno;
}

void on_continue(int) { continued.store(true); }

void run_exit_hooks()
{
    // Each hook runs once even if a hook itself ends up here again.
    auto hooks = std::move(exit_hooks);
    exit_hooks.clear();
    for (auto hook : hooks)
        hook();
}

} // namespace

void process_catch_stop_signals()
{
    open_wake_pipe();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                      SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT})
        sigaction(signo, &sa, nullptr);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
        sigaction(signo, &sa, nullptr);
    // Only a flag, and the interrupted call goes on; a wait for a delay or a
    // key ends early all the same (poll is never restarted), and the next
    // check runs the hooks.
    struct sigaction cont {};
    cont.sa_handler = on_continue;
    cont.sa_flags = SA_RESTART;
    sigemptyset(&cont.sa_mask);
    sigaction(SIGCONT, &cont, nullptr);
    // A peer or pipe that went away makes the write fail with EPIPE, which
    // the layer that wrote reports; the signal would end the station.
    signal(SIGPIPE, SIG_IGN);
}

bool process_drop_privileges(std::string& error)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        error = std::string("cannot read the process's user: ") + std::strerror(errno);
        return false;
    }
    if (ruid == euid && ruid == suid && rgid == egid && rgid == sgid)
        return true;
    // The group first: once the user is given up, the group could not be.
    // The supplementary groups are the user's own (dialout for a serial
    // adapter) and stay.
    if (setresgid(rgid, rgid, rgid) != 0 || setresuid(ruid, ruid, ruid) != 0) {
        error = std::string("cannot give up the privileges the station was started with: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void process_on_stop(void (*hook)()) { stop_hooks.push_back(hook); }

void process_on_exit(void (*hook)()) { exit_hooks.push_back(hook); }

void process_on_continue(void (*hook)()) { continue_hooks.push_back(hook); }

int process_wake_fd()
{
    open_wake_pipe();
    return wake_pipe[0];
}

bool process_stop_requested() { return pending_signal.load() != 0; }

bool process_stopping() { return stopping; }

void process_request_stop(int signo) { on_signal(signo); }

void process_check_stop()
{
    if (continued.exchange(false))
        for (auto hook : continue_hooks)
            hook();
    const int signo = pending_signal.load();
    if (signo == 0 || stopping)
        return;
    stopping = true;
    auto hooks = std::move(stop_hooks);
    stop_hooks.clear();
    for (auto hook : hooks)
        hook();
    process_exit(128 + signo);
}

void process_hold_exit_status(int status) { held_status = status; }

void process_exit(int status)
{
    run_exit_hooks();
    if (held_status != 0)
        status = held_status;
    if (exit_handler) {
        // A test's handler leaves by throwing; reset the stop state for the next test.
        stopping = false;
        held_status = 0;
        pending_signal.store(0);
        if (wake_pipe[0] >= 0) {
            char drain[16];
            while (read(wake_pipe[0], drain, sizeof drain) > 0) {
            }
        }
        exit_handler(status);
    }
    std::exit(status);
}

void process_set_exit_handler(void (*handler)(int)) { exit_handler = handler; }
