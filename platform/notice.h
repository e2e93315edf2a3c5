// Platform notices: short messages of the platform layers for the operator
// (a gateway that does not answer, a simulated bench). The console shows the
// latest one outside the 80x25 screen; without a sink they go to stderr.
// Each one is also kept: as a "notice" line in the trace when it is open,
// and in the system log once the program has opened it.
#pragma once

#include <string>

void notice(const std::string& text);
void notice_set_sink(void (*sink)(const std::string& text));

// A notice that stays shown over later ones until it is withdrawn: a state
// the operator has to act on, such as a supply that may still be on.
void notice_alarm(const std::string& text);
void notice_alarm_clear();

// Sends every later notice to the system log (syslog; journald reads the
// same socket) under `identifier`, the program's name. The socket is opened
// on the first notice and written without waiting: a log that does not take
// a message loses it rather than hold the station up.
void notice_log_open(const std::string& identifier, const std::string& socket_path = "/dev/log");
void notice_log_close();

// The form of a notice for a line of `room` characters: the notice itself
// when it fits, else its reason first. A notice reads "where: what" or
// "where: what: ...: why"; the reason of the second is its last part, put
// before the rest in parentheses, so that the part that fits a cut line
// says what happened.
std::string notice_fitted(const std::string& text, std::size_t room);
