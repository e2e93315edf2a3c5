// The Prologix byte stream: escaping on the host side, the adapter's split
// into lines (which undoes the escaping), and the host's reading of EOI from
// the eot marker.
#include "ieee488/prologix_codec.h"

#include <gtest/gtest.h>

namespace {

const std::string ESC(1, PROLOGIX_ESC);

TEST(PrologixEscape, EscapesExactlyTheAdaptersOwnBytes)
{
    const struct {
        std::string data, wire;
    } cases[] = {
        {"", ""},
        {"f1r0s1", "f1r0s1"},
        {"VOLT 24.7;CURR 0.01", "VOLT 24.7;CURR 0.01"},
        {"+", ESC + "+"},
        {"++addr 5", ESC + "+" + ESC + "+addr 5"},
        {"a\rb", "a" + ESC + "\rb"},
        {"a\nb", "a" + ESC + "\nb"},
        {ESC, ESC + ESC},
        {"?\n", "?" + ESC + "\n"},
        {std::string("\0\x04\xff", 3), std::string("\0\x04\xff", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prologix_escape(c.data), c.wire) << c.data;
}

TEST(PrologixSplitter, EscapedDataComesThroughWhole)
{
    // Every mix of the four special bytes, in any position, survives the
    // round trip as one data line.
    const std::string specials = std::string("\r\n+") + ESC;
    for (char a : specials)
        for (char b : specials) {
            std::string pair, spread = "x", command;
            pair.append(1, a).append(1, b);
            spread.append(1, a).append("y").append(1, b);
            command.append(pair).append("++ver");
            for (const std::string& data : {pair, spread, command}) {
                prologix_splitter splitter;
                std::vector<prologix_line> lines;
                const std::string wire = prologix_escape(data) + "\n";
                splitter.feed(wire.data(), wire.size(), lines);
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_FALSE(lines[0].command);
                EXPECT_EQ(lines[0].text, data);
            }
        }
}

TEST(PrologixSplitter, SplitsCommandsAndDataLines)
{
    const std::string wire = "++addr 22\r\nf1r0s1" + ESC + "\n\n+x\n" + ESC + "++ver\n++read eoi\n\r\npartial";
    prologix_splitter splitter;
    std::vector<prologix_line> lines;
    // Fed one byte at a time: a line may end in any read.
    for (char c : wire)
        splitter.feed(&c, 1, lines);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].command);
    EXPECT_EQ(lines[0].text, "addr 22");
    EXPECT_FALSE(lines[1].command);
    EXPECT_EQ(lines[1].text, "f1r0s1\n");
    EXPECT_FALSE(lines[2].command) << "a single + starts data";
    EXPECT_EQ(lines[2].text, "+x");
    EXPECT_FALSE(lines[3].command) << "an escaped + starts data";
    EXPECT_EQ(lines[3].text, "++ver");
    EXPECT_TRUE(lines[4].command);
    EXPECT_EQ(lines[4].text, "read eoi");
}

std::string render(const std::vector<prologix_eot_decoder::event>& events)
{
    std::string out;
    for (const auto& e : events)
        out += e.eoi ? std::string("[") + static_cast<char>(e.byte) + "]" : std::string(1, static_cast<char>(e.byte));
    return out;
}

TEST(PrologixEotDecoder, MarksTheByteBeforeTheMarker)
{
    const struct {
        std::string wire;
        std::string events; // [x]: x came with EOI
        std::string after_flush;
    } cases[] = {
        {"1.5\r\n\x04", "1.5\r\n", "1.5\r\n"},       // LF at once; the late marker changes nothing
        {"1.5\x04", "1.[5]", "1.[5]"},                // EOI without LF
        {"\x04" "7\x04", "[7]", "[7]"},               // a marker left from an earlier reply is skipped
        {"12", "1", "12"},                            // the held byte comes out without EOI at a pause
        {"\r\x04", "[\r]", "[\r]"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        prologix_eot_decoder decoder(4);
        std::vector<prologix_eot_decoder::event> events;
        for (char ch : c.wire)
            decoder.feed(&ch, 1, events);
        EXPECT_EQ(render(events), c.events) << c.wire;
        prologix_eot_decoder::event held{};
        if (decoder.flush(held))
            events.push_back(held);
        EXPECT_EQ(render(events), c.after_flush) << c.wire;
        EXPECT_FALSE(decoder.flush(held));
    }
}

} // namespace
