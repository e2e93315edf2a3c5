// The guardian's split and its wait. The guardian takes every signal through
// a signalfd, so that none ends or stops it: the station's end and stops
// come as SIGCHLD, and a signal some process sent (si_code of SI_USER and
// the like, 0 or below) is passed on to the station. Signals the kernel
// sends itself (the terminal's keys, a hang-up, a background read) have a
// positive si_code; the terminal sends its own to the station too.
#include "platform/guard.h"

#include "platform/clock.h"
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int report_fd = -1;    // the station's end of the state pipe
int took_over_fd = -1; // the station's end of the guardian's pipe
unsigned reported = GUARD_AT_REST;

void guarded_signals(sigset_t& set)
{
    sigemptyset(&set);
    for (int signo : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM,
                      SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                      SIGABRT, SIGTRAP, SIGSYS})
        sigaddset(&set, signo);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
        sigaddset(&set, signo);
}

// The last state byte the station sent; the pipe closed at its end.
void read_state(int& fd, unsigned& bench)
{
    unsigned char bytes[64];
    for (;;) {
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n > 0) {
            bench = bytes[n - 1];
            continue;
        }
        if (n == 0) {
            close(fd);
            fd = -1;
        }
        return;
    }
}

std::string how_it_ended(pid_t station, int status)
{
    const std::string who = "the station (pid " + std::to_string(station) + ")";
    if (WIFSIGNALED(status))
        return who + " was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return who + " exited with status " + std::to_string(WEXITSTATUS(status));
}

[[noreturn]] void guard_run(const guard_hooks& hooks, pid_t station, int state_fd, int back_fd,
                            const sigset_t& guarded)
{
    // The guardian writes to the terminal and to the station's pipe, both of
    // which may be gone.
    signal(SIGPIPE, SIG_IGN);
    const int signals = signalfd(-1, &guarded, SFD_CLOEXEC | SFD_NONBLOCK);
    unsigned bench = GUARD_AT_REST;
    bool stopped = false, acted_in_this_stop = false, tell_station = false;
    double stopped_at_ms = 0;
    int status = 0;
    for (bool ended = false; !ended;) {
        const bool watching_stop = stopped && !acted_in_this_stop && (bench & GUARD_SUPPLY_ON);
        int timeout_ms = -1;
        if (watching_stop)
            timeout_ms = std::max(0, static_cast<int>(std::ceil(stopped_at_ms + GUARD_STOP_LIMIT_MS - clock_real_ms())));
        if (signals < 0 && timeout_ms < 0)
            timeout_ms = 100; // without its signalfd the guardian looks for the station's end itself
        pollfd fds[2] = {{signals, POLLIN, 0}, {state_fd, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
            usleep(100000); // not with these descriptors; waitpid below still sees the station
        if (fds[1].revents)
            read_state(state_fd, bench);
        signalfd_siginfo info;
        while (signals >= 0 && read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            if (info.ssi_signo != SIGCHLD && info.ssi_code <= 0)
                kill(station, static_cast<int>(info.ssi_signo));
        int wait_status;
        while (!ended && waitpid(station, &wait_status, WNOHANG | WUNTRACED | WCONTINUED) == station) {
            if (WIFSTOPPED(wait_status)) {
                stopped = true;
                acted_in_this_stop = false;
                stopped_at_ms = clock_real_ms();
            } else if (WIFCONTINUED(wait_status)) {
                stopped = false;
                // A station that went on while the guardian was at work is
                // woken once more to read what it did.
                if (tell_station)
                    kill(station, SIGCONT);
                tell_station = false;
            } else {
                ended = true;
                status = wait_status;
            }
        }
        if (!ended && stopped && !acted_in_this_stop && (bench & GUARD_SUPPLY_ON) &&
            clock_real_ms() >= stopped_at_ms + GUARD_STOP_LIMIT_MS) {
            acted_in_this_stop = true;
            const guard_outcome outcome = hooks.safe_state("the station (pid " + std::to_string(station) + ") has been stopped for " +
                                 std::to_string(static_cast<int>(GUARD_STOP_LIMIT_MS / 1000)) +
                                 " s with the supply possibly on",
                             true);
            if (outcome != guard_outcome::nothing) {
                const char byte = static_cast<char>(outcome);
                [[maybe_unused]] ssize_t n = write(back_fd, &byte, 1);
                tell_station = true;
            }
        }
    }
    if (state_fd >= 0)
        read_state(state_fd, bench);
    int exit_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    if (WIFSIGNALED(status) && hooks.give_terminal_back)
        hooks.give_terminal_back();
    if (bench != GUARD_AT_REST && hooks.safe_state(how_it_ended(station, status) + " in the middle of a test", false) ==
                                      guard_outcome::bench_not_confirmed)
        exit_status = EXIT_STATUS_SUPPLY_ON;
    // Nothing of the guardian's needs tearing down, and the shell waits for
    // this exit: no exit handlers (nor a sanitizer's leak check of a process
    // that only waited).
    std::fflush(nullptr);
    _exit(exit_status);
}

} // namespace

bool guard_start(const guard_hooks& hooks)
{
    int state[2], back[2];
    if (pipe2(state, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    if (pipe2(back, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(state[0]);
        close(state[1]);
        return false;
    }
    // Blocked before the split, so that no signal finds the guardian
    // without its signalfd; the station gets the mask back.
    sigset_t guarded, before;
    guarded_signals(guarded);
    sigprocmask(SIG_BLOCK, &guarded, &before);
    const pid_t guardian = getpid();
    const pid_t station = fork();
    if (station < 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        for (int fd : {state[0], state[1], back[0], back[1]})
            close(fd);
        return false;
    }
    if (station > 0) {
        close(state[1]);
        close(back[0]);
        guard_run(hooks, station, state[0], back[1], guarded);
    }
    // A guardian killed outright leaves the station unguarded: it then ends
    // as SIGTERM ends it, its own safe state first.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (getppid() != guardian)
        raise(SIGTERM);
    close(state[0]);
    close(back[1]);
    report_fd = state[1];
    took_over_fd = back[0];
    return true;
}

void guard_report(unsigned bits)
{
    if (report_fd < 0 || bits == reported)
        return;
    const unsigned char byte = static_cast<unsigned char>(bits);
    if (write(report_fd, &byte, 1) == 1)
        reported = bits;
}

guard_outcome guard_took_over()
{
    guard_outcome news = guard_outcome::nothing;
    char bytes[16];
    ssize_t n;
    while (took_over_fd >= 0 && (n = read(took_over_fd, bytes, sizeof bytes)) > 0)
        news = static_cast<guard_outcome>(bytes[n - 1]);
    return news;
}
