// Reading a settings file in INI form (inih), for every settings file the
// platform layers have: the rules of what a missing, unreadable or malformed
// file means live here once, the meaning of sections and keys with the caller.
#pragma once

#include <functional>
#include <string>

// Takes one setting as read; false with `error` set refuses it and ends the
// reading (an unknown key, say). Section and key come as written in the file.
using ini_setting_handler =
    std::function<bool(const std::string& section, const std::string& key, const std::string& value, std::string& error)>;

// Reads `path`, handing each setting to `on_setting` in file order. A missing
// file reads as empty and is not an error. A file that exists but cannot be
// read, a line that is not a setting and a refused setting are, with a message
// that names the file (and the line); `setting_form` shows how a setting is
// written in this file ("key = value").
bool ini_read_file(const std::string& path, const ini_setting_handler& on_setting, const char* setting_form,
                   std::string& error);
