// The text summary as a string, for the tests to look into, and any other
// output written to a stream the same way.
#pragma once

#include "report/output/text_report.h"

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string captured(auto&& write)
{
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    write(f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

inline std::string print(const lot_summary& lot)
{
    return captured([&](std::FILE* f) { print_summary(lot, f); });
}
