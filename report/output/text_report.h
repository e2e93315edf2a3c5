// The summary as plain 80-column text, as m2-report prints it.
#pragma once

#include "report/figures/summary.h"

#include <cstdio>

void print_summary(const lot_summary& lot, std::FILE* out);
// How devices were counted, in words.
const char* device_rule_text(bool by_run);
