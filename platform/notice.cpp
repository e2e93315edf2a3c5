// Platform notices: the sink the console set, or stderr before it has one.
#include "platform/notice.h"

#include <cstdio>

namespace {
void (*current_sink)(const std::string&) = nullptr;
}

void notice(const std::string& text)
{
    if (current_sink)
        current_sink(text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

void notice_set_sink(void (*sink)(const std::string&)) { current_sink = sink; }
