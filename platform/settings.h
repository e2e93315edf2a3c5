// Platform settings: the file PLATFORM.INI of the current directory, read once
// at start-up. Sections and keys are case-insensitive; a missing file means
// every default (simulated bench, real-time clock). Each platform layer reads
// its own keys through these functions and declares them beside the code that
// reads them (a settings_section), so that a program can refuse a key that no
// layer reads; the station's code reads none.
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

// Splits a comma-separated list into `items`, trimming blanks. An empty entry
// ("1,,2", a trailing comma) is refused with a message that names the key, as
// a reading silently dropped would shift every later one.
bool settings_list(const std::string& section, const std::string& key, std::vector<std::string>& items,
                   std::string& error);

// The keys one layer reads from one section.
struct settings_section {
    std::string name;
    std::vector<std::string> keys;
};

// What becomes of a section that none of the declared ones names.
enum class settings_others {
    refused,       // the program reads the whole file: a misspelt section
    left_to_others // the file is shared with a program that reads those sections
};

// Checks the loaded settings against the declared sections: a key that its
// section does not declare, and (unless left to others) a section that is not
// declared, are refused with a message naming them and what is known.
bool settings_check(const std::vector<settings_section>& declared, settings_others others, std::string& error);
