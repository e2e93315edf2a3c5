// The HTML report: one self-contained page (inline CSS and SVG, no script, no
// external file) with the summary tables, the Pareto of failing items, the
// false fails and, per item, a histogram of its values with the limits, a run
// chart in test order and the individuals and moving-range control charts,
// all drawn from what the summary gathered.
#pragma once

#include "report/figures/summary.h"

#include <string>

// Writes the report to out_path; false with a message in error when it cannot.
bool write_html_report(const std::string& out_path, const lot_summary& lot, std::string& error);
