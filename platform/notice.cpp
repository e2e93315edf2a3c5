// Platform notices: the sink the console set, or stderr before it has one.
// While an alarm stands, the sink goes on showing it; later notices still
// reach stderr when there is no sink.
#include "platform/notice.h"

#include <cstdio>

namespace {
void (*current_sink)(const std::string&) = nullptr;
std::string alarm;

void show(const std::string& text)
{
    if (current_sink)
        current_sink(alarm.empty() ? text : alarm);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}
} // namespace

void notice(const std::string& text) { show(text); }

void notice_set_sink(void (*sink)(const std::string&))
{
    // The screen that showed a standing alarm is gone: say it where it stays.
    if (current_sink && !sink && !alarm.empty())
        std::fprintf(stderr, "%s\n", alarm.c_str());
    current_sink = sink;
}

void notice_alarm(const std::string& text)
{
    alarm = text;
    show(text);
}

void notice_alarm_clear() { alarm.clear(); }
