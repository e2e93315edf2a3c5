// The HTML report: one self-contained page (inline CSS and SVG, no script, no
// external file) with the summary tables, the Pareto of failing items, the
// false fails and, per item, a histogram of its values with the limits, a run
// chart in test order and the individuals and moving-range control charts,
// all drawn from what the summary gathered.
#pragma once

#include "report/figures/summary.h"

#include <functional>
#include <string>
#include <string_view>

// Writes the report to out_path; false with a message in error when it cannot.
bool write_html_report(const std::string& out_path, const lot_summary& lot, std::string& error);

// Text for a page that declares UTF-8: valid UTF-8 passes, HTML's special
// characters become references, and a byte that starts no well-formed
// sequence, or a control character, becomes U+FFFD.
std::string html_escape(std::string_view s);
// The individuals and moving-range charts of one item of total.items, as
// inline SVG, as the report draws them; empty without control limits. Each
// point of the individuals chart, while they are drawn one by one, has a
// tooltip: its value, device, file and line, and what `more` adds (the
// dashboard: the record's time); `file` names a point's file (default its
// path in the summary).
struct chart_tooltips {
    std::function<std::string(const item_chart::point_ref&)> file, more;
};
std::string html_control_charts(const lot_summary& lot, std::size_t item, const chart_tooltips& tips = {});
// The report's style sheet, which the charts' classes need.
extern const char* const html_report_style;
