// Helpers of the network fault tests: a port where nothing listens, a peer
// that takes connections and bytes but never answers, the platform notices
// a test caused, and a stopwatch in real milliseconds.
#pragma once

#include "benchsrv/tcp_listener.h"
#include "platform/clock.h"
#include "platform/net_socket.h"
#include "platform/notice.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

// A port that was free a moment ago (bound to 0 and let go).
inline unsigned free_port()
{
    tcp_listener probe;
    std::string error;
    probe.listen("127.0.0.1", 0, error);
    return probe.port();
}

// Accepts, reads and drops everything: a gateway or module that hangs.
class mute_peer {
public:
    mute_peer()
    {
        std::string error;
        listener_.listen("127.0.0.1", 0, error);
        listener_.start([](int fd) {
            char scrap[256];
            while (read(fd, scrap, sizeof scrap) > 0) {
            }
        });
    }
    unsigned port() const { return listener_.port(); }

private:
    tcp_listener listener_;
};

// Collects the notices given while it lives.
class notices {
public:
    notices()
    {
        seen().clear();
        notice_set_sink([](const std::string& text) { seen().push_back(text); });
    }
    ~notices() { notice_set_sink(nullptr); }
    const std::vector<std::string>& all() const { return seen(); }
    bool any_with(const std::string& part) const
    {
        for (const auto& text : seen())
            if (text.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::string joined() const
    {
        std::string out;
        for (const auto& text : seen())
            out += text + "\n";
        return out;
    }
    void clear() { seen().clear(); }

private:
    static std::vector<std::string>& seen()
    {
        static std::vector<std::string> list;
        return list;
    }
};

class stopwatch {
public:
    stopwatch() : start_(clock_real_ms()) {}
    double ms() const { return clock_real_ms() - start_; }

private:
    double start_;
};
