// PLATFORM.INI, held as one map of "section.key" to text, beside the sections
// and keys as they were written, in file order, for the messages of the check.
#include "platform/settings.h"

#include "platform/ini_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace {

const char* const DEFAULT_NAME = "PLATFORM.INI";

// The name shown in messages: the path given to settings_load, or the default after
// settings_clear.
std::string file_name = DEFAULT_NAME;
// Keyed by key_of(), which stores and lookups must both use for case not to matter.
std::map<std::string, std::string> values;
struct written_key {
    std::string section, key;
};
// One entry per distinct key, in the spelling first met.
std::vector<written_key> written;

std::string lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t");
    // Text of blanks only must leave here: substr() would throw on a start of npos.
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string key_of(const std::string& section, const std::string& key)
{
    return lower(section) + "." + lower(key);
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

} // namespace

// The order matters: settings_clear also resets `file_name`, so the path is stored after it. If
// the reading fails, the settings kept up to that point are dropped too, so a half-read file
// leaves nothing behind.
bool settings_load(const std::string& path, std::string& error)
{
    settings_clear();
    file_name = path;
    // Refuses nothing: unknown keys are left for settings_check, which has the declared sections
    // to compare with.
    const auto keep = [](const std::string& section, const std::string& key, const std::string& value, std::string&) {
        settings_set(section, key, value);
        return true;
    };
    if (ini_read_file(path, keep, "key = value", error))
        return true;
    settings_clear();
    return false;
}

void settings_set(const std::string& section, const std::string& key, const std::string& value)
{
    // A repeated key takes the last value, but `second` is true only for a new one, so [Clock]
    // Scale followed by [clock] scale gives a single entry in `written`.
    if (values.insert_or_assign(key_of(section, key), value).second)
        written.push_back({section, key});
}

void settings_clear()
{
    values.clear();
    written.clear();
    file_name = DEFAULT_NAME;
}

// Goes through the keys in file order and stops at the first one refused. Only the first
// declaration that matches a section is consulted, so each section must be declared once with all
// its keys.
bool settings_check(const std::vector<settings_section>& declared, settings_others others, std::string& error)
{
    std::vector<std::string> section_names;
    for (const auto& s : declared)
        section_names.push_back(s.name);
    for (const auto& [section, key] : written) {
        const auto s = std::find_if(declared.begin(), declared.end(),
                                    [&](const settings_section& d) { return lower(d.name) == lower(section); });
        if (s == declared.end()) {
            // A key above the first section header is refused even here, as it has no section that
            // another program could claim.
            if (others == settings_others::left_to_others && !section.empty())
                continue;
            error = section.empty() ? file_name + ": " + key + " outside a section (sections: " +
                                          joined(section_names) + ")"
                                    : file_name + ": unknown section [" + section + "] (known: " +
                                          joined(section_names) + ")";
            return false;
        }
        const bool known = std::any_of(s->keys.begin(), s->keys.end(),
                                       [&](const std::string& k) { return lower(k) == lower(key); });
        if (!known) {
            error = file_name + " [" + s->name + "] " + key + ": unknown key (known: " + joined(s->keys) + ")";
            return false;
        }
    }
    return true;
}

bool settings_has(const std::string& section, const std::string& key)
{
    return values.count(key_of(section, key)) != 0;
}

// A key that is present but blank gives "", not the fallback; the fallback itself is returned
// untrimmed.
std::string settings_text(const std::string& section, const std::string& key, const std::string& fallback)
{
    const auto it = values.find(key_of(section, key));
    return it == values.end() ? fallback : trim(it->second);
}

// A missing key and a blank value both give the fallback and count as success.
bool settings_number(const std::string& section, const std::string& key, double fallback, double& value,
                     std::string& error)
{
    value = fallback;
    const std::string text = settings_text(section, key);
    if (text.empty())
        return true;
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    // `*end` refuses trailing text such as "12ms"; blanks around the number were already trimmed.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) {
        error = "PLATFORM.INI [" + section + "] " + key + " = " + text + ": not a number";
        return false;
    }
    value = parsed;
    return true;
}

// A missing or blank setting gives an empty list and success; a refused one also leaves `items`
// empty.
bool settings_list(const std::string& section, const std::string& key, std::vector<std::string>& items,
                   std::string& error)
{
    items.clear();
    const std::string text = settings_text(section, key);
    if (text.empty())
        return true;
    std::size_t start = 0;
    // `<=` is what catches a trailing comma: in "1,2," the third round starts at 4, the size of
    // the text, and finds entry 3 empty. For "1,2" the last item ends at 3, `start` becomes 4 and
    // the loop ends.
    while (start <= text.size()) {
        const auto comma = std::min(text.find(',', start), text.size());
        const std::string item = trim(text.substr(start, comma - start));
        if (item.empty()) {
            error = file_name + " [" + section + "] " + key + " = " + text + ": entry " +
                    std::to_string(items.size() + 1) + " is empty";
            items.clear();
            return false;
        }
        items.push_back(item);
        start = comma + 1;
    }
    return true;
}
