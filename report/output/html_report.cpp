// Chart geometry and page text of the HTML report. The run, individuals and
// moving-range charts draw each value while there are few, and the min-max
// band and mean of each column once there are more values than columns.
#include "report/output/html_report.h"

#include "report/figures/chart_data.h"
#include "report/output/text_report.h"
#include "report/read/utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

// Text for the page, which declares UTF-8: valid UTF-8 passes, HTML's
// special characters become references, and a byte that starts no
// well-formed sequence, or a control character, becomes U+FFFD.
std::string html_escape(std::string_view s)
{
    // The loop walks by UTF-8 sequence, not by byte. utf8_length gives 0 where no well-formed
    // sequence starts, so n doubles as the validity test, and a multi-byte character is copied
    // whole by the last branch.
    std::string o;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = utf8_length(s, i);
        // The four markup characters are tested before n and the control range. Tab, newline and
        // carriage return fall through to the plain copy; the other codes below 32, and 127,
        // become the replacement character.
        if (c == '&')
            o += "&amp;";
        else if (c == '<')
            o += "&lt;";
        else if (c == '>')
            o += "&gt;";
        else if (c == '"')
            o += "&quot;";
        else if (n == 0 || (c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127)
            o += utf8_replacement;
        else
            o.append(s.substr(i, n));
        // A malformed byte has n of 0, so one byte is stepped over. Without the fallback to 1 the
        // loop would stay on that byte for ever.
        i += n ? n : 1;
    }
    return o;
}

namespace {

// All the charts share the width hist_w, which svg_open writes into the size and the viewBox. The
// plot area is what the margins leave: a histogram runs from x 70 to 740 and from y 228 at its
// foot up to 24.
constexpr int hist_w = 760, hist_h = 280, run_h = 240;
constexpr int ml = 70, mr = 20, mt = 24, mb = 52; // margins: left, right, top, bottom
// The charts in test order keep the labels of their horizontal lines in a
// wider right margin, clear of the points.
constexpr int mr_series = 110;

// An infinite limit prints as "inf" or "-inf", so it can stand in a table cell as it is. The
// format must take exactly one double; snprintf cuts the text at 63 characters.
std::string num(double v, const char* f = "%.3f")
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// A coordinate as "%.1f" prints it, appended: a chart draws thousands.
void put_tenths(std::string& o, double v)
{
    // to_chars ignores the locale and needs no temporary string. If the number does not fit in the
    // buffer, the range from b to b is appended, which is nothing.
    char b[64];
    auto [end, ec] = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, 1);
    o.append(b, ec == std::errc() ? end : b);
}

// An empty optional becomes a dash, so callers can pass a figure that could not be worked out
// straight to a cell.
std::string opt(const std::optional<double>& v, const char* f)
{
    return v ? num(*v, f) : "-";
}

// A whole of 0 gives a dash instead of a division by zero; 1 of 8 gives "12.5%".
std::string pct(std::uint64_t part, std::uint64_t whole)
{
    return whole ? num(100.0 * static_cast<double>(part) / static_cast<double>(whole), "%.1f%%") : "-";
}

// Decimals needed to tell neighbouring ticks apart: a step of 0.05 has -log10 of about 1.3,
// rounded up to 2. The 1e-9 keeps a step of 0.1, whose logarithm may come out a hair above 1, from
// getting a second decimal. Steps of 1 and more clamp to 0.
int decimals_of(double step)
{
    int d = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    return std::clamp(d, 0, 6);
}

// Linear map from values lo..hi to pixels px0..px1. The y axes pass the foot of the plot as px0
// and its top as px1, so larger values land at smaller y, as SVG counts downwards. hi must differ
// from lo, or at() divides by zero; the chart functions see to that before they build an axis.
struct axis {
    double lo, hi;
    double px0, px1;
    double at(double v) const { return px0 + (v - lo) / (hi - lo) * (px1 - px0); }
};

// The text is escaped here, so callers pass it raw; escaping it before would show the references
// on the page. anchor and cls go in unescaped and must be plain literals.
std::string text(double x, double y, const std::string& s, const char* anchor = "middle", const char* cls = nullptr)
{
    std::string o = "<text x=\"" + num(x, "%.1f") + "\" y=\"" + num(y, "%.1f") + "\" text-anchor=\"" + anchor + "\"";
    if (cls)
        o += std::string(" class=\"") + cls + "\"";
    return o + ">" + html_escape(s) + "</text>";
}

// Appends to one string through put_tenths, because a chart in columns calls this once per column.
std::string line(double x1, double y1, double x2, double y2, const char* cls)
{
    std::string o = "<line x1=\"";
    put_tenths(o, x1);
    o += "\" y1=\"";
    put_tenths(o, y1);
    o += "\" x2=\"";
    put_tenths(o, x2);
    o += "\" y2=\"";
    put_tenths(o, y2);
    return o + "\" class=\"" + cls + "\"/>";
}

// Ticks and labels along x (bottom) or y (left).
std::string ticks(const axis& a, bool x_axis, double other, double target = 7, double min_step = 0)
{
    // The wanted number of intervals, target, gives a raw step that round_step turns into the one
    // used. min_step sets a floor to the raw step: the axes of test numbers and device counts pass
    // 1, since fractions of those mean nothing. The range must be positive, or the loop below
    // would not advance.
    double step = round_step(std::max((a.hi - a.lo) / target, min_step));
    int d = decimals_of(step);
    char f[16];
    // Builds the format for num: with d of 2 the doubled percent sign leaves "%.2f", so all labels
    // of an axis carry the same decimals.
    std::snprintf(f, sizeof f, "%%.%df", d);
    std::string o;
    // Starts at the first multiple of the step not below lo. Adding the step again and again
    // gathers rounding error, so the end is tested with a billionth of a step to spare; otherwise
    // a tick exactly at hi could be lost.
    for (double v = std::ceil(a.lo / step) * step; v <= a.hi + step * 1e-9; v += step) {
        double p = a.at(v);
        // The same error can leave a tiny value where zero is meant, which might print as "-0.0";
        // it is labelled as 0, while its position still uses v.
        double shown = std::fabs(v) < step * 1e-6 ? 0 : v;
        if (x_axis)
            o += line(p, other, p, other + 5, "tick") + text(p, other + 18, num(shown, f));
        else
            o += line(other - 5, p, other, p, "tick") + text(other - 8, p + 4, num(shown, f), "end");
    }
    return o;
}

// Plain text, not yet escaped: text, y_title and svg_open escape what they are given, and other
// users must do so themselves. An item without a description and with number 12 is called "item
// 12".
std::string item_title(const item_key& k)
{
    std::string t = k.desc.empty() ? "item " + std::to_string(k.number) : k.desc;
    return k.unit.empty() ? t : t + " [" + k.unit + "]";
}

// A label in the right margin of a chart in test order, at the height of its line.
struct margin_label {
    // The height of the line in pixels, not a value; place_labels moves it and adds 4 when
    // drawing, so that the text sits centred on the line. cls is a bare pointer and must outlive
    // the label, as the string literals used here do.
    double y;
    std::string text;
    const char* cls;
};

// The labels moved apart, as little as may be, so that none overlaps the
// next, and kept between top and bottom where there is room.
std::string place_labels(std::vector<margin_label> labels, double x, double top, double bottom)
{
    constexpr double gap = 14; // the 12 px text and a little air
    // The sort makes each label's neighbour in the list its neighbour on the page, on which both
    // passes below rely. labels is a copy, so the caller's list keeps its order.
    std::sort(labels.begin(), labels.end(), [](const margin_label& a, const margin_label& b) { return a.y < b.y; });
    for (std::size_t i = 1; i < labels.size(); ++i)
        labels[i].y = std::max(labels[i].y, labels[i - 1].y + gap);
    // The first pass only pushes down and may run past the bottom; this one goes back up from
    // there. With bottom 188, labels at 180 and 185 become 180 and 194 first, then 188 and 174. If
    // there are too many for the height, top wins and the uppermost ones share that place.
    for (std::size_t i = labels.size(); i-- > 0;) {
        double below = i + 1 < labels.size() ? labels[i + 1].y - gap : bottom;
        labels[i].y = std::max(std::min(labels[i].y, below), top);
    }
    std::string o;
    for (const margin_label& l : labels)
        o += text(x, l.y + 4, l.text, "start", l.cls);
    return o;
}

// The header's limits as lines: across a histogram (vertical) with their
// labels above, pushed to either side where they would meet; or across a
// chart in test order with their labels for the right margin.
std::string limit_marks(const item_key& k, const axis& a, bool vertical, double from, double to,
                        std::vector<margin_label>* margin = nullptr)
{
    std::string o;
    double plo = a.at(k.los), phi = a.at(k.his);
    // Labels can meet only when both limits are drawn, so an infinite limit or one off the axis
    // leaves the other label centred on its line.
    bool both = std::isfinite(k.los) && std::isfinite(k.his) && k.los >= a.lo && k.his <= a.hi;
    std::string llo = "low " + num(k.los), lhi = "high " + num(k.his);
    // Text 12 px high is about 7 px a character wide.
    bool apart = both && std::fabs(phi - plo) < 3.5 * static_cast<double>(llo.size() + lhi.size()) + 8;
    for (auto [v, label, p] : {std::tuple{static_cast<double>(k.los), llo, plo}, std::tuple{static_cast<double>(k.his), lhi, phi}}) {
        if (!std::isfinite(v) || v < a.lo || v > a.hi)
            continue;
        bool low = label == llo;
        if (vertical)
            o += line(p, from, p, to, "limit") + text(apart ? p + (low ? -3 : 3) : p, from - 6, label,
                                                      apart ? (low ? "end" : "start") : "middle", "limit-label");
        else {
            // In this branch margin is written through without a test, so a call with vertical
            // false must pass a list.
            o += line(from, p, to, p, "limit");
            margin->push_back({p, label, "limit-label"});
        }
    }
    return o;
}

// The title of the y axis, turned to run up the left margin.
std::string y_title(double y0, double y1, const std::string& s)
{
    // The text is placed at the origin and then moved and turned, so the rotation is about its own
    // middle, 16 px from the left edge and halfway up the plot.
    return "<text transform=\"translate(16," + num((y0 + y1) / 2, "%.1f") +
           ") rotate(-90)\" text-anchor=\"middle\" class=\"axis-label\">" + html_escape(s) + "</text>";
}

// Leaves the svg element open; each chart function appends the closing tag itself. The title is
// escaped here and serves as the chart's name for screen readers and as its tooltip.
std::string svg_open(const char* cls, int h, const std::string& title)
{
    return std::string("<svg class=\"") + cls + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(hist_w) + "\" height=\"" + std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(hist_w) +
           " " + std::to_string(h) + "\" role=\"img\"><title>" + html_escape(title) + "</title>";
}

std::string histogram_svg(const item_summary& it, const item_chart& c)
{
    const double x0 = ml, x1 = hist_w - mr, y0 = hist_h - mb, y1 = mt;
    // Starting at 1 rather than 0 keeps the y axis from having no height when all the bins are
    // empty. The 8% added below leaves air above the tallest bar: a peak of 100 gives an axis up
    // to 108.
    std::uint64_t peak = 1;
    for (std::uint64_t b : c.bins)
        peak = std::max(peak, b);
    axis ax{c.lo, c.hi, x0, x1};
    axis ay{0, static_cast<double>(peak) * 1.08, y0, y1};
    std::string o = svg_open("histogram", hist_h, "Histogram of " + item_title(it.key));
    for (std::size_t i = 0; i < c.bins.size(); ++i) {
        if (!c.bins[i])
            continue;
        double a = c.lo + static_cast<double>(i) * c.width, mid = a + c.width / 2;
        // A bin is coloured as a whole by its middle: one from 0.3 to 0.4 counts as outside a high
        // limit of 0.34, as its middle is 0.35, but not outside one of 0.36. The colour is thus a
        // guide near a limit, not a count of values.
        bool out = mid > it.key.his || mid < it.key.los;
        // Half a pixel is taken off as a gap between bars, but at least 0.8 px is left, so that a
        // narrow bin with records in it stays visible.
        double px = ax.at(a), pw = std::max(ax.at(a + c.width) - px - 0.5, 0.8), py = ay.at(static_cast<double>(c.bins[i]));
        o += "<rect x=\"" + num(px, "%.1f") + "\" y=\"" + num(py, "%.1f") + "\" width=\"" + num(pw, "%.1f") +
             "\" height=\"" + num(y0 - py, "%.1f") + "\" class=\"" + (out ? "bar out" : "bar") + "\"/>";
    }
    o += line(x0, y0, x1, y0, "axis") + line(x0, y0, x0, y1, "axis");
    o += ticks(ax, true, y0) + ticks(ay, false, x0, 5);
    // The limit lines start 8 px below the top of the plot and their labels stand 6 px above that,
    // at y 26, clear of the note on values out of range at y 12.
    o += limit_marks(it.key, ax, true, y1 + 8, y0);
    o += text((x0 + x1) / 2, hist_h - 10, item_title(it.key), "middle", "axis-label");
    o += y_title(y0, y1, "records per bin of " + num(c.width, "%g") + (it.key.unit.empty() ? "" : " " + it.key.unit));
    if (c.below || c.above)
        o += text(x1, 12, std::to_string(c.below) + " below and " + std::to_string(c.above) + " above the range shown",
                  "end", "note");
    return o + "</svg>";
}

// A horizontal line across the plot, its label for the right margin.
std::string level(const axis& ay, double v, double x0, double x1, const char* cls, const std::string& label,
                  std::vector<margin_label>& margin)
{
    // A level off the axis, or not finite, adds neither line nor label, so the margin holds no
    // label without a line to point at.
    if (!std::isfinite(v) || v < ay.lo || v > ay.hi)
        return "";
    double p = ay.at(v);
    margin.push_back({p, label + " " + num(v), cls});
    return line(x0, p, x1, p, cls);
}

enum class series { run, individuals, moving_range };

// The values (or their moving ranges) in test order: the run chart against the
// header's limits, the individuals and moving-range charts against their
// control limits, with the points marked that break a limit or a run rule.
// A point's tooltip, or none.
using point_title = std::function<std::string(std::size_t point)>;

std::string series_svg(const item_summary& it, const item_control& ctl, series kind, const point_title& title = {})
{
    const item_chart& c = ctl.chart;
    const double x0 = ml, x1 = hist_w - mr_series, y0 = run_h - mb, y1 = mt;
    // Empty limits become default ones only so that lim can be read below. The levels are drawn
    // only if ctl.limits is set, and html_control_charts, which asks for the moving ranges,
    // returns early without them.
    const control_limits lim = ctl.limits.value_or(control_limits{});
    bool ranges = kind == series::moving_range;
    // The run chart shows the histogram's range, the control charts theirs.
    double lo = kind == series::run ? c.lo : ranges ? 0 : c.i_lo;
    double hi = kind == series::run ? c.hi : ranges ? c.mr_hi : c.i_hi;
    // Written as not greater, so that a NaN is caught as well as equal ends; the second test
    // catches infinite ends and a difference that overflows. Any of these gets an axis one unit
    // high, so that at() has a span to divide by.
    if (!(hi > lo) || !std::isfinite(hi - lo))
        hi = lo + 1;
    // With single points the axis ends at the number of values, else at the total count. Test
    // numbers start at 1, so the axis runs to at least 2: one lone value would otherwise give it
    // no width.
    double n = static_cast<double>(std::max<std::uint64_t>(c.points ? c.values.size() : c.total, 1));
    axis ax{1, std::max(n, 2.0), x0, x1};
    axis ay{lo, hi, y0, y1};
    // Values beyond the axis are drawn at its edge instead of outside the plot; the note added
    // near the end of this function says how many there are.
    auto y_of = [&](double v) { return ay.at(std::clamp(v, lo, hi)); };
    // Serves both ways of drawing: a point passes its value twice, a column its maximum and
    // minimum, so a column is marked in the run chart when either end breaks a limit. The
    // individuals chart goes by the flags alone, and the moving ranges by their upper limit alone.
    auto marked = [&](double v, double vmin, unsigned flags) {
        if (kind == series::run)
            return v > it.key.his || vmin < it.key.los;
        if (kind == series::individuals)
            return flags != 0;
        return v > lim.mr_ucl;
    };
    const char* cls = kind == series::run ? "runchart" : ranges ? "mrchart" : "ichart";
    const char* what = kind == series::run ? "Run chart of " : ranges ? "Moving-range chart of " : "Individuals chart of ";
    std::string o = svg_open(cls, run_h, what + item_title(it.key));
    // Value i is drawn at i + 1, so a start of 100 puts the line at 100.5, between tests 100 and
    // 101. A start of 0 coincides with the left edge and gets no line.
    for (std::uint64_t s : c.file_starts)
        if (s > 0)
            o += line(ax.at(static_cast<double>(s) + 0.5), y0, ax.at(static_cast<double>(s) + 0.5), y1, "file-start");
    if (c.points) {
        // ranges and flags are read with the index of values, so the three lists must run in step.
        // An entry that is not finite draws nothing, yet keeps its place along x, so the points
        // after it do not shift.
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            double v = ranges ? c.ranges[i] : c.values[i];
            if (!std::isfinite(v))
                continue;
            o += "<circle cx=\"";
            put_tenths(o, ax.at(static_cast<double>(i + 1)));
            o += "\" cy=\"";
            put_tenths(o, y_of(v));
            o += marked(v, v, c.flags[i]) ? "\" r=\"2\" class=\"pt out\"" : "\" r=\"2\" class=\"pt\"";
            if (title) {
                o += "><title>";
                o += html_escape(title(i));
                o += "</title></circle>";
            } else {
                o += "/>";
            }
        }
    } else {
        std::string mean_path;
        // Each column stands for a run of consecutive values. An empty one is skipped before the
        // mean is divided by its count, and the mean line then joins its neighbours directly.
        for (std::size_t i = 0; i < c.ccount.size(); ++i) {
            std::uint64_t count = ranges ? c.rcount[i] : c.ccount[i];
            if (!count)
                continue;
            double px = x0 + (static_cast<double>(i) + 0.5) / chart_columns * (x1 - x0);
            double mean = (ranges ? c.rsum[i] : c.csum[i]) / static_cast<double>(count);
            // Moving ranges keep no minimum per column here, so their band runs from the mean up
            // to the maximum, as the axis label explains.
            double top = ranges ? c.rmax[i] : c.cmax[i], bottom = ranges ? mean : c.cmin[i];
            o += line(px, y_of(bottom), px, y_of(top), marked(top, bottom, c.cflags[i]) ? "band out" : "band");
            mean_path += (mean_path.empty() ? "M" : " L") + num(px, "%.1f") + " " + num(y_of(mean), "%.1f");
        }
        o += "<path d=\"" + mean_path + "\" class=\"mean\"/>";
    }
    o += line(x0, y0, x1, y0, "axis") + line(x0, y0, x0, y1, "axis");
    o += ticks(ax, true, y0, 7, 1) + ticks(ay, false, x0, 5);
    // The bracket stays open so that a note on the columns can be added; it is closed where the
    // label is drawn.
    std::string x_label = "test number (records in file order";
    std::vector<margin_label> margin;
    // The individuals chart shows the header's limits too, besides its control limits. A moving
    // range is a difference between values, so those limits do not apply to it.
    if (!ranges)
        o += limit_marks(it.key, ay, false, x0, x1, &margin);
    // The language does not fix in which order the calls joined by + fill margin; place_labels
    // sorts by height, so that does not matter.
    if (kind == series::individuals && ctl.limits)
        o += level(ay, lim.centre, x0, x1, "centre", "centre", margin) +
             level(ay, lim.ucl, x0, x1, "control", "UCL", margin) + level(ay, lim.lcl, x0, x1, "control", "LCL", margin);
    if (ranges && ctl.limits)
        o += level(ay, lim.mr_centre, x0, x1, "centre", "MR~", margin) +
             level(ay, lim.mr_ucl, x0, x1, "control", "UCL", margin);
    o += place_labels(margin, x1 + 6, y1, y0);
    // A moving range has no count below the range shown, as its axis starts at 0.
    std::uint64_t below = kind == series::run ? c.below : kind == series::individuals ? c.i_below : 0;
    std::uint64_t above = kind == series::run ? c.above : kind == series::individuals ? c.i_above : c.mr_above;
    if (below || above)
        o += text(x1, 12, std::to_string(below) + " below and " + std::to_string(above) +
                              " above the range shown, drawn at its edge", "end", "note");
    if (!c.points)
        x_label += ranges ? "; each column: mean to max, line: mean" : "; each column: min to max, line: mean";
    o += text((x0 + x1) / 2, run_h - 10, x_label + ")", "middle", "axis-label");
    std::string y_label = ranges ? "moving range" + (it.key.unit.empty() ? "" : " [" + it.key.unit + "]")
                                 : item_title(it.key);
    o += y_title(y0, y1, y_label);
    return o + "</svg>";
}

// Items by devices failed, most first, with the cumulative share as a line.
std::string pareto_svg(const std::vector<const item_summary*>& failing)
{
    // The wider foot of 80 px holds the slanted item names, and the 60 px on the right the scale
    // of percentages. The list must not be empty: the slot width divides by its size and the
    // shares by the sum of its counts. write_html_report tests that before calling.
    const int h = 300;
    const double x0 = ml, x1 = hist_w - 60, y0 = h - 80, y1 = mt;
    std::uint64_t all = 0, peak = 1;
    for (const item_summary* it : failing) {
        all += it->devices_failed;
        peak = std::max(peak, it->devices_failed);
    }
    axis ay{0, static_cast<double>(peak) * 1.08, y0, y1};
    // A second axis over the same height, on its own scale from 0 to 100%, drawn at the right
    // edge.
    axis share{0, 100, y0, y1};
    std::string o = svg_open("pareto", h, "Pareto of failing items");
    // With three items a slot is 630 / 3 = 210 px; the bar takes the middle 70% of it, 147 px, and
    // 31.5 px stay free on either side.
    double slot = (x1 - x0) / static_cast<double>(failing.size());
    std::string path;
    std::uint64_t cum = 0;
    for (std::size_t i = 0; i < failing.size(); ++i) {
        const item_summary& it = *failing[i];
        double px = x0 + slot * static_cast<double>(i), py = ay.at(static_cast<double>(it.devices_failed));
        o += "<rect x=\"" + num(px + slot * 0.15, "%.1f") + "\" y=\"" + num(py, "%.1f") + "\" width=\"" +
             num(slot * 0.7, "%.1f") + "\" height=\"" + num(y0 - py, "%.1f") + "\" class=\"bar\"/>";
        o += text(px + slot / 2, py - 4, std::to_string(it.devices_failed));
        std::string name = std::to_string(it.key.number) + " " + it.key.desc;
        o += "<text transform=\"translate(" + num(px + slot / 2, "%.1f") + "," + num(y0 + 12, "%.1f") +
             ") rotate(30)\" class=\"note\">" + html_escape(name) + "</text>";
        // Counts of 6, 3 and 1 put the line at 60, 90 and 100%. It reads as a Pareto curve only
        // because the list comes sorted, most devices first; nothing is sorted here.
        cum += it.devices_failed;
        double c = 100.0 * static_cast<double>(cum) / static_cast<double>(all);
        path += (path.empty() ? "M" : " L") + num(px + slot / 2, "%.1f") + " " + num(share.at(c), "%.1f");
        o += "<circle cx=\"" + num(px + slot / 2, "%.1f") + "\" cy=\"" + num(share.at(c), "%.1f") +
             "\" r=\"3\" class=\"cum\"/>";
    }
    o += "<path d=\"" + path + "\" class=\"cum\"/>";
    o += line(x0, y0, x1, y0, "axis") + line(x0, y0, x0, y1, "axis") + line(x1, y0, x1, y1, "axis");
    o += ticks(ay, false, x0, 5, 1);
    for (int v = 0; v <= 100; v += 20)
        o += line(x1, share.at(v), x1 + 5, share.at(v), "tick") + text(x1 + 8, share.at(v) + 4, std::to_string(v) + "%", "start");
    o += y_title(y0, y1, "devices failed");
    return o + "</svg>";
}

} // namespace

// The class names are those the chart functions above write, so a name must be changed in both
// places. "centre" and "control" are used on lines and on their labels alike; the selectors name
// the element because a line takes its colour from stroke and a text from fill.
const char* const html_report_style = R"(body{font-family:sans-serif;margin:24px;color:#222;max-width:1100px}
table{border-collapse:collapse;margin:8px 0 20px}th,td{border:1px solid #bbb;padding:3px 6px}
td.n{text-align:right;font-variant-numeric:tabular-nums}th{background:#eee}
section{margin:24px 0;border-top:1px solid #ccc}svg{display:block;margin:8px 0;font-size:12px}
.bar{fill:#4a7ab5}.bar.out{fill:#d9534f}.axis{stroke:#333}.tick{stroke:#333}
.limit{stroke:#c00;stroke-width:1.5;stroke-dasharray:6 3}.limit-label{fill:#c00}
.axis-label{font-size:13px}.note{fill:#555}.file-start{stroke:#999;stroke-dasharray:2 3}
.pt{fill:#4a7ab5}.pt.out{fill:#d9534f}.band{stroke:#9bb7da}.band.out{stroke:#e89a98}
.mean{fill:none;stroke:#1d4f91;stroke-width:1.2}p.small{color:#555;font-size:13px}
line.centre{stroke:#2a7d2a;stroke-width:1.2}text.centre{fill:#2a7d2a}
line.control{stroke:#d08000;stroke-width:1.5;stroke-dasharray:4 2}text.control{fill:#a06000}
path.cum{fill:none;stroke:#d08000;stroke-width:1.5}circle.cum{fill:#d08000})";

namespace {

// Numeric cells go in unescaped and must hold only text made here, such as a number, a range or a
// dash. Text from a data file has to be passed with numeric false, which escapes it.
std::string cell(const std::string& s, bool numeric = true)
{
    return numeric ? "<td class=\"n\">" + s + "</td>" : "<td>" + html_escape(s) + "</td>";
}

std::string cell(std::uint64_t v)
{
    return cell(std::to_string(v));
}

} // namespace

std::string html_control_charts(const lot_summary& lot, std::size_t item, const chart_tooltips& tips)
{
    // at() throws for an index past the end, before the unchecked accesses to items that follow
    // with the same index. An empty string is returned when there is nothing to chart.
    const item_control& ctl = lot.control.at(item);
    if (!ctl.limits || lot.total.items[item].stats.n == 0)
        return {};
    const item_summary& it = lot.total.items[item];
    point_title title;
    // Tooltips need to know where each value came from, so they are made only when there is one
    // ref per value. The lambda holds references to locals and to tips; that is sound because it
    // is used only within the call of series_svg below.
    if (ctl.chart.refs.size() == ctl.chart.values.size())
        title = [&](std::size_t i) {
            const item_chart::point_ref& r = ctl.chart.refs[i];
            // The caller's own naming of the file comes first, then the path from the lot, and an
            // empty name if the index is past the list. series_svg escapes the finished text, so
            // nothing is escaped here.
            std::string file = tips.file ? tips.file(r) : r.file < lot.files.size() ? lot.files[r.file].path : "";
            std::string more = tips.more ? tips.more(r) : "";
            return num(ctl.chart.values[i], "%.4g") + " " + it.key.unit + ", d=" + std::to_string(r.dnum) + ", " + file +
                   " line " + std::to_string(r.line) + (more.empty() ? "" : ", " + more);
        };
    return series_svg(it, ctl, series::individuals, title) + "\n" + series_svg(it, ctl, series::moving_range);
}

bool write_html_report(const std::string& out_path, const lot_summary& lot, std::string& error)
{
    const std::vector<item_summary>& items = lot.total.items;
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>M2 test data report</title>"
                    "<style>" + std::string(html_report_style) + "</style></head><body>\n<h1>M2 test data report</h1>\n";
    h += "<p>" + std::to_string(lot.files.size()) + " file(s), " + std::to_string(lot.total.records) + " records, " +
         std::to_string(lot.total.devices) + " devices in " + std::to_string(lot.total.runs) + " run(s).</p>\n";
    // The rule may span several lines; it becomes one sentence here, and the full stop is added
    // after it.
    std::string rule = device_rule_text(lot.by_run);
    std::replace(rule.begin(), rule.end(), '\n', ' ');
    h += "<p class=\"small\">" + html_escape(rule) + ".</p>\n";

    h += "<h2>Files</h2><table><tr><th>file</th><th>test mode</th><th>records</th><th>runs</th><th>devices</th>"
         "<th>retested</th><th>first-pass yield</th><th>final yield</th><th>false fails</th>"
         "<th>verdicts contradicted</th><th>lines skipped</th></tr>\n";
    auto file_row = [&](const file_summary& f, const std::string& name) {
        std::string modes;
        for (const header_info& hd : f.headers)
            modes += (modes.empty() ? "" : ", ") + hd.test_mode;
        // A file that was not read has no figures, so its reason spans the other ten of the eleven
        // columns. A column added to the table must be added to this span as well.
        if (!f.read) {
            h += "<tr><td>" + html_escape(name) + "</td><td colspan=\"10\">not read: " + html_escape(f.not_read_reason) + "</td></tr>\n";
            return;
        }
        h += "<tr>" + cell(name, false) + cell(modes, false) + cell(f.records) + cell(f.runs) + cell(f.devices) +
             cell(f.retests) + cell(pct(f.first_ok, f.devices)) + cell(pct(f.final_ok, f.devices)) +
             cell(f.false_fails) + cell(f.contradicted) + cell(f.skipped_lines) + "</tr>\n";
    };
    for (const file_summary& f : lot.files)
        file_row(f, f.path);
    // The total has the type of a file's summary, so the same lambda makes its row; with a single
    // file it would only repeat the one above.
    if (lot.files.size() > 1)
        file_row(lot.total, "all files");
    h += "</table>\n";

    // Two tables of a dozen columns, not one of twenty, so that the page fits
    // a 1280-pixel screen.
    h += "<h2>Items</h2><table><tr><th>#</th><th>item</th><th>unit</th><th>low</th><th>high</th><th>values</th>"
         "<th>finite</th><th>outside</th><th>wild</th><th>min</th><th>max</th></tr>\n";
    for (const item_summary& it : items) {
        // Without finite values there is no minimum or maximum to show, hence the dashes.
        bool any = it.stats.n > 0;
        h += "<tr>" + cell(std::to_string(it.key.number)) + cell(it.key.desc, false) + cell(it.key.unit, false) +
             cell(num(it.key.los)) + cell(num(it.key.his)) + cell(it.values) + cell(it.stats.n) + cell(it.outside) +
             cell(it.wild) + cell(any ? num(it.stats.min) : "-") + cell(any ? num(it.stats.max) : "-") + "</tr>\n";
    }
    h += "</table>\n<p class=\"small\">Wild: the values more than " + num(wild_sigmas, "%.0f") +
         " s within from the control chart's centre (dropouts, overloads).</p>\n";
    h += "<h2>Capability</h2><table><tr><th>#</th><th>item</th><th>mean</th><th>stdev</th><th>s within</th>"
         "<th>Cp</th><th>Cpk</th><th>Cpk 95% CI</th><th>Pp</th><th>Ppk</th><th></th>"
         "<th class=\"all\">all: mean</th><th class=\"all\">stdev</th><th class=\"all\">s within</th>"
         "<th class=\"all\">Cpk</th><th class=\"all\">Ppk</th></tr>\n";
    for (const item_summary& it : items) {
        // Two sets of figures for one row: cap goes with the kept values, without the wild ones,
        // and all with every finite value. A wide gap between them shows how much a few wild
        // values weigh.
        capability cap = item_capability(it), all = all_values_capability(it);
        // The remarks qualify Cpk and Ppk, so they are left out when neither index could be worked
        // out.
        bool shown = cap.cpk || cap.ppk;
        std::string mark = std::string(cap.few && shown ? "few values" : "") +
                           (cap.few && cap.one_sided && shown ? ", " : "") + (cap.one_sided && shown ? "one-sided" : "");
        std::string ci = cap.cpk_low ? opt(cap.cpk_low, "%.2f") + " to " + opt(cap.cpk_high, "%.2f") : "-";
        h += "<tr>" + cell(std::to_string(it.key.number)) + cell(it.key.desc, false) +
             cell(it.kept.n ? num(it.kept.mean()) : "-") + cell(opt(it.kept.stdev(), "%.4f")) +
             cell(opt(it.within, "%.4f")) + cell(opt(cap.cp, "%.2f")) + cell(opt(cap.cpk, "%.2f")) + cell(ci) +
             cell(opt(cap.pp, "%.2f")) + cell(opt(cap.ppk, "%.2f")) + cell(mark, false) +
             cell(it.stats.n ? num(it.stats.mean()) : "-") + cell(opt(it.stats.stdev(), "%.4f")) +
             cell(opt(it.stats.within(), "%.4f")) + cell(opt(all.cpk, "%.2f")) + cell(opt(all.ppk, "%.2f")) +
             "</tr>\n";
    }
    h += "</table>\n<p class=\"small\">From the values that are not wild: Cp and Cpk against s within (the "
         "control chart's: median moving range / 0.954 between the devices' first tests, retests left out), Pp and "
         "Ppk against their standard deviation; the 95% interval of Cpk by Bissell's approximation. All: every "
         "finite value, wild ones too, s within the mean moving range of consecutive records / 1.128. One-sided: "
         "one limit is infinite, and Cpk and Ppk are those of the other. Few values: fewer than " +
         std::to_string(capability_min_values) + ", too few for the indices to say much.</p>\n";

    std::vector<const item_summary*> failing = pareto(items);
    h += "<h2>Failing items (Pareto)</h2>";
    if (failing.empty()) {
        h += "<p>No record written NG has an item outside its limits.</p>\n";
    } else {
        // The cumulative share is of the sum of the items' counts, not of the number of devices in
        // the lot, so that it ends at 100%, like the line in the chart.
        std::uint64_t all = 0, cum = 0;
        for (const item_summary* it : failing)
            all += it->devices_failed;
        h += pareto_svg(failing) + "\n";
        h += "<table><tr><th>#</th><th>item</th><th>low</th><th>high</th><th>devices failed</th><th>cumulative</th>"
             "<th>failed tests</th><th>devices failed at their last test</th></tr>\n";
        for (const item_summary* it : failing) {
            cum += it->devices_failed;
            h += "<tr>" + cell(std::to_string(it->key.number)) + cell(it->key.desc, false) + cell(num(it->key.los)) +
                 cell(num(it->key.his)) + cell(it->devices_failed) + cell(pct(cum, all)) + cell(it->failed_tests) +
                 cell(it->failed_devices) + "</tr>\n";
        }
        h += "</table>\n";
    }

    h += "<h2>False fails</h2>";
    if (lot.total.false_fails == 0) {
        h += "<p>No device failed and then passed on retest.</p>\n";
    } else {
        h += "<p>" + std::to_string(lot.total.false_fails) +
             " devices failed and then passed on retest; per item that failed them:</p>\n"
             "<table><tr><th>#</th><th>item</th><th>low</th><th>high</th><th>devices</th></tr>\n";
        for (const item_summary& it : items)
            if (it.false_fails)
                h += "<tr>" + cell(std::to_string(it.key.number)) + cell(it.key.desc, false) + cell(num(it.key.los)) +
                     cell(num(it.key.his)) + cell(it.false_fails) + "</tr>\n";
        h += "</table>\n";
    }

    h += "<h2>Verdict check</h2>";
    if (lot.total.contradicted == 0) {
        h += "<p>Every written verdict follows from the values and the header's limits.</p>\n";
    } else {
        h += "<p>" + std::to_string(lot.total.contradicted) + " records disagree with their values and limits";
        // The list may hold fewer mismatches than were counted, and the wording says so. The
        // entries below are taken from each file's own list rather than the total's, because that
        // gives the path to print with them.
        h += lot.total.contradicted > lot.total.contradicted_list.size() ? "; the first are:</p><ul>\n" : ":</p><ul>\n";
        for (const file_summary& f : lot.files)
            for (const verdict_mismatch& m : f.contradicted_list)
                h += "<li>" + html_escape(f.path) + ":" + std::to_string(m.line) + ": d=" + std::to_string(m.dnum) + " written " +
                     (m.written_ok ? "OK" : "NG") + ": " + html_escape(m.detail) + "</li>\n";
        h += "</ul>\n";
    }
    if (lot.total.open)
        h += "<p class=\"small\">" + std::to_string(lot.total.open) +
             " more records have a value that prints equal to a limit, where the written verdict may stand either "
             "way.</p>\n";

    std::string checked;
    double rate = 0;
    // Visits the set bits of lot.rules from the lowest up: m & (m - 1) clears the lowest one, so
    // 1010 in binary becomes 1000 and then 0. The false alarm rates are simply added, as if no
    // point broke two rules at once, hence the "about" in the text.
    for (unsigned m = lot.rules; m; m &= m - 1) {
        checked += std::string(checked.empty() ? "" : "; ") + rule_names[rule_index(m)];
        rate += rule_false_alarms[rule_index(m)];
    }
    h += "<h2>Charts</h2><p class=\"small\">Red dashed lines: the header's low and high limits. Red bars and points: "
         "values outside them, or, in the control charts, points that break a run rule (" + checked + ", about " +
         num(100 * rate, "%.2f") + "% of a stable process's points) or a moving range "
         "above its UCL. Orange dashed lines: control limits, centre &#177; 3 s within, robust to wild points: a "
         "first pass on the median and the median moving range (MR~) sets aside the points beyond its limits, "
         "then the centre is the mean and s within MR~ / 0.954 of the points kept, the ranges taken between each "
         "device's first tests. Dotted grey lines: the start of the next file.</p>\n";
    // lot.control runs parallel to the items: index i must mean the same item in both, here and in
    // html_control_charts.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const item_summary& it = items[i];
        const item_control& ctl = lot.control[i];
        h += "<section><h3>Item " + std::to_string(it.key.number) + ": " + html_escape(item_title(it.key)) + ", limits " +
             num(it.key.los) + " to " + num(it.key.his) + "</h3>\n";
        // This exit and the next one close the section themselves, since they skip the end of the
        // loop body.
        if (it.stats.n == 0) {
            h += "<p>No finite values.</p></section>\n";
            continue;
        }
        h += histogram_svg(it, ctl.chart) + "\n" + series_svg(it, ctl, series::run) + "\n";
        // The histogram and run chart need no control limits and are already on the page; without
        // limits all that follows is skipped, as it reads through ctl.limits.
        if (!ctl.limits) {
            h += it.stats.n < 2 ? "<p>Fewer than two values: no control chart.</p></section>\n"
                                : "<p>No spread between consecutive values: no control chart.</p></section>\n";
            continue;
        }
        if (it.stats.n < capability_min_values)
            h += "<p>Control limits from " + std::to_string(it.stats.n) + " values, too few to say much.</p>\n";
        if (ctl.limits->coarse)
            h += "<p>Readings in steps of " + num(ctl.limits->resolution) + ", coarser than s within " +
                 num(ctl.limits->sigma, "%.4f") + ": too coarse for these limits; a point counts as beyond a "
                 "limit only when it lies more than one step beyond it.</p>\n";
        h += html_control_charts(lot, i) + "\n";
        h += "<p>" + std::to_string(ctl.limits->set_aside) + " points set aside beyond the first pass's limits " +
             num(ctl.limits->phase1_lcl) + " to " + num(ctl.limits->phase1_ucl) + ", " +
             std::to_string(ctl.limits->wild) + " of them wild";
        // The paragraph ends in one of three ways: with a full stop when no wild points are
        // listed, else with a colon before the list, and "the first" when more were counted than
        // kept. The list is closed under the same condition that opened it.
        h += ctl.wild.empty() ? ".</p>\n" : ctl.limits->wild > ctl.wild.size() ? "; the first:</p><ul>\n" : ":</p><ul>\n";
        for (const rule_signal& s : ctl.wild)
            h += "<li>" + html_escape(lot.files[s.file].path) + ":" + std::to_string(s.line) + ": d=" +
                 std::to_string(s.dnum) + " " + num(s.value) + ": wild</li>\n";
        if (!ctl.wild.empty())
            h += "</ul>\n";
        if (ctl.flagged) {
            // One point can break several rules, so the counts per rule may add up to more than
            // the number of points. As with the wild points, the list of signals may be shorter
            // than the count.
            h += "<p>" + std::to_string(ctl.flagged) + " points break a run rule";
            for (std::size_t r = 0; r < rule_count; ++r)
                if (ctl.points[r])
                    h += std::string(r ? "; " : ": ") + std::to_string(ctl.points[r]) + " " + rule_names[r];
            h += ctl.flagged > ctl.signals.size() ? ". The first:</p><ul>\n" : ".</p><ul>\n";
            for (const rule_signal& s : ctl.signals)
                h += "<li>" + html_escape(lot.files[s.file].path) + ":" + std::to_string(s.line) + ": d=" +
                     std::to_string(s.dnum) + " " + num(s.value) + ": " + html_escape(rule_list(s.rules)) + "</li>\n";
            h += "</ul>\n";
        }
        h += "</section>\n";
    }
    h += "</body></html>\n";

    // The file is opened only once the page is complete in memory, so an existing report is not
    // emptied until its successor is ready. Binary mode writes the bytes as they are.
    std::FILE* out = std::fopen(out_path.c_str(), "wb");
    if (!out) {
        error = out_path + ": cannot create: " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(h.data(), 1, h.size(), out) == h.size();
    // fclose comes first in the expression so that the stream is closed even after a short write.
    // Its result counts too: buffered data may reach the disk only now, and a full disk may show
    // only here.
    ok = std::fclose(out) == 0 && ok;
    if (!ok)
        error = out_path + ": cannot write: " + std::strerror(errno);
    return ok;
}
