// The thread's log is a thread_local pointer: the bench's notices reach
// their sink with no word of the connection they came from, but always on
// the thread that serves it.
#include "benchsrv/client_log.h"

#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

thread_local client_log* this_thread_log = nullptr;

void write_line(const std::string& line)
{
    const std::string escaped = client_log_escape(line);
    std::fprintf(stderr, "m2-bench: %s\n", escaped.c_str());
}

// The limit of all clients together, and when a count of lines dropped
// was last said.
std::mutex all_mutex;
log_credit all_credit{LOG_ALL_BURST, LOG_ALL_REFILL_MS};
long all_dropped = 0;
double note_at_ms = -LOG_NOTE_MS;

// Whether a count of lines dropped may be said now; it is then counted as
// said. Under all_mutex.
bool note_due()
{
    const double now = clock_real_ms();
    if (now - note_at_ms < LOG_NOTE_MS)
        return false;
    note_at_ms = now;
    return true;
}

// Writes `line` when all clients together may say one more; else counts
// the `lines` it stands for as dropped.
void write_within_all(const std::string& line, long lines = 1)
{
    std::lock_guard lock(all_mutex);
    if (!all_credit.take()) {
        all_dropped += lines;
        return;
    }
    if (all_dropped > 0 && note_due()) {
        write_line(std::to_string(all_dropped) + " lines about clients were dropped (all together at most " +
                   std::to_string(LOG_ALL_BURST) + " at once, then " +
                   std::to_string(static_cast<int>(1000 / LOG_ALL_REFILL_MS)) + " a second)");
        all_dropped = 0;
    }
    write_line(line);
}

std::string about(const std::string& service, const std::string& peer, const std::string& text)
{
    return service + ": " + peer + ": " + text;
}

// Whether the count of a connection's dropped lines may be said now; when
// not and `ending`, the count goes to that of all together.
bool connection_note_due(long dropped, bool ending)
{
    std::lock_guard lock(all_mutex);
    if (note_due())
        return true;
    if (ending)
        all_dropped += dropped;
    return false;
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
    write_within_all(about(service, peer, text));
}

log_credit::log_credit(int burst, double refill_ms)
    : burst(burst), refill_ms(refill_ms), credit(burst), at_ms(clock_real_ms())
{
}

bool log_credit::take()
{
    const double now = clock_real_ms();
    credit = std::min<double>(burst, credit + (now - at_ms) / refill_ms);
    at_ms = now;
    if (credit < 1)
        return false;
    credit -= 1;
    return true;
}

client_log::client_log(std::string service, std::string peer)
    : service_(std::move(service)), peer_(std::move(peer)), outer_(this_thread_log)
{
    this_thread_log = this;
}

client_log::~client_log()
{
    if (dropped_ > 0 && connection_note_due(dropped_, true))
        write_within_all(about(service_, peer_,
                               std::to_string(dropped_) + " more lines about this connection were dropped; it has ended"),
                         dropped_);
    this_thread_log = outer_;
}

void client_log::say(const std::string& text)
{
    if (!credit_.take()) {
        ++dropped_;
        return;
    }
    if (dropped_ > 0 && connection_note_due(dropped_, false)) {
        write_within_all(about(service_, peer_,
                               std::to_string(dropped_) + " lines about this connection were dropped (at most " +
                                   std::to_string(LOG_BURST) + " at once, then one a second)"),
                         dropped_);
        dropped_ = 0;
    }
    write_within_all(about(service_, peer_, text));
}

client_log* client_log::of_this_thread() { return this_thread_log; }

void client_log_notice(const std::string& text)
{
    if (this_thread_log)
        this_thread_log->say(text);
    else
        write_line(text);
}
