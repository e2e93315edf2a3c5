// USB test-and-measurement instruments through the kernel's usbtmc driver:
// a write() is one message (EOM on its last byte), a read() one reply or the
// first part of it (a read shorter than asked ends at the reply's end),
// blocking in the kernel up to its own timeout, which is set before every
// call to the time the transfer has left (the driver takes 100 ms at least).
// So on the driver a stop is seen between calls, not inside one: the driver
// gives no way to cut its wait short but a signal. The device is found by
// vendor, product, serial number and interface among
// /sys/class/usbmisc/usbtmc*, or named by its file (USB::/dev/usbtmc0::INSTR,
// a udev link), and opened at the first transfer, so that an instrument
// plugged in later, or again, is found then.
//
// A device file without the driver's ioctls (a stand-in) is read when poll()
// says a reply is there, through the transfer as a socket is, each read()
// taken as one reply as the driver's is. The device clear the controller
// asks for after a failed read is the driver's (USBTMC_IOCTL_CLEAR), or,
// without the driver, the device closed and opened again, so that a reply it
// makes late is not read as the next query's.
#include "ieee488/resource.h"

#include "platform/clock.h"
#include "platform/notice.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/tmc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

constexpr std::size_t READ_REQUEST = 1024;
constexpr double DRIVER_MIN_TIMEOUT_MS = 100;

std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

unsigned hex_of(const std::string& text) { return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 16)); }

class usbtmc_link : public instrument_link {
public:
    explicit usbtmc_link(const instrument_resource& r) : r_(r), where_("USB instrument " + r.text) {}
    ~usbtmc_link() override { drop(); }

    board_status write(const unsigned char* data, std::size_t length, transfer& t) override
    {
        board_status st = prepare(t);
        if (st != board_status::ok)
            return st;
        std::string error;
        if (!driver_)
            return t.write_all(fd_, data, length, error) ? board_status::ok : failed(error);
        while (length > 0) {
            if (t.over())
                return board_status::timeout;
            set_timeout(t);
            const ssize_t n = ::write(fd_, data, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno == ETIMEDOUT ? board_status::timeout : failed(std::strerror(errno));
            data += n;
            length -= static_cast<std::size_t>(n);
        }
        return board_status::ok;
    }

    board_status read(board_sink sink, void* context, transfer& t) override
    {
        if (fd_ < 0) {
            notice(where_ + ": not open, so no reply");
            return board_status::failed;
        }
        for (;;) {
            unsigned char buffer[READ_REQUEST];
            long n = 0;
            if (driver_) {
                if (t.over())
                    return board_status::timeout;
                set_timeout(t);
                n = ::read(fd_, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return errno == ETIMEDOUT ? board_status::timeout : failed(std::strerror(errno));
                if (!t.count(static_cast<std::size_t>(n)))
                    return board_status::timeout;
            } else {
                std::string error;
                n = t.read_some(fd_, buffer, sizeof buffer, error);
                if (n < 0)
                    return failed(error);
                if (n == 0)
                    return board_status::timeout;
            }
            // A read shorter than asked ends at the device's end of message.
            const bool whole = static_cast<std::size_t>(n) < sizeof buffer;
            for (long i = 0; i < n; ++i)
                if (!sink(context, buffer[i], whole && i + 1 == n)) {
                    if (i + 1 < n || !whole)
                        clear_device(); // the rest of the reply goes
                    return board_status::ok;
                }
        }
    }

    board_status device_clear(transfer&) override
    {
        clear_device();
        return board_status::ok;
    }

    // A write() returns once the device has taken the message.
    board_status sync(transfer&) override { return board_status::ok; }

    void reconnect() override { drop(); }

private:
    board_status failed(const std::string& what)
    {
        notice(where_ + ": " + what + "; the next transfer opens it again");
        drop();
        lost_ = true;
        return board_status::failed;
    }

    void drop()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // The driver's own wait for the call, the time the transfer has left.
    void set_timeout(const transfer& t)
    {
        const double left = t.deadline_ms() - clock_real_ms();
        const __u32 ms = static_cast<__u32>(std::ceil(std::max(left, DRIVER_MIN_TIMEOUT_MS)));
        ioctl(fd_, USBTMC_IOCTL_SET_TIMEOUT, &ms);
    }

    // Drops what the device still holds of a reply: the driver's clear, or
    // without the driver the device opened again.
    void clear_device()
    {
        if (fd_ >= 0 && (!driver_ || ioctl(fd_, USBTMC_IOCTL_CLEAR) != 0))
            drop();
    }

    // The device's file: named, or found in sysfs.
    bool find(std::string& path, std::string& error) const
    {
        if (!r_.path.empty()) {
            path = r_.path;
            return true;
        }
        const std::string root = "/sys/class/usbmisc";
        DIR* dir = opendir(root.c_str());
        if (dir) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.rfind("usbtmc", 0) != 0)
                    continue;
                // device: the USB interface; its parent: the USB device.
                const std::string interface = root + "/" + name + "/device";
                if (hex_of(first_line(interface + "/../idVendor")) != r_.vendor ||
                    hex_of(first_line(interface + "/../idProduct")) != r_.product ||
                    (!r_.serial.empty() && first_line(interface + "/../serial") != r_.serial) ||
                    (r_.interface_number >= 0 &&
                     static_cast<int>(hex_of(first_line(interface + "/bInterfaceNumber"))) != r_.interface_number))
                    continue;
                path = "/dev/" + name;
                closedir(dir);
                return true;
            }
            closedir(dir);
        }
        error = "no such device among " + root + "/usbtmc* (plugged in? the usbtmc driver loaded?)";
        return false;
    }

    // Opens the device if needed and, without the driver, drops what came
    // unasked (a late reply), on the device as it was or as opened again.
    board_status prepare(transfer& t)
    {
        std::string drained, error;
        const board_status st = open_device(error);
        if (st != board_status::ok || driver_)
            return st;
        const int left = t.drain(fd_, drained, error);
        if (left == 1)
            return board_status::ok;
        if (left == 0)
            return failed("it keeps sending unasked (" + t.why() + ")");
        return failed(error);
    }

    board_status open_device(std::string& error)
    {
        if (fd_ >= 0)
            return board_status::ok;
        std::string path;
        if (!find(path, error)) {
            notice(where_ + ": " + error + "; the next transfer looks again");
            lost_ = true;
            return board_status::failed;
        }
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) {
            notice(where_ + ": cannot open " + path + ": " + std::strerror(errno) + "; the next transfer tries again");
            lost_ = true;
            return board_status::failed;
        }
        __u32 ms = 0;
        driver_ = ioctl(fd_, USBTMC_IOCTL_GET_TIMEOUT, &ms) == 0;
        if (lost_)
            notice(where_ + ": " + path + " open again");
        lost_ = false;
        return board_status::ok;
    }

    instrument_resource r_;
    std::string where_;
    int fd_ = -1;
    bool driver_ = false; // the kernel's usbtmc driver is behind fd_
    bool lost_ = false;
};

} // namespace

std::unique_ptr<instrument_link> usbtmc_link_open(const instrument_resource& resource, std::string&)
{
    return std::make_unique<usbtmc_link>(resource);
}
