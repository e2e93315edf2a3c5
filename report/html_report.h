// The HTML report: one self-contained page (inline CSS and SVG, no script, no
// external file) with the summary tables and, per item, a histogram of its
// values with the limits and a run chart of the values in test order. The
// charts need a second pass over the files; their bins are fixed by the
// summary of the first, so memory does not grow with the records.
#pragma once

#include "report/summary.h"

#include <string>

// Writes the report to out_path; false with a message in error when it cannot.
bool write_html_report(const std::string& out_path, const lot_summary& lot, std::string& error);
