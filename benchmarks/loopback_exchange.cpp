// The floor of a network query: request/reply exchanges of given sizes over a
// loopback TCP connection between two processes, with nothing done on either
// side but the socket calls. One query is every exchange named on the command
// line in turn; prints the median, mean and minimum time of a query.
//   loopback_exchange QUERIES REQUEST_BYTES REPLY_BYTES [REQUEST_BYTES REPLY_BYTES]...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <vector>

namespace {

// Sizes in bytes. main admits only 1 to 65536, so either one fits the 65536-byte buffers on both
// sides.
struct exchange {
    std::size_t request, reply;
};

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::exit(1);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer show up as
// an error that reaches fail, where SIGPIPE would end the process without a message.
void send_all(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            fail("send");
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// False at the peer's orderly close before the first byte.
bool receive_all(int fd, char* data, std::size_t length)
{
    // TCP keeps no message boundaries, so a reply may arrive in pieces: 65536 bytes can take
    // several recv calls. A close after the first byte counts as a failure, not as the end.
    for (std::size_t got = 0; got < length;) {
        const ssize_t n = recv(fd, data + got, length - got, 0);
        if (n == 0 && got == 0)
            return false;
        if (n <= 0)
            fail("recv");
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void no_delay(int fd)
{
    const int one = 1;
    // Without this, Nagle's algorithm could hold back a small segment until earlier data is
    // acknowledged, and that wait would enter the figures.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

double now_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Runs in the child and never returns: it repeats the list of exchanges in the client's order
// until the client closes between two messages, then exits with 0.
void serve(int listener, const std::vector<exchange>& exchanges)
{
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        fail("accept");
    no_delay(fd);
    std::vector<char> buffer(65536);
    for (;;)
        for (const exchange& e : exchanges) {
            if (!receive_all(fd, buffer.data(), e.request))
                std::exit(0);
            send_all(fd, buffer.data(), e.reply);
        }
}

} // namespace

int main(int argc, char** argv)
{
    // The program name, QUERIES and whole pairs make argc even: 4 for one pair, 6 for two.
    if (argc < 4 || argc % 2 != 0) {
        std::fprintf(stderr,
                     "usage: loopback_exchange QUERIES REQUEST_BYTES REPLY_BYTES [REQUEST_BYTES REPLY_BYTES]...\n");
        return 2;
    }
    const int queries = std::max(1, std::atoi(argv[1]));
    std::vector<exchange> exchanges;
    for (int i = 2; i + 1 < argc; i += 2) {
        const long request = std::atol(argv[i]), reply = std::atol(argv[i + 1]);
        if (request < 1 || reply < 1 || request > 65536 || reply > 65536) {
            std::fprintf(stderr, "loopback_exchange: sizes run from 1 to 65536 bytes\n");
            return 2;
        }
        exchanges.push_back({static_cast<std::size_t>(request), static_cast<std::size_t>(reply)});
    }

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one; getsockname writes it back into address
    // for the connect below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listen");
    // Forking after listen means the client's connect can queue even before the child reaches
    // accept.
    const pid_t server = fork();
    if (server < 0)
        fail("fork");
    if (server == 0)
        serve(listener, exchanges);
    close(listener);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("connect");
    no_delay(fd);
    std::vector<char> buffer(65536, 'x');
    std::vector<double> us;
    for (int n = 0; n < queries; ++n) {
        const double start = now_us();
        for (const exchange& e : exchanges) {
            send_all(fd, buffer.data(), e.request);
            receive_all(fd, buffer.data(), e.reply);
        }
        us.push_back(now_us() - start);
    }
    // Must come before waitpid: the child exits only once it sees this close.
    close(fd);
    waitpid(server, nullptr, 0);
    // Sorting puts the minimum first and the median at size / 2; with 4 queries that is index 2,
    // the upper middle value.
    std::sort(us.begin(), us.end());
    std::printf("%zu exchange(s), %d queries, median %.1f us, mean %.1f us, min %.1f us\n", exchanges.size(), queries,
                us[us.size() / 2], std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size()),
                us.front());
}
