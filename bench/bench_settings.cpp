// PLATFORM.INI [bench]: the device's readings per cycle, instruments that
// keep silent or are missing, reply latency, a drawn lot, the handler input.
// Every value is checked before any is taken, so a bad file changes nothing.
#include "bench/bench_internal.h"

#include "platform/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Spellings accepted in the silent and absent lists, in the order of bench_instrument_kind. The
// comparison is exact, so "PSU" is refused.
const char* const kind_names[BENCH_KINDS] = {"psu", "dmm", "counter"};

std::string where(const std::string& key) { return "PLATFORM.INI [bench] " + key + " = "; }

// Keys count from 1 and the arrays from 0: index 4 is "item5".
std::string item_key(int i) { return "item" + std::to_string(i + 1); }

std::string plain(double value)
{
    char text[32];
    // Ten significant digits without trailing zeros: 3600000 prints as it stands, and 4294967295
    // keeps all its digits.
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// A missing key counts as success and leaves `value` alone, so the caller's default stands. Both
// limits are allowed values.
bool read_number(const std::string& key, double low, double high, double& value, std::string& error)
{
    if (!settings_has("bench", key))
        return true;
    const std::string text = settings_text("bench", key);
    double parsed = 0;
    if (!bench_parse_number(text, parsed) || parsed < low || parsed > high) {
        error = where(key) + text + ": not a number from " + plain(low) + " to " + plain(high);
        return false;
    }
    value = parsed;
    return true;
}

bool read_items(bench_settings& s, std::string& error)
{
    for (int i = 0; i < BENCH_ITEMS; ++i) {
        const std::string key = item_key(i);
        if (!settings_has("bench", key))
            continue;
        std::vector<std::string> entries;
        if (!settings_list("bench", key, entries, error))
            return false;
        if (entries.empty()) {
            error = where(key) + ": needs at least one reading";
            return false;
        }
        // Collected apart and stored only when the whole list has parsed; an item without a key
        // keeps its nominal reading.
        std::vector<double> values;
        for (std::size_t n = 0; n < entries.size(); ++n) {
            double value = 0;
            if (!bench_parse_number(entries[n], value)) {
                error = where(key) + settings_text("bench", key) + ": entry " + std::to_string(n + 1) + " (" +
                        entries[n] + ") is not a number";
                return false;
            }
            values.push_back(value);
        }
        s.items[i] = values;
    }
    return true;
}

// The array is passed by reference so that its length is part of the type and a wrong-sized one
// does not compile.
bool read_kinds(const std::string& key, bool (&kinds)[BENCH_KINDS], std::string& error)
{
    for (auto& k : kinds)
        k = false;
    std::vector<std::string> entries;
    if (!settings_list("bench", key, entries, error))
        return false;
    for (const auto& entry : entries) {
        bool known = false;
        for (int k = 0; k < BENCH_KINDS; ++k)
            if (entry == kind_names[k])
                kinds[k] = known = true;
        if (!known) {
            error = where(key) + settings_text("bench", key) + ": unknown instrument " + entry +
                    " (known: psu, dmm, counter)";
            return false;
        }
    }
    return true;
}

bool read_handler(bench_settings& s, std::string& error)
{
    if (!settings_has("bench", "handler"))
        return true;
    std::vector<std::string> entries;
    if (!settings_list("bench", "handler", entries, error))
        return false;
    if (entries.empty()) {
        error = where("handler") + ": needs at least one byte value";
        return false;
    }
    std::vector<uint8_t> bytes;
    for (const auto& entry : entries) {
        char* end = nullptr;
        errno = 0;
        // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8.
        const unsigned long value = std::strtoul(entry.c_str(), &end, 0);
        // strtoul accepts a minus sign and wraps the value, so the sign is refused by itself.
        // `*end` catches trailing text as in "0x1G", and ERANGE a number too big for unsigned
        // long.
        if (entry[0] == '-' || *end != '\0' || errno == ERANGE || value > 255) {
            error = where("handler") + settings_text("bench", "handler") + ": " + entry +
                    " is not a byte value (0..255 or 0x00..0xFF)";
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    // Never empty at this point; bench_port_read relies on that when it takes size() - 1.
    s.handler = bytes;
    return true;
}

bool read_profile(bench_settings& s, std::string& error)
{
    const std::string profile = settings_text("bench", "profile", "fixed");
    if (profile != "fixed" && profile != "lot") {
        error = where("profile") + profile + ": unknown profile (known: fixed, lot)";
        return false;
    }
    s.lot = profile == "lot";
    // Goes through a double because read_number works on doubles, which hold 32-bit whole numbers
    // exactly. The upper limit is the largest 32-bit unsigned value, so the cast below stays in
    // range.
    double seed = s.seed;
    if (!read_number("seed", 0, 4294967295.0, seed, error))
        return false;
    if (seed != std::floor(seed)) {
        error = where("seed") + settings_text("bench", "seed") + ": not a whole number";
        return false;
    }
    s.seed = static_cast<unsigned>(seed);
    // Seed and yield are checked under the fixed profile too, although only a lot draws with them.
    return read_number("yield", 0, 1, s.yield, error);
}

} // namespace

settings_section bench_settings_keys()
{
    settings_section section{"bench", {}};
    for (int i = 0; i < BENCH_ITEMS; ++i)
        section.keys.push_back(item_key(i));
    // A key read anywhere in this file has to be listed here as well.
    for (const char* key : {"silent", "absent", "latency_ms", "profile", "seed", "yield", "resistance", "handler"})
        section.keys.push_back(key);
    return section;
}

bool bench_read_settings(bench_settings& settings, std::string& error)
{
    // Starts from the defaults, not from the caller's settings, so a key that has been removed
    // falls back to its default instead of keeping its last value.
    bench_settings s;
    for (int i = 0; i < BENCH_ITEMS; ++i)
        s.items[i] = {bench_nominal[i]};
    // Stops at the first reader that fails, so `error` speaks of one key even if several are bad.
    if (!read_items(s, error) || !read_kinds("silent", s.silent, error) || !read_kinds("absent", s.absent, error) ||
        !read_number("latency_ms", 0, 3600000, s.latency_ms, error) || !read_profile(s, error) ||
        !read_number("resistance", 0, 1e12, s.resistance, error) || !read_handler(s, error))
        return false;
    settings = s;
    return true;
}
