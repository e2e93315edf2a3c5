// The thread's log is a thread_local pointer: the bench's notices reach
// their sink with no word of the connection they came from, but always on
// the thread that serves it.
#include "benchsrv/client_log.h"

#include "platform/clock.h"

#include <algorithm>
#include <cstdio>

namespace {

thread_local client_log* this_thread_log = nullptr;

void write_line(const std::string& line)
{
    const std::string escaped = client_log_escape(line);
    std::fprintf(stderr, "m2-bench: %s\n", escaped.c_str());
}

} // namespace

std::string client_log_escape(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte > 0x7E) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

void client_log_say(const std::string& service, const std::string& peer, const std::string& text)
{
    write_line(service + ": " + peer + ": " + text);
}

client_log::client_log(std::string service, std::string peer)
    : service_(std::move(service)), peer_(std::move(peer)), credit_at_ms_(clock_real_ms()), outer_(this_thread_log)
{
    this_thread_log = this;
}

client_log::~client_log()
{
    if (dropped_ > 0)
        client_log_say(service_, peer_,
                       std::to_string(dropped_) + " more lines about this connection were dropped; it has ended");
    this_thread_log = outer_;
}

void client_log::say(const std::string& text)
{
    const double now = clock_real_ms();
    credit_ = std::min<double>(LOG_BURST, credit_ + (now - credit_at_ms_) / LOG_REFILL_MS);
    credit_at_ms_ = now;
    if (credit_ < 1) {
        ++dropped_;
        return;
    }
    credit_ -= 1;
    if (dropped_ > 0) {
        client_log_say(service_, peer_,
                       std::to_string(dropped_) + " lines about this connection were dropped (at most " +
                           std::to_string(LOG_BURST) + " at once, then one a second)");
        dropped_ = 0;
    }
    client_log_say(service_, peer_, text);
}

client_log* client_log::of_this_thread() { return this_thread_log; }

void client_log_notice(const std::string& text)
{
    if (this_thread_log)
        this_thread_log->say(text);
    else
        write_line(text);
}
