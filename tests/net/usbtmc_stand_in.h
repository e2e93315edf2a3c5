// A stand-in for the kernel's usbtmc device, for the USB link's tests where
// no USB instrument is at hand: a pseudo-terminal whose far side behaves as
// the driver's device does for the station, each write a command to an
// instrument of a gpib_peer and its reply handed back in one piece, read in
// one read() as the driver gives one. Modes make it misbehave.
#pragma once

#include "benchsrv/gpib_peer.h"
#include "platform/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

class usbtmc_stand_in {
public:
    enum class mode {
        answers,  // every query's reply at once
        silent,   // takes commands, never answers
        flood,    // answers a query with carriage returns without end
        hangs_up, // goes away after the first command
        late,     // sends the first reply LATE_MS after its command
    };
    static constexpr int LATE_MS = 600;

    usbtmc_stand_in(gpib_peer& peer, int address, mode m = mode::answers) : peer_(peer), address_(address), mode_(m)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        path_ = ptsname(master_);
        // Raw, as a device file is: no echo, no line discipline. The
        // setting stays with the terminal while its master is open.
        const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (slave >= 0 && tcgetattr(slave, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
        }
        if (slave >= 0)
            close(slave);
        if (pipe2(stop_, O_CLOEXEC) == 0)
            thread_ = std::thread([this] { serve(); });
    }

    ~usbtmc_stand_in()
    {
        if (thread_.joinable()) {
            const char byte = 1;
            [[maybe_unused]] ssize_t n = write(stop_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : {master_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }

    std::string resource() const { return "USB::" + path_ + "::INSTR"; }

private:
    // False when stopped. A held reply goes out once it is due.
    bool wait(short events)
    {
        for (;;) {
            const double now = clock_real_ms();
            if (!held_.empty() && now >= held_due_ms_) {
                const std::string late = held_;
                held_.clear();
                if (!send(late))
                    return false;
                continue;
            }
            const int ms = held_.empty() ? -1 : static_cast<int>(held_due_ms_ - now) + 1;
            pollfd p[2] = {{master_, events, 0}, {stop_[0], POLLIN, 0}};
            const int rc = poll(p, 2, ms);
            if (rc > 0 && p[1].revents)
                return false;
            if (rc > 0 && (p[0].revents & POLLHUP))
                poll(nullptr, 0, 5); // nobody has the device open
            if (rc > 0)
                return true;
        }
    }

    bool send(const std::string& bytes)
    {
        std::size_t at = 0;
        while (at < bytes.size()) {
            if (!wait(POLLOUT))
                return false;
            const ssize_t n = write(master_, bytes.data() + at, bytes.size() - at);
            if (n > 0)
                at += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve()
    {
        std::string in;
        bool first = true;
        while (wait(POLLIN)) {
            char buffer[512];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            in.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = in.find('\n')) != std::string::npos;) {
                const std::string command = in.substr(0, end + 1);
                in.erase(0, end + 1);
                if (mode_ == mode::hangs_up) {
                    close(master_);
                    master_ = -1;
                    return;
                }
                if (mode_ == mode::silent)
                    continue;
                if (mode_ == mode::flood && command.find('?') != std::string::npos) {
                    const std::string returns(4096, '\r');
                    while (send(returns)) {
                    }
                    return;
                }
                peer_.write(address_, command, true);
                std::string reply;
                while (peer_.reply_pending(address_)) {
                    std::string piece;
                    bool end_of_reply = false;
                    peer_.read(address_, 1024, -1, clock_real_ms() + 2000, piece, end_of_reply);
                    reply += piece;
                    if (end_of_reply || piece.empty())
                        break;
                }
                if (reply.empty())
                    continue;
                if (mode_ == mode::late && first) {
                    held_ = reply;
                    held_due_ms_ = clock_real_ms() + LATE_MS;
                    first = false;
                    continue;
                }
                if (!send(reply))
                    return;
            }
        }
    }

    gpib_peer& peer_;
    int address_;
    mode mode_;
    int master_ = -1;
    int stop_[2] = {-1, -1};
    std::string path_;
    std::string held_;
    double held_due_ms_ = 0;
    std::thread thread_;
};
