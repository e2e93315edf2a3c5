// Text helpers of the bench's command interpreters: splitting a message into
// commands, SCPI header matching with short and long forms, and the number
// format of every reading.
#include "bench/bench_internal.h"

#include "platform/notice.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// One header node against one pattern node: the short form (its upper-case
// letters) or the whole word, case-insensitive.
bool node_is(const std::string& node, const std::string& pattern)
{
    std::string shortform, longform;
    for (char c : pattern) {
        if (std::isupper(static_cast<unsigned char>(c)) || !std::isalpha(static_cast<unsigned char>(c)))
            shortform += c;
        longform += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string upper;
    for (char c : node)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == shortform || upper == longform;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

} // namespace

std::vector<std::string> bench_split_message(const std::string& message)
{
    std::vector<std::string> commands;
    for (const auto& part : split(message, ';')) {
        const std::string command = trim(part);
        if (!command.empty())
            commands.push_back(command);
    }
    return commands;
}

bool bench_header_is(const std::string& header, const char* pattern)
{
    const std::string p = pattern;
    const bool query = !p.empty() && p.back() == '?';
    if (query != (!header.empty() && header.back() == '?'))
        return false;
    const auto nodes = split(query ? header.substr(0, header.size() - 1) : header, ':');
    const auto wanted = split(query ? p.substr(0, p.size() - 1) : p, ':');
    if (nodes.size() != wanted.size())
        return false;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!node_is(nodes[i], wanted[i]))
            return false;
    return true;
}

std::string bench_number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+.5E", value);
    return text;
}

bool bench_parse_number(const std::string& text, double& value)
{
    const std::string t = trim(text);
    if (t.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(t.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

void bench_notice(const char* instrument, const std::string& text)
{
    notice(std::string("simulated ") + instrument + ": " + text);
}
