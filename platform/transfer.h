// One transfer with a peer (an instrument command, a read, a device clear):
// the limits it runs under and the waits and reads that keep to them. Every
// loop of a board or transport over its link takes its bytes through one
// transfer, and every pass of every such loop checks, before it waits or
// reads, the three things that end a transfer whatever the peer sends:
//   - its deadline: a real-time (clock_real_ms) instant fixed when the
//     transfer begins, so that retries, fragments, skipped replies and
//     reconnects all share one time;
//   - its byte budget: what it may take from the peer, so that a flood
//     (endless text, replies to other calls) ends long before the deadline;
//   - a stop request (platform/process.h): the waits watch the stop's wake
//     descriptor, so a stop ends the transfer at once; the safe state's own
//     transfers, run by that stop, are not cut short by it.
// A transport fills in what its bytes mean; the transfer only moves them.
#pragma once

#include "platform/net_socket.h"

#include <cstddef>
#include <string>

// What one transfer may take from its peer: room for any reply a station
// instrument gives, many times over.
constexpr std::size_t TRANSFER_BYTE_BUDGET = 64 * 1024;

class transfer {
public:
    enum class end {
        running,
        timed_out,   // the deadline passed
        stopped,     // a stop was requested
        over_budget, // the peer sent more than the budget
    };

    // Begins now; ends `timeout_ms` later at the latest.
    explicit transfer(double timeout_ms, std::size_t byte_budget = TRANSFER_BYTE_BUDGET);

    double timeout_ms() const { return timeout_ms_; }
    double deadline_ms() const { return deadline_ms_; }
    // How it ended; running while none of the three has happened yet.
    end ended() const { return end_; }
    // Why it ended, for a notice: "no time left", "stopped", ...
    std::string why() const;

    // Checks the deadline, the budget and a stop: true (ended() says which)
    // once the transfer must give up. Once over, it stays over.
    bool over();

    // Waits until `fd` is ready for `events` (POLLIN, POLLOUT; a hang-up
    // counts as ready): 1 ready, 0 over, -1 poll failed (errno).
    int wait(int fd, short events);

    // Reads what `fd` has, waiting for the first byte: >0 bytes read (counted
    // against the budget), 0 over, -1 end of stream or error (in `error`).
    long read_some(int fd, void* buffer, std::size_t length, std::string& error);

    // Counts `n` bytes that came by a read of the caller's own (a device
    // that blocks in its driver instead of being polled) against the budget:
    // false once the transfer is over.
    bool count(std::size_t n);

    // Takes what `fd` holds already (late replies) into `drained`, without
    // waiting, counted against the budget: 1 nothing left, 0 over (a peer
    // that keeps sending), -1 end of stream or error (in `error`).
    int drain(int fd, std::string& drained, std::string& error);

    // Writes all `length` bytes: false with `error` when the link failed, or
    // when the transfer is over first (ended() then says why).
    bool write_all(int fd, const void* data, std::size_t length, std::string& error);

    // A connected TCP socket (net_connect's), or -1 with `error`.
    int connect(const net_address& address, std::string& error);

private:
    double timeout_ms_;
    double deadline_ms_;
    std::size_t budget_;
    std::size_t taken_ = 0;
    end end_ = end::running;
};
