// The text summary as a string, for the tests to look into.
#pragma once

#include "report/summary.h"

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string print(const lot_summary& lot)
{
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    print_summary(lot, f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}
