// The key decoder as tables: bytes (in one or more reads, with their times)
// in, BIOS keystrokes out, and the Esc delay on both sides of its boundary.
#include "console/key_decoder.h"

#include "console/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds byte strings to fresh key decoders and compares the keystrokes they append with expected
// lists. The table tests pass through a shared check that gives each string in one read and then
// lets all delays run out. The later tests call feed and expire themselves, because there the
// result depends on when bytes arrive. Times are plain arguments in milliseconds, so no test
// sleeps.
struct decode_case {
    const char* bytes;
    std::vector<uint16_t> keys;
};

// Everything arrives at time 0, and the expiry at 1000 releases what the decoder still holds back.
// Without it a lone Esc or an unfinished sequence would never reach the result.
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
        // Esc is spelled out as \e so that a failure message does not send a live escape sequence
        // to the terminal showing it.
        for (const char* p = c->bytes; *p; ++p)
            shown += *p == '\x1b' ? std::string("\\e") : std::string(1, *p);
        EXPECT_EQ(decode_at_once(c->bytes), c->keys) << shown;
    }
}

TEST(KeyDecoder, SingleBytes)
{
    // A keystroke holds the scan code in its high byte and the character in its low byte. So "a"
    // is 0x1E61 and "A" is 0x1E41: same key, other character. Control bytes also map back to their
    // letter's key, as \x01 to 0x1E01.
    const decode_case cases[] = {
        {"a", {0x1E61}},   {"A", {0x1E41}},   {"s", {0x1F73}},   {"S", {0x1F53}},   {"z", {0x2C7A}},
        {"m", {0x326D}},   {"1", {0x0231}},   {"0", {0x0B30}},   {"!", {0x0221}},   {"@", {0x0340}},
        {" ", {KEY_SPACE}}, {"-", {0x0C2D}},  {"_", {0x0C5F}},   {"=", {0x0D3D}},   {"[", {0x1A5B}},
        {"{", {0x1A7B}},   {"]", {0x1B5D}},   {";", {0x273B}},   {"'", {0x2827}},   {"\"", {0x2822}},
        {"`", {0x2960}},   {"~", {0x297E}},   {"\\", {0x2B5C}},  {"|", {0x2B7C}},   {",", {0x332C}},
        {".", {0x342E}},   {"/", {0x352F}},   {"?", {0x353F}},   {"\r", {KEY_ENTER}}, {"\n", {KEY_ENTER}},
        {"\x7f", {KEY_BACKSPACE}}, {"\b", {KEY_BACKSPACE}}, {"\t", {KEY_TAB}}, {"\x01", {0x1E01}}, {"\x13", {0x1F13}},
        {"\x1a", {0x2C1A}}, {"\x03", {0x2E03}}, {"\x1c", {0x2B1C}}, {"\x1b", {KEY_ESC}},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(KeyDecoder, FunctionKeys)
{
    // F1 to F4 arrive in several spellings, and each must give the same key. A second parameter
    // carries the modifier: 2 is Shift, 3 Alt and 5 Ctrl, so ESC [15;5~ is Ctrl+F5. The first
    // parameter has gaps, from 15 to 17 and from 21 to 23, so no single offset turns it into a key
    // number.
    const decode_case cases[] = {
        {"\x1bOP", {KEY_F1}},            {"\x1bOQ", {KEY_F2}},            {"\x1bOR", {KEY_F3}},
        {"\x1bOS", {KEY_F4}},            {"\x1b[11~", {KEY_F1}},          {"\x1b[14~", {KEY_F4}},
        {"\x1b[15~", {KEY_F5}},          {"\x1b[17~", {KEY_F6}},          {"\x1b[18~", {KEY_F7}},
        {"\x1b[19~", {KEY_F8}},          {"\x1b[20~", {KEY_F9}},          {"\x1b[21~", {KEY_F10}},
        {"\x1b[23~", {KEY_F11}},         {"\x1b[24~", {KEY_F12}},         {"\x1b[[A", {KEY_F1}},
        {"\x1b[[E", {KEY_F5}},           {"\x1b[1;2P", {KEY_SHIFT_F1}},   {"\x1b[1;2S", {KEY_SHIFT_F4}},
        {"\x1b[15;2~", {KEY_SHIFT_F5}},  {"\x1b[21;2~", {KEY_SHIFT_F10}}, {"\x1b[1;5P", {KEY_CTRL_F1}},
        {"\x1b[15;5~", {KEY_CTRL_F5}},   {"\x1b[21;5~", {KEY_CTRL_F10}},  {"\x1b[1;3P", {KEY_ALT_F1}},
        {"\x1b[1;3S", {KEY_ALT_F4}},     {"\x1b[19;3~", {KEY_ALT_F8}},    {"\x1b[21;3~", {KEY_ALT_F10}},
        {"\x1b[11;2~", {KEY_SHIFT_F1}},  {"\x1b[24;5~", {KEY_CTRL_F12}},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(KeyDecoder, CursorAndEditingKeys)
{
    // Home comes in three forms here, ESC [H, ESC OH and ESC [1~, and all must decode alike.
    const decode_case cases[] = {
        {"\x1b[A", {KEY_UP}},        {"\x1b[B", {KEY_DOWN}},      {"\x1b[C", {KEY_RIGHT}},
        {"\x1b[D", {KEY_LEFT}},      {"\x1bOA", {KEY_UP}},        {"\x1bOD", {KEY_LEFT}},
        {"\x1b[H", {KEY_HOME}},      {"\x1b[F", {KEY_END}},       {"\x1bOH", {KEY_HOME}},
        {"\x1b[1~", {KEY_HOME}},     {"\x1b[4~", {KEY_END}},      {"\x1b[2~", {KEY_INS}},
        {"\x1b[3~", {KEY_DEL}},      {"\x1b[5~", {KEY_PGUP}},     {"\x1b[6~", {KEY_PGDN}},
        {"\x1b[Z", {KEY_SHIFT_TAB}}, {"\x1bOM", {KEY_ENTER}},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(KeyDecoder, AltKeys)
{
    // Esc followed by a key means Alt, given as the scan code with a zero character. ESC [ and ESC
    // O also begin longer sequences, so they become Alt+[ and Alt+O only at expiry. Esc before
    // \x01 forms no Alt key and stays two keystrokes. The literals are split before "a" because a
    // hex escape would swallow that letter.
    const decode_case cases[] = {
        {"\x1bs", {KEY_ALT_S}},          {"\x1bS", {KEY_ALT_S}},          {"\x1b" "a", {0x1E00}},
        {"\x1bx", {0x2D00}},             {"\x1b" "1", {KEY_ALT_1}},       {"\x1b" "9", {0x8000}},
        {"\x1b" "0", {0x8100}},          {"\x1b-", {0x8200}},             {"\x1b=", {0x8300}},
        {"\x1b;", {0x2700}},             {"\x1b\x7f", {0x0E00}},          {"\x1b\r", {0x1C00}},
        {"\x1b[", {0x1A00}},             {"\x1bO", {0x1800}},             {"\x1b\x01", {KEY_ESC, 0x1E01}},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(KeyDecoder, MixedAndUnknownInput)
{
    // The ordinary key after a dropped sequence shows where the decoder thought the sequence
    // ended: a wrong end would lose the key or let stray bytes through.
    const decode_case cases[] = {
        {"ab\x1bOPc", {0x1E61, 0x3062, KEY_F1, 0x2E63}},
        {"\x1b[1;5A" "x", {0x2D78}},              // a modified cursor key: dropped whole
        {"\x1b[<0;12;5M" "q", {0x1071}},          // a mouse report: dropped whole
        {"\x1bOpq", {0x1071}},                   // keypad in application mode: dropped
        {"\x1b\x1b", {KEY_ESC, KEY_ESC}},        // Esc twice
        {"\x1b\x1bOP", {KEY_ESC, KEY_F1}},       // Esc, then F1
        {"\x1b[1\r", {KEY_ENTER}},               // a broken-off sequence: the breaking byte counts
        {"\x1b[1\x1b[A", {KEY_UP}},              // a sequence broken off by the next one
        {"\x1b[1;", {KEY_ESC, 0x1A5B, 0x0231, 0x273B}}, // unfinished at expiry: every byte counts
        {"\xc3\xa9", {0x00C3, 0x00A9}},          // bytes above ASCII: characters without a key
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
        {"\x1b", "OP", {KEY_F1}},                     {"\x1bO", "P", {KEY_F1}},
        {"\x1b[1", "5~", {KEY_F5}},                   {"\x1b[1;", "2P", {KEY_SHIFT_F1}},
        {"\x1b", "s", {KEY_ALT_S}},                   {"a\x1b[", "Bb", {0x1E61, KEY_DOWN, 0x3062}},
        {"\x1b[2", "1;3~", {KEY_ALT_F10}},
    };
    for (const auto& c : cases) {
        key_decoder decoder;
        std::vector<uint16_t> out;
        decoder.feed(c.first, 100, out);
        // One millisecond before the delay ends, expiry must release nothing, or the second read
        // would find its beginning already turned into separate keys.
        decoder.expire(100 + key_decoder::ESC_DELAY_MS - 1, out);
        decoder.feed(c.second, 100 + key_decoder::ESC_DELAY_MS - 1, out);
        EXPECT_EQ(out, c.keys) << c.second;
        // A negative deadline means no bytes are waiting for a timeout.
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
        {0, {}}, {delay - 1, {}}, {delay - 0.001, {}}, {delay, {KEY_ESC}}, {delay + 1, {KEY_ESC}},
    };
    for (const auto& c : cases) {
        key_decoder decoder;
        std::vector<uint16_t> out;
        decoder.feed("\x1b", 1000, out);
        // The deadline is an absolute time, the arrival at 1000 plus the delay, not a remaining
        // span.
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
        {delay - 1, {KEY_ALT_S}},
        {delay, {KEY_ESC, 0x1F73}},
    };
    for (const auto& c : cases) {
        key_decoder decoder;
        std::vector<uint16_t> out;
        decoder.feed("\x1b", 0, out);
        // No expire call comes between the reads, so feed itself must notice that the Esc has run
        // out. At exactly the delay the result is Esc and then a plain s, no longer Alt+S.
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
    // The second Esc releases the first at once and is then held back itself.
    EXPECT_EQ(out, (std::vector<uint16_t>{KEY_ESC}));
    EXPECT_DOUBLE_EQ(decoder.deadline_ms(), 30 + key_decoder::ESC_DELAY_MS);
    // The second delay counts from 30, not from 0, so at 60 it is still running and at 80 it is
    // over.
    decoder.expire(60, out);
    EXPECT_EQ(out.size(), 1u);
    decoder.expire(80, out);
    EXPECT_EQ(out, (std::vector<uint16_t>{KEY_ESC, KEY_ESC}));
}

} // namespace
