// Pure byte handling: no descriptors and no clock, so every rule is tested
// on its own and shared by the prologix board and the bench server's adapter.
#include "ieee488/prologix_codec.h"

// Escapes data for the adapter, splits a host stream into lines, and turns marked reply bytes into
// (byte, EOI) pairs. The splitter and the decoder keep their state between calls, so input may be
// cut anywhere, even between an ESC and the byte it protects. A caller of the decoder needs flush
// when a reply pauses, or the last byte stays held.
std::string prologix_escape(const std::string& data)
{
    std::string out;
    out.reserve(data.size() + 4);
    for (const char c : data) {
        if (c == '\r' || c == '\n' || c == PROLOGIX_ESC || c == '+')
            out += PROLOGIX_ESC;
        out += c;
    }
    return out;
}

void prologix_splitter::feed(const char* data, std::size_t length, std::vector<prologix_line>& lines)
{
    for (std::size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (escaped_) {
            escaped_ = false;
            current_ += c;
            continue;
        }
        if (c == PROLOGIX_ESC) {
            escaped_ = true;
            continue;
        }
        if (c == '\r' || c == '\n') {
            // A bare "++" still gives a command, with empty text.
            const bool command = leading_plus_ >= 2;
            if (command)
                lines.push_back({true, current_.substr(2)});
            else if (!current_.empty())
                lines.push_back({false, current_});
            current_.clear();
            leading_plus_ = 0;
            continue;
        }
        // Counts a '+' only while the line holds nothing but counted ones. An escaped '+'
        // lengthens current_ without being counted, so no later '+' can make that line a command.
        if (c == '+' && leading_plus_ == static_cast<int>(current_.size()) && leading_plus_ < 2)
            ++leading_plus_;
        current_ += c;
    }
}

void prologix_eot_decoder::feed(const char* data, std::size_t length, std::vector<event>& out)
{
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c == eot_) {
            if (holding_)
                out.push_back({held_, true});
            holding_ = false;
            continue;
        }
        if (holding_)
            out.push_back({held_, false});
        holding_ = false;
        if (c == '\n')
            out.push_back({c, false});
        else {
            held_ = c;
            holding_ = true;
        }
    }
}

bool prologix_eot_decoder::flush(event& out)
{
    if (!holding_)
        return false;
    out = {held_, false};
    holding_ = false;
    return true;
}
