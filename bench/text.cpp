// Text helpers of the bench's command interpreters: taking a message apart
// into commands, SCPI header matching with short and long forms, and the
// number format of every reading. They work on views of the message and
// allocate nothing.
#include "bench/bench_internal.h"

#include "platform/notice.h"
#include "platform/number_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

constexpr std::string_view BLANKS = " \t\r\n";

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool in_short_form(char c)
{
    return std::isupper(static_cast<unsigned char>(c)) || !std::isalpha(static_cast<unsigned char>(c));
}

// One header node against one pattern node: the short form (its upper-case
// letters) or the whole word, case-insensitive.
bool node_is(std::string_view node, std::string_view pattern)
{
    if (bench_equal_upper(node, pattern))
        return true;
    std::size_t n = 0;
    for (char c : pattern) {
        if (!in_short_form(c))
            continue;
        if (n == node.size() || upper(node[n]) != upper(c))
            return false;
        ++n;
    }
    return n == node.size();
}

// The part of `text` before the first `separator`; `text` keeps what follows
// it, or becomes empty with `done` set after the last part.
std::string_view next_part(std::string_view& text, char separator, bool& done)
{
    const auto end = text.find(separator);
    const std::string_view part = text.substr(0, end);
    done = end == std::string_view::npos;
    text.remove_prefix(done ? text.size() : end + 1);
    return part;
}

} // namespace

std::string_view bench_trim(std::string_view s)
{
    const auto first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

bool bench_equal_upper(std::string_view text, std::string_view upper_text)
{
    if (text.size() != upper_text.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (upper(text[i]) != upper(upper_text[i]))
            return false;
    return true;
}

bool bench_next_command(std::string_view& message, std::string_view& command)
{
    while (!message.empty()) {
        bool last;
        command = bench_trim(next_part(message, ';', last));
        if (!command.empty())
            return true;
    }
    return false;
}

bool bench_header_is(std::string_view header, std::string_view pattern)
{
    const bool query = !pattern.empty() && pattern.back() == '?';
    if (query != (!header.empty() && header.back() == '?'))
        return false;
    if (query) {
        header.remove_suffix(1);
        pattern.remove_suffix(1);
    }
    for (;;) {
        bool header_done, pattern_done;
        const std::string_view node = next_part(header, ':', header_done);
        const std::string_view wanted = next_part(pattern, ':', pattern_done);
        if (!node_is(node, wanted))
            return false;
        if (header_done || pattern_done)
            return header_done && pattern_done;
    }
}

bool bench_common_query(std::string_view header, std::string_view identity, std::string& replies)
{
    if (bench_equal_upper(header, "*IDN?"))
        bench_reply(replies, identity);
    else if (bench_equal_upper(header, "*OPC?"))
        bench_reply(replies, "1");
    else
        return false;
    return true;
}

void bench_reply(std::string& replies, std::string_view reply)
{
    if (!replies.empty())
        replies += ';';
    replies += reply;
}

void bench_reply_number(std::string& replies, double value, std::string_view prefix)
{
    bench_reply(replies, prefix);
    append_signed_exponent(replies, value, 5); // "+2.47000E+01"
}

bool bench_parse_number(std::string_view text, double& value)
{
    const std::string t(bench_trim(text));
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
