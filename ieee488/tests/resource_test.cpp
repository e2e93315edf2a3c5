// Resource texts of IEEE488.INI RESOURCEn: each form, what a text names, and
// the message for one that names nothing.
#include "ieee488/resource.h"

#include <gtest/gtest.h>

namespace {

using kind = instrument_resource;

TEST(Resource, EachFormAndWhatItNames)
{
    // What a form does not name is expected at its resting value: 0 for numbers, empty for texts
    // and -1 for the interface. A TCPIP text without a device is the exception and gives inst0.
    struct Case {
        const char* text;
        instrument_resource::kind_t kind;
        int bus_address;
        const char* host;
        unsigned port;
        const char* device;
        // Accepted in hex or decimal: 2391 and 1543 are the same pair as 0x0957 and 0x0607.
        unsigned vendor, product;
        const char* serial;
        // -1 means that no interface was named; 0 is a real interface number, so it cannot serve
        // for that.
        int interface_number;
        const char* path;
    } cases[] = {
        {"GPIB::5", kind::gpib, 5, "", 0, "", 0, 0, "", -1, ""},
        {"gpib0::30::instr", kind::gpib, 30, "", 0, "", 0, 0, "", -1, ""},
        {"TCPIP::192.168.1.60::INSTR", kind::vxi11, 0, "192.168.1.60", 0, "inst0", 0, 0, "", -1, ""},
        {"TCPIP0::meter.lan", kind::vxi11, 0, "meter.lan", 0, "inst0", 0, 0, "", -1, ""},
        {"TCPIP::gw::gpib0,22::INSTR", kind::vxi11, 0, "gw", 0, "gpib0,22", 0, 0, "", -1, ""},
        {"tcpip::10.0.0.2::inst1::instr", kind::vxi11, 0, "10.0.0.2", 0, "inst1", 0, 0, "", -1, ""},
        {"TCPIP::10.0.0.2::5025::SOCKET", kind::socket, 0, "10.0.0.2", 5025, "", 0, 0, "", -1, ""},
        {"TCPIP1::h::1::socket", kind::socket, 0, "h", 1, "", 0, 0, "", -1, ""},
        {"USB0::0x0957::0x0607::MY47000419::INSTR", kind::usbtmc, 0, "", 0, "", 0x0957, 0x0607, "MY47000419", -1,
         ""},
        {"USB::2391::1543::INSTR", kind::usbtmc, 0, "", 0, "", 2391, 1543, "", -1, ""},
        {"USB::0x1AB1::0x0588::DS1ED1::0::INSTR", kind::usbtmc, 0, "", 0, "", 0x1AB1, 0x0588, "DS1ED1", 0, ""},
        {"USB::/dev/usbtmc-dmm::INSTR", kind::usbtmc, 0, "", 0, "", 0, 0, "", -1, "/dev/usbtmc-dmm"},
    };
    for (const auto& c : cases) {
        // A new object for each text, so no field can pass on a value left by the case before.
        instrument_resource r;
        std::string error;
        ASSERT_TRUE(ieee488_parse_resource(c.text, r, error)) << c.text << ": " << error;
        EXPECT_EQ(r.kind, c.kind) << c.text;
        // The text is kept as written, lower case and all, although its keywords match in either
        // case.
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.bus_address, c.bus_address) << c.text;
        EXPECT_EQ(r.host, c.host) << c.text;
        EXPECT_EQ(r.port, c.port) << c.text;
        EXPECT_EQ(r.device, c.device) << c.text;
        EXPECT_EQ(r.vendor, c.vendor) << c.text;
        EXPECT_EQ(r.product, c.product) << c.text;
        EXPECT_EQ(r.serial, c.serial) << c.text;
        EXPECT_EQ(r.interface_number, c.interface_number) << c.text;
        EXPECT_EQ(r.path, c.path) << c.text;
    }
}

// Several texts lie just outside a limit: address 31 after 30, ports 0 and 65536 around 1..65535,
// and vendor 0x10000 after 0xFFFF. Others leave a part out, such as the host in
// "TCPIP::::5025::SOCKET", or have one part too many.
TEST(Resource, TextsThatNameNothingAreRefusedWithWhy)
{
    struct Case {
        const char* text;
        // The piece of the error that gives the reason. It differs by form, so a text refused for
        // the wrong reason fails the test.
        const char* message;
    } cases[] = {
        {"", "not a resource"},
        {"ASRL1::INSTR", "not a resource"},
        {"GPIB1::5", "board 0 only"},
        {"GPIB::31", "primary address N 0..30"},
        {"GPIB::-1", "primary address"},
        {"GPIB::5::2::INSTR", "secondary addresses are not supported"},
        {"GPIB::", "primary address"},
        {"GPIBX::5", "not a resource"},
        {"TCPIP::::INSTR", "not TCPIP::host"},
        {"TCPIP::h::0::SOCKET", "port \"0\" is not 1..65535"},
        {"TCPIP::h::65536::SOCKET", "port \"65536\""},
        {"TCPIP::h::SOCKET", "not TCPIP::host::port::SOCKET"},
        {"TCPIP::::5025::SOCKET", "no host"},
        {"TCPIP::h::a::b::INSTR", "not TCPIP::host"},
        {"USB::0x10000::1::INSTR", "0..0xFFFF"},
        {"USB::vendor::1::INSTR", "0..0xFFFF"},
        {"USB::1::2::S::x::INSTR", "interface \"x\""},
        {"USB::INSTR", "not USB::vendor"},
    };
    for (const auto& c : cases) {
        instrument_resource r;
        std::string error;
        EXPECT_FALSE(ieee488_parse_resource(c.text, r, error)) << c.text;
        // Whatever the reason, the error must quote the refused text in full, even an empty one,
        // so the user can find the entry.
        EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
    }
}

} // namespace
