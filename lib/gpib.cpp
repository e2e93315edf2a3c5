// Instrument queries: each sends its fixed command texts, waits where the
// instrument needs time, reads at most 80 characters and converts them with
// atof. A read that failed (status 8: a timeout, a cut or a failed link) is
// no reading: it gives 0, as a silent instrument does, whatever part of a
// reply came before (the trace keeps that part); a number cut short would be
// judged as if the instrument had said it. f2gpib builds a command text from a prefix and a number in its own
// two static spaces, and refuses (with a notice) a text that would not fit.
#include "lib/gpib.h"

#include "console/console.h"
#include "lib/ieee-c.h"
#include "platform/notice.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int16_t REPLY_COUNT = 80;
constexpr int16_t WHOLE_TEXT = -1;

void send(int16_t addr, const char* text)
{
    int16_t status;
    IEEE488_SEND(addr, text, WHOLE_TEXT, status);
}

// Reads the reply into `reply`; a failed read leaves it empty.
void enter_reply(int16_t addr, char (&reply)[REPLY_COUNT + 1])
{
    int16_t length, status;
    IEEE488_ENTER(reply, REPLY_COUNT, length, addr, status);
    if (status != 0)
        reply[0] = '\0';
}

float read_reply(int16_t addr, char (&reply)[REPLY_COUNT + 1])
{
    enter_reply(addr, reply);
    return static_cast<float>(std::atof(reply));
}

// `data` rounded to 5 significant digits: plain decimal for magnitudes from
// 0.0001 to below one million (six integer digits end in a filler 0), else
// d.dddde+XX; trailing zeros after the point and a bare point dropped.
// Returns the text's length; writes at most `size` bytes.
std::size_t format_5_digits(float data, char* out, std::size_t size)
{
    const double value = data;
    if (!std::isfinite(value) || value == 0)
        return static_cast<std::size_t>(std::snprintf(out, size, "%g", value == 0 ? 0.0 : value));
    char scientific[32];
    std::snprintf(scientific, sizeof scientific, "%.4e", value); // "-1.2346e+05"
    const bool negative = scientific[0] == '-';
    const char* m = scientific + (negative ? 1 : 0);
    const std::string digits = std::string(1, m[0]) + std::string(m + 2, 4);
    const int exponent = std::atoi(std::strchr(m, 'e') + 1);

    std::string whole, fraction;
    if (exponent >= -4 && exponent <= 5) {
        if (exponent >= 0) {
            whole = digits.substr(0, static_cast<std::size_t>(exponent) + 1);
            whole.resize(static_cast<std::size_t>(exponent) + 1, '0');
            if (exponent < 4)
                fraction = digits.substr(static_cast<std::size_t>(exponent) + 1);
        } else {
            whole = "0";
            fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
    } else {
        whole = digits.substr(0, 1);
        fraction = digits.substr(1);
    }
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    std::string text = (negative ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
    if (exponent < -4 || exponent > 5) {
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        text += tail;
    }
    std::snprintf(out, size, "%s", text.c_str());
    return text.size();
}

} // namespace

float enter_data(int16_t addr)
{
    char reply[REPLY_COUNT + 1];
    return read_reply(addr, reply);
}

float meas_dmm(int16_t meas, uint16_t dly)
{
    if (meas == 3)
        send(3, "meas?");
    else if (meas == 10)
        send(10, "meas?");
    else if (meas == 0)
        send(0, "?");
    delay(dly);
    return enter_data(meas);
}

float meas_dmm_res(int16_t meas, uint16_t dly)
{
    if (meas == 3)
        send(3, "MEAS:RES?");
    delay(dly);
    return enter_data(meas);
}

// Only the meter at 3 answers this query; any other meter gives 0 without a
// word on the bus or a wait.
float meas_dmm_dcvolt(int16_t dmm, uint16_t dly)
{
    if (dmm != 3)
        return 0;
    send(3, "MEAS:VOLT:DC?");
    delay(dly);
    char reply[REPLY_COUNT + 1];
    return read_reply(3, reply);
}

float read_dmm(int16_t meas, uint16_t dly)
{
    if (meas == 3)
        send(3, "read?");
    delay(dly);
    return enter_data(meas);
}

float meascur_6613c()
{
    send(PSU_ADDR, "meas:curr?");
    return enter_data(PSU_ADDR) * 1000;
}

float meas_gpib(int16_t meas, int16_t addr)
{
    if (meas == 1)
        send(addr, "?");
    if (meas == 3) {
        send(addr, "TRIG:DEL MIN");
        send(addr, "MEAS:VOLT:AC?");
        delay(300);
    }
    if (meas == 4)
        send(addr, "FN5");
    // Code 2 reads nothing, so it has nothing to return but 0.
    if (meas == 2)
        return 0;
    char reply[REPLY_COUNT + 1];
    enter_reply(addr, reply);
    // The counter's one-letter header goes; an empty reply has none, and
    // stays empty (reading 0) instead of losing its closing NUL.
    if (meas == 4 && reply[0] != '\0')
        reply[0] = ' ';
    return static_cast<float>(std::atof(reply));
}

char* f2gpib(const char* src_ch, float data)
{
    static char number[10 + 1];
    static char result[9 + 1];
    if (!src_ch)
        notice("f2gpib: no prefix given; the number goes alone");
    const char* prefix = src_ch ? src_ch : "";
    const std::size_t number_length = format_5_digits(data, number, sizeof number);
    const std::size_t prefix_length = std::strlen(prefix);
    if (number_length >= sizeof number || prefix_length + number_length >= sizeof result) {
        // A cut command could set an instrument to a wrong value: send none.
        char full[32];
        format_5_digits(data, full, sizeof full);
        notice("f2gpib: \"" + std::string(prefix) + full + "\" is longer than the 9 characters of a command text; " +
               "an empty command is given instead");
        result[0] = '\0';
        return result;
    }
    std::memcpy(result, prefix, prefix_length);
    std::memcpy(result + prefix_length, number, number_length + 1);
    return result;
}
