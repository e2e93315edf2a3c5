// The event trace: one line per event, written and flushed as it happens, so
// that a station that is killed leaves every event up to the last.
#include "platform/trace.h"

#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// Null while the trace is off; trace_open, trace_close and trace_event all go by this one pointer.
FILE* out = nullptr;
}

// The file is locked before it is emptied: a second station that names the
// same trace is refused and leaves the first one's trace whole.
bool trace_open(const std::string& path, std::string& error)
{
    trace_close();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write the trace file " + path + ": " + std::strerror(errno);
        return false;
    }
    long holder = 0;
    if (!file_lock_take(fd, holder)) {
        close(fd);
        error = "the trace file " + path + " is in use by another station" +
                (holder ? " (pid " + std::to_string(holder) + ")" : std::string());
        return false;
    }
    if (ftruncate(fd, 0) != 0 || !(out = fdopen(fd, "w"))) {
        error = "cannot write the trace file " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    return true;
}

void trace_close()
{
    if (out)
        std::fclose(out);
    out = nullptr;
}

bool trace_enabled() { return out != nullptr; }

// Arguments are written as given; a raw tab or line end in one would split the line, which is what
// trace_text prevents.
void trace_event(const char* event, std::initializer_list<std::string> args)
{
    if (!out)
        return;
    std::string line;
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", clock_now_ms());
    line += time;
    line += '\t';
    line += event;
    for (const auto& arg : args) {
        line += '\t';
        line += arg;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

// The digits are a minimum, not a limit: trace_hex(0x301, 2) still gives 0x301.
std::string trace_hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string trace_text(const char* text, std::size_t length)
{
    std::string escaped;
    for (std::size_t i = 0; i < length; ++i) {
        // Without the unsigned type, bytes from 0x80 up could be negative and count as control
        // characters; they pass through unchanged.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else if (c < 0x20 || c == 0x7F || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            escaped += hex;
        } else
            escaped += static_cast<char>(c);
    }
    return escaped;
}

settings_section trace_settings_keys() { return {"trace", {"file"}}; }
