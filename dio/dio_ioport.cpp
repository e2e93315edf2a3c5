// ioperm() grants the card's three ports once at open; without that grant
// the first in or out instruction would kill the process with SIGSEGV, so
// open checks it and refuses with a clear message instead.
#include "dio/dio_ioport.h"

#include "dio/start.h"

#include <cerrno>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>

namespace {

constexpr unsigned long PORT_COUNT = DIO_LAST_PORT - DIO_FIRST_PORT + 1;
bool granted = false;

bool ioport_open(std::string& error)
{
    if (ioperm(DIO_FIRST_PORT, PORT_COUNT, 1) != 0) {
        error = std::string("backend = ioport: port I/O at 0x300..0x302 refused (") + std::strerror(errno) +
                "): the station needs root or the CAP_SYS_RAWIO privilege for it";
        return false;
    }
    granted = true;
    return true;
}

void ioport_close()
{
    if (granted)
        ioperm(DIO_FIRST_PORT, PORT_COUNT, 0);
    granted = false;
}

bool ioport_write8(unsigned port, uint8_t value, std::string&)
{
    outb(value, static_cast<unsigned short>(port));
    return true;
}

bool ioport_write16(unsigned port, uint16_t value, std::string&)
{
    outw(value, static_cast<unsigned short>(port));
    return true;
}

bool ioport_read8(unsigned port, uint8_t& value, std::string&)
{
    value = inb(static_cast<unsigned short>(port));
    return true;
}

} // namespace

#else

namespace {

bool ioport_open(std::string& error)
{
    error = "backend = ioport: port I/O exists only on x86 PCs";
    return false;
}
void ioport_close() {}
bool ioport_write8(unsigned, uint8_t, std::string&) { return false; }
bool ioport_write16(unsigned, uint16_t, std::string&) { return false; }
bool ioport_read8(unsigned, uint8_t&, std::string&) { return false; }

} // namespace

#endif

const port_backend ioport_port_backend = {
    .name = "ioport",
    .simulated = false,
    .open = ioport_open,
    .close = ioport_close,
    .write8 = ioport_write8,
    .write16 = ioport_write16,
    .read8 = ioport_read8,
    .read_back16 = nullptr, // what an output port reads back differs from card to card
};
