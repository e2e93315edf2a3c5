// m2-report-lot: writes a data file such as a station writes over a long
// production run, for tests and benchmarks: the production header, then
// devices with values drawn around each item's nominal, judged as the station
// judges them, failing devices mostly retested once, now and then a silent
// instrument. Usage: m2-report-lot OUT RECORDS [SEED]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

struct item {
    int number;
    const char* desc;
    const char* unit;
    float his, los;
    double nominal, spread;
};

const item items[] = {
    {1, "Supply Voltage    ", " V ", 24.8f, 24.6f, 24.7, 0.025},
    {2, "Input Current     ", "mA", 4.5f, 3.0f, 3.9, 0.22},
    {3, "DC Voltage        ", " V ", 11.0f, 6.0f, 8.5, 0.6},
    {4, "DC Voltage        ", " V ", 3.3f, 2.3f, 2.8, 0.12},
    {5, "Osc Frequency     ", "MHZ", 450.0f, 430.0f, 440.0, 2.5},
    {6, "Signal            ", "mV", 50.0f, 20.0f, 34.0, 4.5},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: m2-report-lot OUT RECORDS [SEED]\n");
        return 2;
    }
    char* end = nullptr;
    unsigned long long records = std::strtoull(argv[2], &end, 10);
    if (*end != '\0') {
        std::fprintf(stderr, "m2-report-lot: RECORDS must be a count, not \"%s\"\n", argv[2]);
        return 2;
    }
    std::mt19937_64 rng(argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1);
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 2;
    }
    std::fprintf(out, "Test Item : %s \r\nTest Mode : %s \r\nData file : %s \r\n\r\n", "M2", "PROD", "data\\LOT.dat");
    for (const item& it : items)
        std::fprintf(out, " %2d  %25s  %4s  %7.3f  %7.3f \r\n", it.number, it.desc, it.unit,
                     static_cast<double>(it.his), static_cast<double>(it.los));
    std::fprintf(out, "\r\n");

    std::normal_distribution<double> z(0, 1);
    std::uniform_real_distribution<double> u(0, 1);
    unsigned dnum = 0;
    bool retest = false;
    for (unsigned long long r = 0; r < records; ++r) {
        if (!retest)
            dnum = (dnum + 1) & 0xFFFF;
        std::fprintf(out, "\r\n d=%6u ", dnum);
        bool ok = true;
        for (const item& it : items) {
            // A silent instrument reads 0; then the item shows its calibration offset.
            float v = u(rng) < 0.00002 ? 0.0f : static_cast<float>(it.nominal + it.spread * z(rng));
            if (v > it.his || !(v >= it.los))
                ok = false;
            std::fprintf(out, " %7.3f ", static_cast<double>(v));
        }
        std::fputs(ok ? "    OK" : "    NG", out);
        retest = !ok && !retest && u(rng) < 0.7;
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    return 0;
}
