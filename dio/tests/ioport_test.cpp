// The ioport backend refuses to open without the port I/O privilege, with a
// message that says what is missing, instead of dying at the first access.
// The test never touches a port: it drops the privilege in a child first.
#include "dio/dio_ioport.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool drop_raw_io()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const unsigned bit = 1u << CAP_SYS_RAWIO; // < 32: the first word
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(IoportBackend, WithoutThePrivilegeOpenFailsWithAClearMessage)
{
    EXPECT_EXIT(
        {
            if (!drop_raw_io())
                std::exit(2);
            std::string error;
            const bool opened = ioport_port_backend.open(error);
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(!opened && error.find("CAP_SYS_RAWIO") != std::string::npos &&
                              error.find("0x300..0x302") != std::string::npos
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "port I/O at 0x300..0x302 refused");
    EXPECT_STREQ(ioport_port_backend.name, "ioport");
    EXPECT_FALSE(ioport_port_backend.simulated);
}

} // namespace
