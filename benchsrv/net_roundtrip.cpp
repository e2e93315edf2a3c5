// net_roundtrip: the round trip of one meter query ("?" sent, the reply read)
// through the GPIB controller library on a network board, or on the
// meter's own resource beside it, for the benchmark script and the
// portmapper test. Prints the figures; exits 1 when a transfer failed.
//   net_roundtrip BOARD ADDRESS [QUERIES [RESOURCE]]
#include "ieee488/ieee488.h"
#include "ieee488/start.h"
#include "platform/clock.h"
#include "platform/net_socket.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: net_roundtrip BOARD ADDRESS [QUERIES [RESOURCE]]\n");
        return 2;
    }
    const int queries = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
    const gpib_board* board = ieee488_find_board(argv[1]);
    board_config config;
    config.board = argv[1];
    config.address = argv[2];
    config.timeout_ms = 2000;
    if (argc > 4)
        config.resources[22] = argv[4]; // the meter's own (IEEE488.INI RESOURCE22)
    std::string error;
    if (!board || !ieee488_start_board(*board, config, error)) {
        std::fprintf(stderr, "net_roundtrip: %s\n", board ? error.c_str() : "unknown board");
        return 2;
    }
    IEEE488_INITIALIZE(16, 0);
    int16_t status = 0;
    IEEE488_SEND(22, "f1r0s1", -1, status);
    int failures = status != 0;
    std::vector<double> us;
    char reply[81] = {};
    for (int n = 0; n < queries; ++n) {
        int16_t length = 0, sent = 0, read = 0;
        const double start = clock_real_ms();
        IEEE488_SEND(22, "?", -1, sent);
        IEEE488_ENTER(reply, 80, length, 22, read);
        us.push_back((clock_real_ms() - start) * 1000);
        failures += sent != 0 || read != 0 || length == 0;
    }
    ieee488_stop();
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double u : us)
        sum += u;
    std::printf("%s %s%s%s: %d queries, median %.0f us, mean %.0f us, min %.0f us, max %.0f us, reply \"%s\", "
                "%d failed\n",
                argv[1], argv[2], argc > 4 ? ", meter on " : "", argc > 4 ? argv[4] : "", queries, us[us.size() / 2],
                sum / us.size(), us.front(), us.back(), reply, failures);
    return failures ? 1 : 0;
}
