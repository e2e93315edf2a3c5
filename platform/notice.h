// Platform notices: short messages of the platform layers for the operator
// (a gateway that does not answer, a simulated bench). The console shows the
// latest one outside the 80x25 screen; without a sink they go to stderr.
#pragma once

#include <string>

void notice(const std::string& text);
void notice_set_sink(void (*sink)(const std::string& text));
