// Pure byte handling: no descriptors and no clock, so every rule is tested
// on its own and shared by the prologix board and the bench server's adapter.
#include "prologix_codec.h"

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
            const bool command = leading_plus_ >= 2;
            if (command)
                lines.push_back({true, current_.substr(2)});
            else if (!current_.empty())
                lines.push_back({false, current_});
            current_.clear();
            leading_plus_ = 0;
            continue;
        }
        if (c == '+' && leading_plus_ == static_cast<int>(current_.size()) && leading_plus_ < 2)
            ++leading_plus_;
        current_ += c;
    }
}

std::size_t prologix_reply::feed(const char* data, std::size_t length)
{
    std::size_t used = 0;
    while (used < length && !done_) {
        const auto c = static_cast<unsigned char>(data[used++]);
        if (c == eot_) {
            if (started_) {
                eoi_ = true;
                done_ = true;
            }
            continue;
        }
        started_ = true;
        if (c == '\r')
            continue;
        if (c == '\n') {
            done_ = true;
            continue;
        }
        if (text_.size() < count_)
            text_ += static_cast<char>(c);
    }
    return used;
}
