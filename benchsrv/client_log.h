// What m2-bench says about its clients: one line each on its error output,
// "m2-bench: SERVICE: PEER: text". A client's bytes can reach these lines
// (a command an instrument does not know, quoted), so every byte that is a
// control character or above 0x7E is written as \xHH and a backslash as \\:
// no client can move the cursor, clear the screen or forge a line.
// Each connection may say LOG_BURST lines at once and one more every
// LOG_REFILL_MS after that, and all clients together (connections that come
// and go, connections refused) LOG_ALL_BURST lines at once and one more
// every LOG_ALL_REFILL_MS. What goes beyond is dropped and counted; a
// connection's count is said with its next line that passes, or when it
// ends, and the count dropped for all together with the next line of any;
// but a count is said at most once every LOG_NOTE_MS, of all counts
// together: until then the counts grow, and a connection that ends before
// its count could be said leaves it to the count of all together.
#pragma once

#include <string>

constexpr int LOG_BURST = 10;
constexpr double LOG_REFILL_MS = 1000;
constexpr int LOG_ALL_BURST = 100;
constexpr double LOG_ALL_REFILL_MS = 100;
constexpr double LOG_NOTE_MS = 1000;

// `text` with its control characters, bytes above 0x7E and backslashes escaped.
std::string client_log_escape(const std::string& text);

// One line about a client that has no log of its own (a connection refused
// before it was served); only the limit of all clients together holds it.
void client_log_say(const std::string& service, const std::string& peer, const std::string& text);

// Lines that may be said now out of `burst`, one more every `refill_ms`.
struct log_credit {
    log_credit(int burst, double refill_ms);
    bool take(); // one line's worth, when there is one

    int burst;
    double refill_ms, credit, at_ms;
};

class client_log {
public:
    // The log of one connection, and of the thread that serves it while it lives.
    client_log(std::string service, std::string peer);
    ~client_log();
    client_log(const client_log&) = delete;
    client_log& operator=(const client_log&) = delete;

    void say(const std::string& text);

    // The log of the calling thread's connection; null on any other thread.
    static client_log* of_this_thread();

private:
    std::string service_, peer_;
    log_credit credit_{LOG_BURST, LOG_REFILL_MS};
    long dropped_ = 0;  // since the last line said
    client_log* outer_; // the thread's log before this one
};

// A platform notice sink for m2-bench: a notice given on a connection's
// thread (the bench refusing a client's command) goes to that connection's
// log; any other is said as it is, escaped.
void client_log_notice(const std::string& text);
