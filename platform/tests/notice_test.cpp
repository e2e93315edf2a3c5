// Notices kept beyond the screen: in the trace and in the system log (a
// datagram socket of the test's own standing in for /dev/log), and the form
// a notice takes on a line too short for it.
#include "platform/notice.h"
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Stands in for the default output: with no sink set, the notices of these tests would go to
// stderr.
void quiet_sink(const std::string&) {}

// A datagram socket bound to a path, as the system log listens.
struct log_listener {
    // The process id keeps two test runs at the same time from binding the same path.
    std::string path = testing::TempDir() + "m2-notice-log-" + std::to_string(getpid());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    log_listener()
    {
        // A socket file left by a run that ended early would make bind fail with "address in use".
        unlink(path.c_str());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy stops one byte short of the array, so the path
        // stays null-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // EXPECT rather than ASSERT, as ASSERT returns from the function and does not compile in a
        // constructor.
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    ~log_listener()
    {
        close(fd);
        // Closing the descriptor does not remove the socket's file.
        unlink(path.c_str());
    }
    // The next datagram, or "" when none came.
    std::string take() const
    {
        char buffer[2048];
        // Without MSG_DONTWAIT an empty queue would block the test; with it recv gives -1 at once,
        // which becomes "".
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

struct Notices : ::testing::Test {
    void SetUp() override { notice_set_sink(quiet_sink); }
    // The sink, alarm, log and trace outlive a test, so each is reset here, even after an ASSERT
    // has ended the test early.
    void TearDown() override
    {
        notice_log_close();
        notice_alarm_clear();
        notice_set_sink(nullptr);
        trace_close();
    }
};

TEST_F(Notices, EachGoesToTheSystemLogUnderTheProgramsName)
{
    log_listener log;
    notice_log_open("m2", log.path);
    notice("GPIB: address 22 sent nothing within 1 s");
    notice_alarm("SUPPLY MAY BE ON: a test alarm");
    notice("GPIB: a notice under the alarm");

    const std::string tag = " m2[" + std::to_string(getpid()) + "]: ";
    // The declarators are initialised from left to right, so the three strings hold the datagrams
    // in the order they were sent.
    const std::string first = log.take(), second = log.take(), third = log.take();
    // The priority is facility * 8 + severity: user is 1, so notice (5) gives 13 and crit (2),
    // used for the alarm, gives 10.
    EXPECT_EQ(first.rfind("<13>", 0), 0u) << first; // user.notice
    EXPECT_NE(first.find(tag + "GPIB: address 22 sent nothing within 1 s"), std::string::npos) << first;
    EXPECT_EQ(second.rfind("<10>", 0), 0u) << second; // user.crit
    EXPECT_NE(second.find(tag + "SUPPLY MAY BE ON: a test alarm"), std::string::npos) << second;
    EXPECT_NE(third.find(tag + "GPIB: a notice under the alarm"), std::string::npos)
        << "the screen keeps the alarm, the log gets every notice: " << third;
    // A fourth datagram would mean that a notice was sent twice.
    EXPECT_EQ(log.take(), "");
}

TEST_F(Notices, ALogThatIsGoneOrFullLosesTheNoticeAndHoldsNothingUp)
{
    notice_log_open("m2", testing::TempDir() + "m2-no-such-log");
    // Nothing is bound to this path; the call only has to return.
    notice("GPIB: no log listens");

    log_listener log;
    // The kernel raises so small a size to its own minimum, so the queue still takes some messages
    // but fills early in the burst.
    int small = 1;
    setsockopt(log.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Opened again without a close between: later notices must go to the new path.
    notice_log_open("m2", log.path);
    for (int i = 0; i < 2000; ++i) // far more than the socket holds: a blocking send would hang here
        notice("ports: notice " + std::to_string(i));
    // A full queue turns away new datagrams and keeps the old ones, so the first notice is still
    // at its head.
    EXPECT_NE(log.take().find("ports: notice 0"), std::string::npos);

    // Once the log has room again, notices reach it.
    while (!log.take().empty()) {
    }
    notice("ports: after the burst");
    EXPECT_NE(log.take().find("ports: after the burst"), std::string::npos);
}

TEST_F(Notices, EachGoesToTheTraceWhenItIsOpen)
{
    const std::string path = testing::TempDir() + "m2-notice-trace.txt";
    std::string error;
    ASSERT_TRUE(trace_open(path, error)) << error;
    notice("ports: write of 0x02 to 0x301 failed:\tcut");
    notice_alarm("SUPPLY MAY BE ON: a test alarm");
    trace_close();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The tab inside the notice must come out as the four characters \x09, since a raw one would
    // read as another field separator.
    EXPECT_NE(text.str().find("\tnotice\tports: write of 0x02 to 0x301 failed:\\x09cut\n"), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("\tnotice\tSUPPLY MAY BE ON: a test alarm\n"), std::string::npos) << text.str();
}

TEST(NoticeFitted, ALongNoticeLeadsWithItsReason)
{
    const std::string modbus = "ports: write of 0x02 to 0x301 failed: Modbus module 127.0.0.1:502: write coils: no "
                               "reply within the timeout; the next access reconnects";
    // A fitted text may still exceed the room: the second case gives 136 characters for 80, as
    // only the order changes and the cutting is left to the caller.
    struct {
        std::string text;
        std::size_t room;
        std::string fitted;
    } cases[] = {
        {modbus, 200, modbus},
        {modbus, 80,
         "no reply within the timeout; the next access reconnects (ports: write of 0x02 to 0x301 failed: Modbus "
         "module 127.0.0.1:502: write coils)"},
        // "where: what" leads with what happened already.
        {"SUPPLY MAY BE ON: OUTP OFF to address 5 unconfirmed; switch it off by hand, and more words past 80", 80,
         "SUPPLY MAY BE ON: OUTP OFF to address 5 unconfirmed; switch it off by hand, and more words past 80"},
        {"GPIB: address 22 sent nothing within 1 s", 20, "GPIB: address 22 sent nothing within 1 s"},
        {"no parts at all", 5, "no parts at all"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(notice_fitted(c.text, c.room), c.fitted) << c.text << " in " << c.room;
}

} // namespace
