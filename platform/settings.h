// Platform settings: the file PLATFORM.INI of the current directory, read once
// at start-up. Sections and keys are case-insensitive; a missing file means
// every default (simulated bench, real-time clock). Each platform layer reads
// its own keys through these functions; the station's code reads none.
#pragma once

#include <string>
#include <vector>

// Reads the settings file. A missing file is not an error; one that cannot be
// read or parsed is: the message names the file (and the line). Replaces
// earlier settings.
bool settings_load(const std::string& path, std::string& error);

// Sets one value as if read from the file (tests, and tools with options).
void settings_set(const std::string& section, const std::string& key, const std::string& value);
void settings_clear();

bool settings_has(const std::string& section, const std::string& key);
std::string settings_text(const std::string& section, const std::string& key, const std::string& fallback = "");

// A number setting. A value that is not a number leaves `value` at the fallback
// and fills `error` with a message that names the key.
bool settings_number(const std::string& section, const std::string& key, double fallback, double& value,
                     std::string& error);

// Splits a comma-separated list, trimming blanks; empty entries are dropped.
std::vector<std::string> settings_list(const std::string& section, const std::string& key);
