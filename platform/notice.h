// Platform notices: short messages of the platform layers for the operator
// (a gateway that does not answer, a simulated bench). The console shows the
// latest one outside the 80x25 screen; without a sink they go to stderr.
#pragma once

#include <string>

void notice(const std::string& text);
void notice_set_sink(void (*sink)(const std::string& text));

// A notice that stays shown over later ones until it is withdrawn: a state
// the operator has to act on, such as a supply that may still be on.
void notice_alarm(const std::string& text);
void notice_alarm_clear();
