// PLATFORM.INI, held as one map of "section.key" to text.
#include "platform/settings.h"

#include "platform/ini_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace {

std::map<std::string, std::string> values;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string key_of(const std::string& section, const std::string& key)
{
    return lower(section) + "." + lower(key);
}

} // namespace

bool settings_load(const std::string& path, std::string& error)
{
    values.clear();
    const auto keep = [](const std::string& section, const std::string& key, const std::string& value, std::string&) {
        values[key_of(section, key)] = value;
        return true;
    };
    if (ini_read_file(path, keep, "key = value", error))
        return true;
    values.clear();
    return false;
}

void settings_set(const std::string& section, const std::string& key, const std::string& value)
{
    values[key_of(section, key)] = value;
}

void settings_clear() { values.clear(); }

bool settings_has(const std::string& section, const std::string& key)
{
    return values.count(key_of(section, key)) != 0;
}

std::string settings_text(const std::string& section, const std::string& key, const std::string& fallback)
{
    const auto it = values.find(key_of(section, key));
    return it == values.end() ? fallback : trim(it->second);
}

bool settings_number(const std::string& section, const std::string& key, double fallback, double& value,
                     std::string& error)
{
    value = fallback;
    const std::string text = settings_text(section, key);
    if (text.empty())
        return true;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) {
        error = "PLATFORM.INI [" + section + "] " + key + " = " + text + ": not a number";
        return false;
    }
    value = parsed;
    return true;
}

std::vector<std::string> settings_list(const std::string& section, const std::string& key)
{
    std::vector<std::string> items;
    const std::string text = settings_text(section, key);
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = std::min(text.find(',', start), text.size());
        const std::string item = trim(text.substr(start, comma - start));
        if (!item.empty())
            items.push_back(item);
        start = comma + 1;
    }
    return items;
}
