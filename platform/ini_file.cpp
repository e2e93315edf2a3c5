// The INI reader over inih: a missing file is an empty one, while a file that
// is there but cannot be read must never pass for a missing one, or its
// settings would silently fall back to the defaults.
#include "platform/ini_file.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct reading {
    const ini_setting_handler& on_setting;
    std::string refusal;
};

int on_value(void* user, const char* section, const char* key, const char* value)
{
    auto& r = *static_cast<reading*>(user);
    if (!r.refusal.empty())
        return 0;
    return r.on_setting(section, key, value, r.refusal) ? 1 : 0;
}

} // namespace

bool ini_read_file(const std::string& path, const ini_setting_handler& on_setting, const char* setting_form,
                   std::string& error)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f && errno == ENOENT)
        return true;
    if (!f) {
        error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    reading r{on_setting, {}};
    const int line = ini_parse_file(f, on_value, &r);
    const int read_error = std::ferror(f) ? (errno ? errno : EIO) : 0;
    std::fclose(f);
    if (read_error != 0) {
        error = path + ": cannot read: " + std::strerror(read_error);
        return false;
    }
    if (!r.refusal.empty()) {
        error = r.refusal;
        return false;
    }
    if (line != 0) {
        error = path + " line " + std::to_string(line) + ": not a setting (expected [section] or " + setting_form + ")";
        return false;
    }
    return true;
}
