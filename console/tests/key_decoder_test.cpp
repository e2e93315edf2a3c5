// The key decoder as tables: bytes (in one or more reads, with their times)
// in, BIOS keystrokes out, and the Esc delay on both sides of its boundary.
#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct decode_case {
    const char* bytes;
    std::vector<uint16_t> keys;
};

std::vector<uint16_t> decode_at_once(const char* bytes)
{
    key_decoder decoder;
    std::vector<uint16_t> out;
    decoder.feed(bytes, 0, out);
    decoder.expire(1000, out);
    return out;
}

void check(const decode_case* begin, const decode_case* end)
{
    for (const decode_case* c = begin; c != end; ++c) {
        std::string shown;
        for (const char* p = c->bytes; *p; ++p)
            shown += *p == '\x1b' ? std::string("\\e") : std::string(1, *p);
        EXPECT_EQ(decode_at_once(c->bytes), c->keys) << shown;
    }
}

TEST(KeyDecoder, SingleBytes)
{
    const decode_case cases[] = {
        {"a", {0x1E61}},   {"A", {0x1E41}},   {"s", {0x1F73}},   {"S", {0x1F53}},   {"z", {0x2C7A}},
        {"m", {0x326D}},   {"1", {0x0231}},   {"0", {0x0B30}},   {"!", {0x0221}},   {"@", {0x0340}},
        {" ", {0x3920}},   {"-", {0x0C2D}},   {"_", {0x0C5F}},   {"=", {0x0D3D}},   {"[", {0x1A5B}},
        {"{", {0x1A7B}},   {"]", {0x1B5D}},   {";", {0x273B}},   {"'", {0x2827}},   {"\"", {0x2822}},
        {"`", {0x2960}},   {"~", {0x297E}},   {"\\", {0x2B5C}},  {"|", {0x2B7C}},   {",", {0x332C}},
        {".", {0x342E}},   {"/", {0x352F}},   {"?", {0x353F}},   {"\r", {0x1C0D}},  {"\n", {0x1C0D}},
        {"\x7f", {0x0E08}}, {"\b", {0x0E08}}, {"\t", {0x0F09}},  {"\x01", {0x1E01}}, {"\x13", {0x1F13}},
        {"\x1a", {0x2C1A}}, {"\x03", {0x2E03}}, {"\x1c", {0x2B1C}}, {"\x1b", {0x011B}},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(KeyDecoder, FunctionKeys)
{
    const decode_case cases[] = {
        {"\x1bOP", {0x3B00}},     {"\x1bOQ", {0x3C00}},     {"\x1bOR", {0x3D00}},     {"\x1bOS", {0x3E00}},
        {"\x1b[11~", {0x3B00}},   {"\x1b[14~", {0x3E00}},   {"\x1b[15~", {0x3F00}},   {"\x1b[17~", {0x4000}},
        {"\x1b[18~", {0x4100}},   {"\x1b[19~", {0x4200}},   {"\x1b[20~", {0x4300}},   {"\x1b[21~", {0x4400}},
        {"\x1b[23~", {0x8500}},   {"\x1b[24~", {0x8600}},   {"\x1b[[A", {0x3B00}},    {"\x1b[[E", {0x3F00}},
        {"\x1b[1;2P", {0x5400}},  {"\x1b[1;2S", {0x5700}},  {"\x1b[15;2~", {0x5800}}, {"\x1b[21;2~", {0x5D00}},
        {"\x1b[1;5P", {0x5E00}},  {"\x1b[15;5~", {0x6200}}, {"\x1b[21;5~", {0x6700}}, {"\x1b[1;3P", {0x6800}},
        {"\x1b[1;3S", {0x6B00}},  {"\x1b[19;3~", {0x6F00}}, {"\x1b[21;3~", {0x7100}}, {"\x1b[11;2~", {0x5400}},
        {"\x1b[24;5~", {0x8A00}},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(KeyDecoder, CursorAndEditingKeys)
{
    const decode_case cases[] = {
        {"\x1b[A", {0x4800}}, {"\x1b[B", {0x5000}}, {"\x1b[C", {0x4D00}}, {"\x1b[D", {0x4B00}},
        {"\x1bOA", {0x4800}}, {"\x1bOD", {0x4B00}}, {"\x1b[H", {0x4700}}, {"\x1b[F", {0x4F00}},
        {"\x1bOH", {0x4700}}, {"\x1b[1~", {0x4700}}, {"\x1b[4~", {0x4F00}}, {"\x1b[2~", {0x5200}},
        {"\x1b[3~", {0x5300}}, {"\x1b[5~", {0x4900}}, {"\x1b[6~", {0x5100}}, {"\x1b[Z", {0x0F00}},
        {"\x1bOM", {0x1C0D}},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(KeyDecoder, AltKeys)
{
    const decode_case cases[] = {
        {"\x1bs", {0x1F00}}, {"\x1bS", {0x1F00}}, {"\x1b" "a", {0x1E00}}, {"\x1bx", {0x2D00}},
        {"\x1b" "1", {0x7800}}, {"\x1b" "9", {0x8000}}, {"\x1b" "0", {0x8100}}, {"\x1b-", {0x8200}},
        {"\x1b=", {0x8300}}, {"\x1b;", {0x2700}}, {"\x1b\x7f", {0x0E00}}, {"\x1b\r", {0x1C00}},
        {"\x1b[", {0x1A00}}, {"\x1bO", {0x1800}}, {"\x1b\x01", {0x011B, 0x1E01}},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(KeyDecoder, MixedAndUnknownInput)
{
    const decode_case cases[] = {
        {"ab\x1bOPc", {0x1E61, 0x3062, 0x3B00, 0x2E63}},
        {"\x1b[1;5A" "x", {0x2D78}},             // a modified cursor key: dropped whole
        {"\x1b[<0;12;5M" "q", {0x1071}},         // a mouse report: dropped whole
        {"\x1bOpq", {0x1071}},                  // keypad in application mode: dropped
        {"\x1b\x1b", {0x011B, 0x011B}},         // Esc twice
        {"\x1b\x1bOP", {0x011B, 0x3B00}},       // Esc, then F1
        {"\x1b[1\r", {0x1C0D}},                 // a broken-off sequence: the breaking byte counts
        {"\x1b[1\x1b[A", {0x4800}},             // a sequence broken off by the next one
        {"\x1b[1;", {0x011B, 0x1A5B, 0x0231, 0x273B}}, // unfinished at expiry: every byte counts
        {"\xc3\xa9", {0x00C3, 0x00A9}},         // bytes above ASCII: characters without a key
    };
    check(std::begin(cases), std::end(cases));
}

TEST(KeyDecoder, SequencesSplitAcrossReads)
{
    const struct {
        const char* first;
        const char* second;
        std::vector<uint16_t> keys;
    } cases[] = {
        {"\x1b", "OP", {0x3B00}},   {"\x1bO", "P", {0x3B00}},       {"\x1b[1", "5~", {0x3F00}},
        {"\x1b[1;", "2P", {0x5400}}, {"\x1b", "s", {0x1F00}},        {"a\x1b[", "Bb", {0x1E61, 0x5000, 0x3062}},
        {"\x1b[2", "1;3~", {0x7100}},
    };
    for (const auto& c : cases) {
        key_decoder decoder;
        std::vector<uint16_t> out;
        decoder.feed(c.first, 100, out);
        decoder.expire(100 + key_decoder::ESC_DELAY_MS - 1, out);
        decoder.feed(c.second, 100 + key_decoder::ESC_DELAY_MS - 1, out);
        EXPECT_EQ(out, c.keys) << c.second;
        EXPECT_LT(decoder.deadline_ms(), 0) << "nothing left pending";
    }
}

TEST(KeyDecoder, EscWaitsForItsDelayAndNoLonger)
{
    const double delay = key_decoder::ESC_DELAY_MS;
    const struct {
        double expire_after;
        std::vector<uint16_t> keys;
    } cases[] = {
        {0, {}}, {delay - 1, {}}, {delay - 0.001, {}}, {delay, {0x011B}}, {delay + 1, {0x011B}},
    };
    for (const auto& c : cases) {
        key_decoder decoder;
        std::vector<uint16_t> out;
        decoder.feed("\x1b", 1000, out);
        EXPECT_DOUBLE_EQ(decoder.deadline_ms(), 1000 + delay);
        decoder.expire(1000 + c.expire_after, out);
        EXPECT_EQ(out, c.keys) << c.expire_after;
    }
}

TEST(KeyDecoder, ABytePastTheDelayIsAKeyOfItsOwn)
{
    const double delay = key_decoder::ESC_DELAY_MS;
    const struct {
        double second_after;
        std::vector<uint16_t> keys;
    } cases[] = {
        {delay - 1, {0x1F00}},
        {delay, {0x011B, 0x1F73}},
    };
    for (const auto& c : cases) {
        key_decoder decoder;
        std::vector<uint16_t> out;
        decoder.feed("\x1b", 0, out);
        decoder.feed("s", c.second_after, out);
        EXPECT_EQ(out, c.keys) << c.second_after;
    }
}

TEST(KeyDecoder, SecondEscStartsItsOwnDelay)
{
    key_decoder decoder;
    std::vector<uint16_t> out;
    decoder.feed("\x1b", 0, out);
    decoder.feed("\x1b", 30, out);
    EXPECT_EQ(out, (std::vector<uint16_t>{0x011B}));
    EXPECT_DOUBLE_EQ(decoder.deadline_ms(), 30 + key_decoder::ESC_DELAY_MS);
    decoder.expire(60, out);
    EXPECT_EQ(out.size(), 1u);
    decoder.expire(80, out);
    EXPECT_EQ(out, (std::vector<uint16_t>{0x011B, 0x011B}));
}

} // namespace
