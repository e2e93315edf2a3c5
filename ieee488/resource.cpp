// Resource texts: fields between "::", the first one the interface type and
// its board number, the last one (INSTR or SOCKET) the resource class, which
// VISA lets an INSTR resource leave out.
#include "ieee488/resource.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// Cuts at "::" from the left and keeps empty fields, so there is at least one field whatever the
// text: "" gives one empty field, "USB::1::2::" gives four, the last empty. The parser relies on
// this when it reads f[0] and f.back() without a size check.
std::vector<std::string> fields_of(const std::string& text)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        const std::size_t next = text.find("::", at);
        fields.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return fields;
        at = next + 2;
    }
}

bool is(const std::string& field, const char* keyword) { return strcasecmp(field.c_str(), keyword) == 0; }

// "GPIB", "gpib0": the interface type and a board number (0 when not written).
bool interface_of(const std::string& field, const char* type, long& board)
{
    // Only the front of the field is compared; what follows the n letters has to be the board
    // number. "GPIB0" with type "GPIB" has n = 4 and leaves "0".
    const std::size_t n = std::char_traits<char>::length(type);
    if (field.size() < n || strncasecmp(field.c_str(), type, n) != 0)
        return false;
    const std::string digits = field.substr(n);
    board = 0;
    if (digits.empty())
        return true;
    char* end = nullptr;
    board = std::strtol(digits.c_str(), &end, 10);
    // The first character is tested because strtol would also take a sign or leading blanks, and
    // *end because it stops quietly at the first non-digit, as in "GPIB0x". board may have been
    // written even when the result is false.
    return digits[0] >= '0' && digits[0] <= '9' && *end == '\0';
}

bool number_of(const std::string& text, long low, long high, long& value)
{
    // An empty text would leave end at the terminator and pass as 0, so it is refused before the
    // conversion.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the notation from the prefix: "0x10" is 16, "16" is 16 and "010" is octal 8.
    // errno is zeroed first because strtol sets it on overflow but does not reset it on success.
    value = std::strtol(text.c_str(), &end, 0);
    return *end == '\0' && errno == 0 && value >= low && value <= high;
}

} // namespace

// Tries the interface types in turn on the split fields. r is reset first and its kind and details
// are set only after the checks of a form have passed, so a refused text leaves the defaults plus
// the text itself. Because of that reset, text must not refer to r.text.
bool ieee488_parse_resource(const std::string& text, instrument_resource& r, std::string& error)
{
    r = instrument_resource{};
    r.text = text;
    std::vector<std::string> f = fields_of(text);
    const auto refuse = [&](const std::string& why) {
        error = "\"" + text + "\": " + why;
        return false;
    };
    long board = 0;
    if (interface_of(f[0], "GPIB", board)) {
        if (board != 0)
            return refuse("the library drives board 0 only (GPIB0::N or GPIB::N)");
        // INSTR is taken off only when another field remains after the type, so "GPIB::INSTR"
        // keeps it as the address and fails the number check.
        if (f.size() >= 3 && is(f.back(), "INSTR"))
            f.pop_back();
        // What is left of "GPIB::5::1" is three fields; it gets a message of its own because the
        // form is valid VISA.
        if (f.size() == 3)
            return refuse("secondary addresses are not supported (GPIB::N with N 0..30)");
        long address = 0;
        if (f.size() != 2 || !number_of(f[1], 0, 30, address))
            return refuse("not GPIB::N[::INSTR] with a primary address N 0..30");
        r.kind = instrument_resource::gpib;
        r.bus_address = static_cast<int>(address);
        return true;
    }
    if (interface_of(f[0], "TCPIP", board)) {
        if (f.size() == 4 && is(f[3], "SOCKET")) {
            long port = 0;
            if (f[1].empty())
                return refuse("no host");
            if (!number_of(f[2], 1, 65535, port))
                return refuse("port \"" + f[2] + "\" is not 1..65535");
            r.kind = instrument_resource::socket;
            r.host = f[1];
            r.port = static_cast<unsigned>(port);
            return true;
        }
        // Without this check "TCPIP::host::SOCKET" would fit the VXI-11 form below, with "SOCKET"
        // taken as the device name.
        if (is(f.back(), "SOCKET"))
            return refuse("not TCPIP::host::port::SOCKET");
        if (f.size() >= 3 && is(f.back(), "INSTR"))
            f.pop_back();
        // The size is tested before f[1] is read, since a bare "TCPIP" has one field. An empty
        // device, as in "TCPIP::host::::INSTR", is refused rather than replaced by inst0.
        if (f.size() < 2 || f.size() > 3 || f[1].empty() || (f.size() == 3 && f[2].empty()))
            return refuse("not TCPIP::host[::device]::INSTR or TCPIP::host::port::SOCKET");
        r.kind = instrument_resource::vxi11;
        r.host = f[1];
        r.device = f.size() == 3 ? f[2] : "inst0";
        return true;
    }
    if (interface_of(f[0], "USB", board)) {
        if (f.size() >= 3 && is(f.back(), "INSTR"))
            f.pop_back();
        // A leading slash tells a device file from a vendor number, and is looked for first
        // because two fields are too few for the numeric form.
        if (f.size() == 2 && !f[1].empty() && f[1][0] == '/') {
            r.kind = instrument_resource::usbtmc;
            r.path = f[1];
            return true;
        }
        long vendor = 0, product = 0, interface_number = -1;
        if (f.size() < 3 || f.size() > 5)
            return refuse("not USB::vendor::product[::serial[::interface]]::INSTR or USB::/dev/file::INSTR");
        // Hexadecimal needs its 0x: "0957" is read as octal, stops at the 9 and is refused.
        if (!number_of(f[1], 0, 0xFFFF, vendor) || !number_of(f[2], 0, 0xFFFF, product))
            return refuse("vendor and product must be numbers 0..0xFFFF (0x0957)");
        // Without a fifth field the number stays -1, which matches any interface. An empty serial
        // may stand before it: "USB::0x0957::0x0607::::1" means any serial number, interface 1.
        if (f.size() == 5 && !number_of(f[4], 0, 255, interface_number))
            return refuse("interface \"" + f[4] + "\" is not 0..255");
        r.kind = instrument_resource::usbtmc;
        r.vendor = static_cast<unsigned>(vendor);
        r.product = static_cast<unsigned>(product);
        r.serial = f.size() >= 4 ? f[3] : "";
        r.interface_number = static_cast<int>(interface_number);
        return true;
    }
    return refuse("not a resource (GPIB::N, TCPIP::host::INSTR, TCPIP::host::port::SOCKET or "
                  "USB::vendor::product::serial::INSTR)");
}

// Picks the transport by kind. A link returned here does not prove that the instrument is there:
// the usbtmc one, for example, looks for its device at the first transfer.
std::unique_ptr<instrument_link> ieee488_open_link(const instrument_resource& resource, std::string& error)
{
    switch (resource.kind) {
    case instrument_resource::socket: return socket_link_open(resource, error);
    case instrument_resource::usbtmc: return usbtmc_link_open(resource, error);
    case instrument_resource::vxi11:
#ifdef M2_NETWORK_BOARDS
        return vxi11_link_open(resource, error);
#else
        error = "\"" + resource.text + "\": this build has no VXI-11 (built without the network boards)";
        return nullptr;
#endif
    // Leaves the switch for the error below, since a gpib resource is served by the board and has
    // no link.
    case instrument_resource::gpib: break;
    }
    error = "\"" + resource.text + "\": reached through the board, not a link of its own";
    return nullptr;
}
