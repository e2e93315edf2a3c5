// IEEE488.INI: the controller library's own settings, read with inih. [CONFIG]
// holds values for every board, [GPIB0]..[GPIB3] those of one board; the
// library drives board 0, so a [GPIB0] value wins over the [CONFIG] one. Every
// section is checked, so a typing error shows wherever it is.
#include "ieee488/start.h"

#include "ieee488/resource.h"
#include "platform/ini_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

namespace {

// Upper bound for TIMEOUT, in seconds. The refusal text in apply spells out 3600 itself, so the
// two have to change together.
constexpr double MAX_TIMEOUT_S = 3600;

std::string upper(std::string s)
{
    // The lambda takes unsigned char because std::toupper is undefined for the negative values a
    // plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

using section_values = std::map<std::string, std::map<std::string, std::string>>; // section -> key -> value

// Expects the upper-cased name, as keep_value passes it, so [gpib0] is accepted too.
bool known_section(const std::string& s)
{
    return s == "CONFIG" || s == "GPIB0" || s == "GPIB1" || s == "GPIB2" || s == "GPIB3";
}

// RESOURCEn and IDNn: the bus address n, 0..30, or -1 for another key.
int address_of_key(const std::string& k, const char* prefix)
{
    const std::string p = prefix;
    // Leaves exactly one or two characters after the prefix, which also keeps std::stoi below from
    // overflowing.
    if (k.size() <= p.size() || k.size() > p.size() + 2 || k.compare(0, p.size(), p) != 0)
        return -1;
    const std::string digits = k.substr(p.size());
    // A leading zero is refused so that each address has one spelling: RESOURCE5 and RESOURCE05
    // would otherwise be two keys for address 5. RESOURCE0 itself passes, having a single digit.
    if (digits.find_first_not_of("0123456789") != std::string::npos || (digits.size() == 2 && digits[0] == '0'))
        return -1;
    const int address = std::stoi(digits);
    return address <= 30 ? address : -1;
}

bool known_key(const std::string& k)
{
    // A key added here needs its own branch in apply, whose last else takes whatever remains as
    // TIMEOUT.
    return k == "BOARD" || k == "ADDRESS" || k == "IO" || k == "FORCEADDR" || k == "TIMEOUT" || k == "WATCHDOG" ||
           address_of_key(k, "RESOURCE") >= 0 || address_of_key(k, "IDN") >= 0;
}

bool keep_value(const std::string& path, section_values& values, const std::string& section, const std::string& key,
                const std::string& value, std::string& error)
{
    const std::string s = upper(section), k = upper(key);
    if (!known_section(s)) {
        error = path + ": unknown section [" + section + "] (known: GPIB0..GPIB3, CONFIG)";
        return false;
    }
    if (!known_key(k)) {
        error = path + " [" + s + "] " + key + ": unknown key (known: BOARD, ADDRESS, IO, FORCEADDR, TIMEOUT, "
                "WATCHDOG, RESOURCE0..RESOURCE30, IDN0..IDN30)";
        return false;
    }
    // Only section and key are upper-cased; the value keeps its case. A key that arrives twice
    // keeps the later value.
    values[s][k] = value;
    return true;
}

bool whole_number(const std::string& text, long low, long high, long& value)
{
    // strtol reads an empty text as 0 and stops at its end, so without this test an empty value
    // would pass as a valid 0.
    if (text.empty() || text[0] == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the notation from the prefix: 0x10 is 16, 010 is octal 8, and 09 is refused
    // because parsing stops at the 9.
    const long parsed = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// Checks one section's values and applies them to `config`.
bool apply(const std::string& path, const std::string& section, const std::map<std::string, std::string>& keys,
           board_config& config, std::string& error)
{
    for (const auto& [key, value] : keys) {
        const std::string where = path + " [" + section + "] " + key + " = " + value + ": ";
        if (key == "BOARD") {
            if (value.empty()) {
                error = where + "needs a board name";
                return false;
            }
            config.board = value;
        } else if (key == "ADDRESS") {
            config.address = value;
        } else if (const int n = address_of_key(key, "RESOURCE"); n >= 0) {
            instrument_resource resource;
            std::string why;
            // Parsed only to refuse a bad value early; the text is what gets stored, and
            // ieee488_start_board parses it again.
            if (!ieee488_parse_resource(value, resource, why)) {
                error = where + why;
                return false;
            }
            config.resources[n] = value;
        } else if (const int n = address_of_key(key, "IDN"); n >= 0) {
            if (value.empty()) {
                error = where + "needs a pattern (leave the key out for no check)";
                return false;
            }
            config.identities[n] = value;
        } else if (key == "IO") {
            long io = 0;
            if (!whole_number(value, 0, 0xFFFF, io)) {
                error = where + "not an I/O address (0..0xFFFF)";
                return false;
            }
            config.io = static_cast<unsigned>(io);
        } else if (key == "FORCEADDR") {
            long addr = 0;
            if (!whole_number(value, 0, 30, addr)) {
                error = where + "not a primary address (0..30; 0 keeps the program's)";
                return false;
            }
            config.forceaddr = static_cast<int>(addr);
        } else if (key == "WATCHDOG") {
            // "ADDRESS COMMANDS": the commands go out as one text, as the
            // station's own do.
            const std::size_t space = value.find(' ');
            // For "5  ABC 1", space is 1 and from is 3, giving address 5 and commands "ABC 1".
            // With no space, or nothing but spaces after the address, from is npos and the value
            // is refused.
            const std::size_t from = space == std::string::npos ? space : value.find_first_not_of(' ', space);
            long addr = 0;
            if (from == std::string::npos || !whole_number(value.substr(0, space), 0, 30, addr)) {
                error = where + "not a primary address (0..30) and the commands that arm the supply's watchdog";
                return false;
            }
            config.watchdog_address = static_cast<int>(addr);
            config.watchdog = value.substr(from);
        } else {
            char* end = nullptr;
            errno = 0;
            const double seconds = std::strtod(value.c_str(), &end);
            // Written as !(seconds > 0) so that NaN, which strtod accepts, is refused as well;
            // infinity fails the upper bound.
            if (value.empty() || *end != '\0' || errno == ERANGE || !(seconds > 0) || seconds > MAX_TIMEOUT_S) {
                error = where + "not a timeout in seconds (more than 0, at most 3600)";
                return false;
            }
            config.timeout_ms = seconds * 1000;
        }
    }
    return true;
}

} // namespace

// Collects the whole file first, then applies it section by section, so precedence doesn't depend
// on the order of sections in the file. On failure `config` is left as it was and `error` says
// why.
bool ieee488_read_config(const std::string& path, board_config& config, std::string& error)
{
    section_values values;
    const auto keep = [&](const std::string& section, const std::string& key, const std::string& value,
                          std::string& refusal) { return keep_value(path, values, section, key, value, refusal); };
    if (!ini_read_file(path, keep, "KEY = value", error))
        return false;
    // Starts from the caller's values, so a key missing from the file keeps its default. apply may
    // stop halfway, hence the copy.
    board_config result = config;
    board_config unused;
    // These sections are only checked; their values land in `unused`. An absent section yields an
    // empty map and passes.
    for (const char* section : {"GPIB1", "GPIB2", "GPIB3"})
        if (!apply(path, section, values[section], unused, error))
            return false;
    // The later call overwrites the earlier one key by key: TIMEOUT = 5 in [CONFIG] and 2 in
    // [GPIB0] ends as 2000 ms. RESOURCEn and IDNn merge per address.
    if (!apply(path, "CONFIG", values["CONFIG"], result, error) ||
        !apply(path, "GPIB0", values["GPIB0"], result, error))
        return false;
    config = result;
    return true;
}
