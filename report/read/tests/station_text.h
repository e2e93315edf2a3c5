// Data-file text as the station writes it, built from its printf formats, for
// the tests to write files of their own: the production limit table, a header,
// a record, and a scratch folder that is removed afterwards.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace station_text {

struct item {
    int number;
    const char* desc;
    const char* unit;
    float his, los;
};

inline const std::vector<item>& prod_table()
{
    static const std::vector<item> t = {
        {1, "Supply Voltage    ", " V ", 24.8f, 24.6f}, {2, "Input Current     ", "mA", 4.5f, 3.0f},
        {3, "DC Voltage        ", " V ", 11.0f, 6.0f},  {4, "DC Voltage        ", " V ", 3.3f, 2.3f},
        {5, "Osc Frequency     ", "MHZ", 450.0f, 430.0f}, {6, "Signal            ", "mV", 50.0f, 20.0f},
    };
    return t;
}

inline const std::vector<item>& qc_table()
{
    static const std::vector<item> t = {
        {1, "Supply Voltage    ", " V ", 25.0f, 24.4f}, {2, "Input Current     ", "mA", 4.45f, 3.05f},
        {3, "DC Voltage        ", " V ", 10.7f, 6.3f},  {4, "DC Voltage        ", " V ", 3.2f, 2.4f},
        {5, "Osc Frequency     ", "MHZ", 447.0f, 433.0f}, {6, "Signal            ", "mV", 47.0f, 22.0f},
    };
    return t;
}

inline std::string fmt(const char* f, auto... args)
{
    char b[256];
    std::snprintf(b, sizeof b, f, args...);
    return b;
}

// "\n" stands for the line end; the caller picks CR LF or LF.
inline std::string header(const std::vector<item>& items, const char* mode, const char* name)
{
    std::string s = fmt("Test Item : %s \n", "M2") + fmt("Test Mode : %s \n", mode) +
                    fmt("Data file : %s \n\n", (std::string("data\\") + name + ".dat").c_str());
    for (const item& it : items)
        s += fmt(" %2d ", it.number) + fmt(" %25s ", it.desc) + fmt(" %4s ", it.unit) +
             fmt(" %7.3f ", static_cast<double>(it.his)) + fmt(" %7.3f \n", static_cast<double>(it.los));
    return s + "\n";
}

inline std::string record(unsigned dnum, const std::vector<double>& values, bool ok)
{
    std::string s = fmt("\n d=%6d ", dnum);
    for (double v : values)
        s += fmt(" %7.3f ", static_cast<double>(static_cast<float>(v)));
    return s + (ok ? "    OK" : "    NG");
}

inline std::string with_line_ends(const std::string& text, const char* eol)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += eol;
        else
            out += c;
    }
    return out;
}

// The two devices of the production run in the file's worked example.
inline std::string worked_example(const char* eol = "\r\n")
{
    return with_line_ends(header(prod_table(), "PROD", "LINE1") +
                              record(1, {24.7, 3.85, 8.2, 2.75, 440.125, 31.4}, true) +
                              record(2, {24.71, 4.62, 8.1, 2.8, 439.9, 30.2}, false),
                          eol);
}

class scratch_dir {
public:
    scratch_dir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "m2report-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~scratch_dir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content, bool append = false) const
    {
        std::ofstream(file(name), std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << content;
        return file(name);
    }

private:
    std::string path_;
};

} // namespace station_text
