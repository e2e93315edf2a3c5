// The event trace: one line per port access, GPIB transfer, delay and tone,
//   TIME<TAB>EVENT<TAB>ARG<TAB>ARG...
// TIME is station milliseconds with three decimals. Off unless opened; each
// line is flushed as written so a killed station leaves a complete trace.
#pragma once

#include <initializer_list>
#include <string>

struct settings_section;
// PLATFORM.INI [trace]: file, read at start-up by the program that opens the trace.
settings_section trace_settings_keys();

bool trace_open(const std::string& path, std::string& error);
void trace_close();
// Callers that build their arguments ask first, so that an untraced station
// spends nothing on the trace.
bool trace_enabled();

void trace_event(const char* event, std::initializer_list<std::string> args);

// Argument formats shared by every layer that traces.
std::string trace_hex(unsigned value, int digits); // trace_hex(2, 2) == "0x02"
std::string trace_text(const char* text, std::size_t length); // \r, \n, \xNN for control bytes
