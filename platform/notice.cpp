// Platform notices: the sink the console set, or stderr before it has one.
// While an alarm stands, the sink goes on showing it; later notices still
// reach stderr when there is no sink. The trace and the system log get
// every notice, the alarm included, whatever is shown.
#include "platform/notice.h"

#include "platform/trace.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
void (*current_sink)(const std::string&) = nullptr;
std::string standing_alarm;

struct system_log {
    std::string identifier, socket_path;
    int fd = -1;
} log_to;

// syslog priorities (facility user): notice, and critical for an alarm.
constexpr int PRIORITY_NOTICE = 8 + 5;
constexpr int PRIORITY_ALARM = 8 + 2;

bool log_connect()
{
    if (log_to.fd >= 0)
        return true;
    sockaddr_un address{};
    if (log_to.socket_path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, log_to.socket_path.c_str(), log_to.socket_path.size() + 1);
    log_to.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (log_to.fd < 0)
        return false;
    if (connect(log_to.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(log_to.fd);
        log_to.fd = -1;
        return false;
    }
    return true;
}

// One datagram in the format of syslog(3): <PRI>TIMESTAMP IDENT[PID]: TEXT.
void log_send(int priority, const std::string& text)
{
    if (log_to.identifier.empty() || !log_connect())
        return;
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%b %e %T", &local);
    const std::string message = "<" + std::to_string(priority) + ">" + stamp + " " + log_to.identifier + "[" +
                                std::to_string(getpid()) + "]: " + text;
    if (send(log_to.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
        // The log was restarted: the next notice connects afresh.
        close(log_to.fd);
        log_to.fd = -1;
    }
}

void keep(int priority, const std::string& text)
{
    if (trace_enabled())
        trace_event("notice", {trace_text(text.data(), text.size())});
    log_send(priority, text);
}

void show(const std::string& text)
{
    if (current_sink)
        current_sink(standing_alarm.empty() ? text : standing_alarm);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}
} // namespace

void notice(const std::string& text)
{
    keep(PRIORITY_NOTICE, text);
    show(text);
}

void notice_set_sink(void (*sink)(const std::string&))
{
    // The screen that showed a standing alarm is gone: say it where it stays.
    if (current_sink && !sink && !standing_alarm.empty())
        std::fprintf(stderr, "%s\n", standing_alarm.c_str());
    current_sink = sink;
}

void notice_alarm(const std::string& text)
{
    standing_alarm = text;
    keep(PRIORITY_ALARM, text);
    show(text);
}

void notice_alarm_clear() { standing_alarm.clear(); }

void notice_log_open(const std::string& identifier, const std::string& socket_path)
{
    notice_log_close();
    log_to.identifier = identifier;
    log_to.socket_path = socket_path;
}

void notice_log_close()
{
    if (log_to.fd >= 0)
        close(log_to.fd);
    log_to = {};
}

std::string notice_fitted(const std::string& text, std::size_t room)
{
    const std::size_t first = text.find(": "), last = text.rfind(": ");
    // "where: what" already leads with what happened.
    if (text.size() <= room || first == last)
        return text;
    return text.substr(last + 2) + " (" + text.substr(0, last) + ")";
}
