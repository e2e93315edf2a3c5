// The bench of this process (bench/) behind the bench server's gateways and
// Modbus module. The bench itself is single-threaded, so every use of it from
// a server thread holds bench_lock(); a read that waits for a talker waits
// without it, so that the other connections go on.
#pragma once

#include "benchsrv/gpib_peer.h"
#include "benchsrv/wait_set.h"

#include <mutex>

std::mutex& bench_lock();

class bench_bus : public gpib_peer {
public:
    bool write(int address, const std::string& data, bool end) override;
    bool read(int address, std::size_t max, int term, double deadline_ms, std::string& data, bool& end) override;
    read_end read_for_client(int client_fd, int address, std::size_t max, int term, double deadline_ms,
                             std::string& data, bool& end) override;
    bool reply_pending(int address) override;
    void clear(int address) override;
    void interface_clear() override;

    // Ends every waiting read at once (server shutdown).
    void cancel();

private:
    bool cancelled_ = false; // under bench_lock()
    wait_set sent_; // a message went to an instrument: a reply may be on its way
};
