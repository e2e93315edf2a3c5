// SCPI over a raw TCP socket (TCPIP::host::port::SOCKET): a message is its
// bytes with the LF the controller puts after every command, a reply ends at
// LF. The stream itself has no device clear and no end of message: bytes
// the instrument sends after a reply (a second copy, a flood) may still be
// on their way when the next query goes, and nothing in the stream would
// tell them from its reply. So the connection stands for both: a reply's
// connection ends once the reply has been read (or its read failed), and
// the next command makes a fresh one, so that no byte of one reply passes
// for another's; bytes waiting before a command came unasked and end the
// connection too. As with the network boards nothing is connected at
// start-up.
#include "ieee488/resource.h"

#include "platform/net_socket.h"
#include "platform/notice.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace {

// A write reaches only the socket's buffer; *OPC? (IEEE 488.2, which every
// SCPI instrument has) is answered once the instrument has worked through
// every message before it.
const char* const SYNC_QUERY = "*OPC?\n";

class socket_link : public instrument_link {
public:
    socket_link(const net_address& host, const std::string& text) : host_(host), where_("SCPI socket " + text) {}
    ~socket_link() override { drop(); }

    board_status write(const unsigned char* data, std::size_t length, transfer& t) override
    {
        board_status st = prepare(t);
        if (st == board_status::ok)
            st = send(data, length, t);
        if (st == board_status::ok)
            unconfirmed_ = true;
        return st;
    }

    board_status read(board_sink sink, void* context, transfer& t) override
    {
        if (fd_ < 0) {
            // The query went with the connection that is gone.
            notice(where_ + ": not connected, so no reply");
            return board_status::failed;
        }
        // A full count still waits for the reply's LF within this transfer:
        // a reply that never ends (endless text, a flood) is no reply,
        // whatever its first bytes say.
        bool wanted = true;
        for (;;) {
            unsigned char buffer[256];
            std::string error;
            const long n = t.read_some(fd_, buffer, sizeof buffer, error);
            if (n < 0)
                return failed(error);
            if (n == 0)
                return board_status::timeout; // the controller drops the connection
            for (long i = 0; i < n; ++i) {
                if (wanted)
                    wanted = sink(context, buffer[i], false);
                if (wanted || buffer[i] != '\n')
                    continue;
                drop(); // whatever follows the reply goes with its connection
                unconfirmed_ = false;
                return board_status::ok;
            }
        }
    }

    board_status device_clear(transfer&) override
    {
        drop();
        return board_status::ok;
    }

    board_status sync(transfer& t) override
    {
        if (!unconfirmed_)
            return board_status::ok;
        if (fd_ < 0) {
            notice(where_ + ": the connection that took the last command is gone");
            return board_status::failed;
        }
        board_status st = send(reinterpret_cast<const unsigned char*>(SYNC_QUERY), std::strlen(SYNC_QUERY), t);
        while (st == board_status::ok) {
            char buffer[64];
            std::string error;
            const long n = t.read_some(fd_, buffer, sizeof buffer, error);
            if (n <= 0) {
                st = failed(n < 0 ? error : "no answer to *OPC? (" + t.why() + ")");
            } else if (std::memchr(buffer, '\n', static_cast<std::size_t>(n))) {
                drop(); // as after any reply
                unconfirmed_ = false;
                return board_status::ok;
            }
        }
        return st;
    }

    void reconnect() override { drop(); }

private:
    board_status failed(const std::string& what)
    {
        notice(where_ + ": " + what + "; the next transfer reconnects");
        drop();
        lost_ = true;
        return board_status::failed;
    }

    void drop()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    // Bytes waiting before a command came unasked (a late reply), or the
    // instrument hung up.
    bool stream_in_step()
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    board_status prepare(transfer& t)
    {
        if (fd_ >= 0 && !stream_in_step())
            drop();
        if (fd_ >= 0)
            return board_status::ok;
        std::string error;
        fd_ = t.connect(host_, error);
        if (fd_ < 0) {
            notice(where_ + ": " + error + "; the next transfer tries again");
            lost_ = true;
            return board_status::failed;
        }
        if (lost_)
            notice(where_ + ": connected again");
        lost_ = false;
        unconfirmed_ = false;
        return board_status::ok;
    }

    board_status send(const unsigned char* data, std::size_t length, transfer& t)
    {
        std::string error;
        return t.write_all(fd_, data, length, error) ? board_status::ok : failed(error);
    }

    net_address host_;
    std::string where_;
    int fd_ = -1;
    bool lost_ = false;        // say so when it is connected again
    bool unconfirmed_ = false; // a command went since the instrument last answered
};

} // namespace

std::unique_ptr<instrument_link> socket_link_open(const instrument_resource& resource, std::string& error)
{
    net_address host;
    if (!net_resolve(resource.host, resource.port, host, error)) {
        error = "\"" + resource.text + "\": " + error;
        return nullptr;
    }
    return std::make_unique<socket_link>(host, host.text());
}
