// Chart geometry and page text of the HTML report. Histogram bins are a round
// width no finer than the files' 0.001 resolution, with edges between printed
// values so that none sits on an edge; the run chart draws each value while
// there are few, and the min-max band and mean of each column once there are
// more values than columns.
#include "report/html_report.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Both charts share the width and side margins, so their plot areas are 760 - 70 - 20 = 670 units
// wide and line up under each other. The bottom margin has to hold the tick labels and the axis
// title.
constexpr int hist_w = 760, hist_h = 280, run_h = 240;
constexpr int ml = 70, mr = 20, mt = 24, mb = 52; // margins: left, right, top, bottom
// Serves twice: the most values a run chart draws one by one, and the number of columns it uses
// beyond that. With 670 units of plot width a column is just over one unit wide.
constexpr std::size_t run_columns = 640;

std::string esc(std::string_view s)
{
    std::string o;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '&')
            o += "&amp;";
        else if (c == '<')
            o += "&lt;";
        else if (c == '>')
            o += "&gt;";
        else if (c == '"')
            o += "&quot;";
        else if (c < 32 || c > 126)
            o += '?';
        else
            o += ch;
    }
    return o;
}

// The format must take exactly one double. Text longer than 63 characters is cut to fit the
// buffer.
std::string num(double v, const char* f = "%.3f")
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// An empty value gives "-", which keeps "not defined" apart from a real 0 in the tables.
std::string opt(const std::optional<double>& v, const char* f)
{
    return v ? num(*v, f) : "-";
}

// 3 of 8 gives "37.5%"; a whole of 0 gives "-" instead of a division by zero.
std::string pct(std::uint64_t part, std::uint64_t whole)
{
    return whole ? num(100.0 * static_cast<double>(part) / static_cast<double>(whole), "%.1f%%") : "-";
}

// A round step (1, 2 or 5 times a power of ten) of at least `least`.
double round_step(double least)
{
    // Needs least > 0 for the logarithm. For 0.034, p is 0.01; 0.01 and 0.02 are too small, so the
    // step is 0.05. The slight tolerance in the test keeps a value that rounding pushed just above
    // 0.2 from jumping to 0.5.
    double p = std::pow(10.0, std::floor(std::log10(least)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= least * (1 - 1e-9))
            return m * p;
    return 10 * p;
}

// Decimals needed to print multiples of step exactly: 0.05 gives ceil(1.30) = 2, and 20 gives -1,
// clamped to 0.
int decimals_of(double step)
{
    // Without the 1e-9, a logarithm that comes out a hair above 2 for step 0.01 would ask for
    // three decimals.
    int d = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    return std::clamp(d, 0, 6);
}

// What one item's two drawings need. plan() fixes the range and sizes the vectors, add() fills
// them, and the svg functions only read them. Depending on points, the run chart uses either
// values or the column vectors, never both.
struct chart {
    // hi is always lo plus a whole number of bin widths, so the bins cover the range without a
    // remainder.
    double lo = 0, hi = 1;    // value range shown
    double width = 1;         // histogram bin width
    std::vector<std::uint64_t> bins;
    // Finite values outside [lo, hi); they are in no bin, and the histogram reports them in a
    // note.
    std::uint64_t below = 0, above = 0;
    // Run chart: per column, min, max, sum and count of its values.
    std::vector<double> cmin, cmax, csum;
    // A column with count 0 still holds infinities in cmin and cmax, so readers must test this
    // first.
    std::vector<std::uint64_t> ccount;
    std::uint64_t total = 0;  // values expected (first pass), for the columns
    // Counts non-finite values as well, unlike the bins.
    std::uint64_t seen = 0;
    // For each file read, the value of seen just before it; the first entry is 0.
    std::vector<std::uint64_t> file_starts;
    bool points = false;      // few enough values to draw one by one
    std::vector<float> values;
};

// Turns the first pass's statistics into an empty chart. The range has to be settled here because
// add() bins values at once and cannot rebin them later.
chart plan(const item_summary& it)
{
    chart c;
    const item_stats& s = it.stats;
    // With no values the mean is 0, and below two values the deviation counts as 0, so the range
    // starts from a single point.
    double m = s.mean(), sd = s.stdev().value_or(0);
    // Takes four deviations around the mean but no more than the data reach, so that a far outlier
    // does not squeeze the rest into a few bins. With mean 10, deviation 0.1, min 9.8 and max 12
    // the range is 9.8 to 10.4, and the 12 is counted in above.
    double lo = std::max(s.min, m - 4 * sd), hi = std::min(s.max, m + 4 * sd);
    double his = it.key.his, los = it.key.los;
    // Usable limits widen the range so that their marks are visible. An infinite limit would make
    // the range infinite, and crossed ones are ignored.
    if (std::isfinite(his) && std::isfinite(los) && his >= los) {
        lo = std::min(lo, los);
        hi = std::max(hi, his);
    }
    double span = hi - lo;
    // Equal values without wider limits leave no span. One percent of the mean, or at least 0.01,
    // stands in, since a zero range would break the divisions in axis::at().
    if (!(span > 0))
        span = std::max(std::fabs(m) * 0.01, 0.01);
    lo -= span * 0.05;
    hi += span * 0.05;
    // Aims at no more than about 50 bins: a range of 2.2 gives 0.044, rounded up to 0.05, hence
    // some 44 bins.
    c.width = round_step(std::max((hi - lo) / 50, 0.001));
    // Edges halfway between values printed with three decimals.
    c.lo = std::floor(lo / c.width) * c.width - 0.0005;
    // Rounds up so that the last bin reaches past hi; c.hi is then recomputed from the whole
    // number of bins.
    std::size_t n = static_cast<std::size_t>(std::ceil((hi - c.lo) / c.width));
    c.hi = c.lo + static_cast<double>(n) * c.width;
    c.bins.assign(n, 0);
    c.total = it.values;
    c.points = it.values <= run_columns;
    std::size_t cols = c.points ? 0 : run_columns;
    // Opposite infinities let the first value of a column set both its min and its max.
    c.cmin.assign(cols, std::numeric_limits<double>::infinity());
    c.cmax.assign(cols, -std::numeric_limits<double>::infinity());
    c.csum.assign(cols, 0);
    c.ccount.assign(cols, 0);
    return c;
}

// Feeds one value to both charts. Its column comes from its position in the whole run: with 1280
// values expected, k = 3 gives 3 * 640 / 1280 = 1, and the last one, k = 1279, gives 639.
void add(chart& c, float v)
{
    // Counted before the finite test, so a non-finite value still uses up its place and those
    // after it keep their columns.
    std::uint64_t k = c.seen++;
    if (!std::isfinite(v))
        return;
    // The range is half open: a value equal to c.hi counts as above. The min() on the bin index
    // catches a value just under c.hi whose division rounds up to the number of bins.
    if (v < c.lo)
        ++c.below;
    else if (v >= c.hi)
        ++c.above;
    else
        ++c.bins[std::min(c.bins.size() - 1, static_cast<std::size_t>((v - c.lo) / c.width))];
    // In this mode the column vectors are empty, so the return must come before they are indexed.
    // The size test bounds the memory if a file has grown; further values still reach the bins.
    if (c.points) {
        if (c.values.size() < run_columns)
            c.values.push_back(v);
        return;
    }
    // A file that grew since the first pass only piles into the last column.
    std::size_t col = std::min<std::uint64_t>(run_columns - 1, k * run_columns / std::max<std::uint64_t>(c.total, 1));
    c.cmin[col] = std::min(c.cmin[col], static_cast<double>(v));
    c.cmax[col] = std::max(c.cmax[col], static_cast<double>(v));
    c.csum[col] += v;
    ++c.ccount[col];
}

// Receives the second pass over a file and hands each value to the chart of its item. It keeps
// references, so both vectors must outlive it, and the same index must mean the same item in both.
class chart_sink : public datafile_sink {
public:
    chart_sink(std::vector<item_summary>& items, std::vector<chart>& charts) : items_(items), charts_(charts) {}

    void on_header(const datafile_header& h) override
    {
        // Rebuilt at each header, since a new header can bring other items, another order or other
        // limits.
        group_.clear();
        for (const item_limit& it : h.items) {
            std::size_t g = item_index(items_, {it.number, it.desc, it.unit, it.his, it.los});
            // An index without a planned chart becomes -1, and on_record() then passes over that
            // position.
            group_.push_back(g < charts_.size() ? static_cast<int>(g) : -1);
        }
    }
    // Value i of a record belongs to item i of the latest header, which is how group_ is indexed.
    void on_record(const datafile_record& r) override
    {
        for (std::size_t i = 0; i < r.values.size(); ++i)
            if (group_[i] >= 0)
                add(charts_[static_cast<std::size_t>(group_[i])], r.values[i]);
    }
    void on_problem(const datafile_problem&) override {} // told in the first pass

private:
    std::vector<item_summary>& items_;
    std::vector<chart>& charts_;
    std::vector<int> group_;
};

// Linear map from values to drawing units. SVG's y grows downward, so y axes pass the bottom as
// px0 and the top as px1. lo and hi must differ.
struct axis {
    double lo, hi;
    double px0, px1;
    double at(double v) const { return px0 + (v - lo) / (hi - lo) * (px1 - px0); }
};

// Escapes s itself, so callers pass raw text; escaping it beforehand would show "&amp;" on the
// page. anchor and cls go in unescaped.
std::string text(double x, double y, const std::string& s, const char* anchor = "middle", const char* cls = nullptr)
{
    std::string o = "<text x=\"" + num(x, "%.1f") + "\" y=\"" + num(y, "%.1f") + "\" text-anchor=\"" + anchor + "\"";
    if (cls)
        o += std::string(" class=\"") + cls + "\"";
    return o + ">" + esc(s) + "</text>";
}

std::string line(double x1, double y1, double x2, double y2, const char* cls)
{
    return "<line x1=\"" + num(x1, "%.1f") + "\" y1=\"" + num(y1, "%.1f") + "\" x2=\"" + num(x2, "%.1f") + "\" y2=\"" +
           num(y2, "%.1f") + "\" class=\"" + cls + "\"/>";
}

// Ticks and labels along x (bottom) or y (left).
std::string ticks(const axis& a, bool x_axis, double other, double target = 7, double min_step = 0)
{
    // target is the wished number of intervals; rounding the step up keeps to it or below. A range
    // of 0 to 108 with target 5 gives 21.6, so step 50 and ticks at 0, 50 and 100.
    double step = round_step(std::max((a.hi - a.lo) / target, min_step));
    int d = decimals_of(step);
    char f[16];
    std::snprintf(f, sizeof f, "%%.%df", d);
    std::string o;
    // Starts at the first multiple of step inside the range. The small allowance keeps a tick that
    // belongs on a.hi from being lost to the rounding that v += step gathers.
    for (double v = std::ceil(a.lo / step) * step; v <= a.hi + step * 1e-9; v += step) {
        double p = a.at(v);
        // The same rounding can leave a tiny negative number where 0 is meant, which would print
        // as "-0.00".
        double shown = std::fabs(v) < step * 1e-6 ? 0 : v;
        if (x_axis)
            o += line(p, other, p, other + 5, "tick") + text(p, other + 18, num(shown, f));
        else
            o += line(other - 5, p, other, p, "tick") + text(other - 8, p + 4, num(shown, f), "end");
    }
    return o;
}

// Returns raw text, so it has to go through esc() or text() on its way into the page.
std::string item_title(const item_key& k)
{
    std::string t = k.desc.empty() ? "item " + std::to_string(k.number) : k.desc;
    return k.unit.empty() ? t : t + " [" + k.unit + "]";
}

// With vertical set, a is the x axis and the marks are upright lines from y = from to y = to;
// otherwise a is the y axis and the marks run across. from must be the top end in the first case,
// as the label sits above it.
std::string limit_marks(const item_key& k, const axis& a, bool vertical, double from, double to)
{
    std::string o;
    for (auto [v, name] : {std::pair{static_cast<double>(k.los), "low "}, std::pair{static_cast<double>(k.his), "high "}}) {
        if (!std::isfinite(v) || v < a.lo || v > a.hi)
            continue;
        double p = a.at(v);
        std::string label = name + num(v);
        if (vertical)
            o += line(p, from, p, to, "limit") + text(p, from - 6, label, "middle", "limit-label");
        else
            o += line(from, p, to, p, "limit") + text(to - 4, p - 5, label, "end", "limit-label");
    }
    return o;
}

std::string histogram_svg(const item_summary& it, const chart& c)
{
    const double x0 = ml, x1 = hist_w - mr, y0 = hist_h - mb, y1 = mt;
    // Starting at 1 keeps the y axis from having zero height when all bins are empty.
    std::uint64_t peak = 1;
    for (std::uint64_t b : c.bins)
        peak = std::max(peak, b);
    axis ax{c.lo, c.hi, x0, x1};
    // The 8 percent of headroom keeps the tallest bar off the top of the plot.
    axis ay{0, static_cast<double>(peak) * 1.08, y0, y1};
    std::string o = "<svg class=\"histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(hist_w) +
                    "\" height=\"" + std::to_string(hist_h) + "\" viewBox=\"0 0 " + std::to_string(hist_w) + " " +
                    std::to_string(hist_h) + "\" role=\"img\"><title>Histogram of " + esc(item_title(it.key)) + "</title>";
    for (std::size_t i = 0; i < c.bins.size(); ++i) {
        if (!c.bins[i])
            continue;
        double a = c.lo + static_cast<double>(i) * c.width, mid = a + c.width / 2;
        // The middle of the bin decides the colour of the whole bar, even when a limit lies inside
        // the bin.
        bool out = mid > it.key.his || mid < it.key.los;
        double px = ax.at(a), pw = std::max(ax.at(a + c.width) - px - 0.5, 0.8), py = ay.at(static_cast<double>(c.bins[i]));
        o += "<rect x=\"" + num(px, "%.1f") + "\" y=\"" + num(py, "%.1f") + "\" width=\"" + num(pw, "%.1f") +
             "\" height=\"" + num(y0 - py, "%.1f") + "\" class=\"" + (out ? "bar out" : "bar") + "\"/>";
    }
    // SVG paints in document order, so axes and limit marks come after the bars to lie on top of
    // them.
    o += line(x0, y0, x1, y0, "axis") + line(x0, y0, x0, y1, "axis");
    o += ticks(ax, true, y0) + ticks(ay, false, x0, 5);
    // Starting 8 units lower puts the labels at y = 26, clear of the note written at y = 12.
    o += limit_marks(it.key, ax, true, y1 + 8, y0);
    o += text((x0 + x1) / 2, hist_h - 10, item_title(it.key), "middle", "axis-label");
    o += "<text transform=\"translate(16," + num((y0 + y1) / 2, "%.1f") +
         ") rotate(-90)\" text-anchor=\"middle\" class=\"axis-label\">records per bin of " + num(c.width, "%g") +
         (it.key.unit.empty() ? "" : " " + esc(it.key.unit)) + "</text>";
    if (c.below || c.above)
        o += text(x1, 12, std::to_string(c.below) + " below and " + std::to_string(c.above) + " above the range shown",
                  "end", "note");
    return o + "</svg>";
}

std::string run_svg(const item_summary& it, const chart& c)
{
    const double x0 = ml, x1 = hist_w - mr, y0 = run_h - mb, y1 = mt;
    double n = static_cast<double>(std::max<std::uint64_t>(c.points ? c.values.size() : c.total, 1));
    // Test numbers start at 1. The upper end is at least 2, because a single value would otherwise
    // make both ends equal and divide by zero.
    axis ax{1, std::max(n, 2.0), x0, x1};
    axis ay{c.lo, c.hi, y0, y1};
    // Values beyond the range are drawn on the nearest edge instead of outside the plot.
    auto y_of = [&](double v) { return ay.at(std::clamp(v, c.lo, c.hi)); };
    std::string o = "<svg class=\"runchart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(hist_w) +
                    "\" height=\"" + std::to_string(run_h) + "\" viewBox=\"0 0 " + std::to_string(hist_w) + " " +
                    std::to_string(run_h) + "\" role=\"img\"><title>Run chart of " + esc(item_title(it.key)) + "</title>";
    // With s values before the file, s + 0.5 falls between test numbers s and s + 1. A start at 0
    // has nothing to separate and gets no line.
    for (std::uint64_t s : c.file_starts)
        if (s > 0)
            o += line(ax.at(static_cast<double>(s) + 0.5), y0, ax.at(static_cast<double>(s) + 0.5), y1, "file-start");
    if (c.points) {
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            double v = c.values[i];
            bool out = v > it.key.his || !(v >= it.key.los);
            o += "<circle cx=\"" + num(ax.at(static_cast<double>(i + 1)), "%.1f") + "\" cy=\"" + num(y_of(v), "%.1f") +
                 "\" r=\"2\" class=\"" + (out ? "pt out" : "pt") + "\"/>";
        }
    } else {
        std::string mean_path;
        for (std::size_t i = 0; i < c.ccount.size(); ++i) {
            // Non-finite values or a file that shrank can leave a column empty; it has infinite
            // bounds and would divide by zero. The mean line then runs straight across the gap.
            if (!c.ccount[i])
                continue;
            double px = x0 + (static_cast<double>(i) + 0.5) / run_columns * (x1 - x0);
            // One value outside is enough to mark the column, since its min or max shows it.
            bool out = c.cmax[i] > it.key.his || c.cmin[i] < it.key.los;
            o += line(px, y_of(c.cmin[i]), px, y_of(c.cmax[i]), out ? "band out" : "band");
            mean_path += (mean_path.empty() ? "M" : " L") + num(px, "%.1f") + " " +
                         num(y_of(c.csum[i] / static_cast<double>(c.ccount[i])), "%.1f");
        }
        o += "<path d=\"" + mean_path + "\" class=\"mean\"/>";
    }
    o += line(x0, y0, x1, y0, "axis") + line(x0, y0, x0, y1, "axis");
    // A minimum step of 1 keeps test numbers whole: for 3 values, 2 / 7 would otherwise give a
    // step of 0.5.
    o += ticks(ax, true, y0, 7, 1) + ticks(ay, false, x0, 5);
    o += limit_marks(it.key, ay, false, x0, x1);
    o += text((x0 + x1) / 2, run_h - 10,
              c.points ? "test number (records in file order)"
                       : "test number (records in file order; each column: min to max, line: mean)",
              "middle", "axis-label");
    o += "<text transform=\"translate(16," + num((y0 + y1) / 2, "%.1f") +
         ") rotate(-90)\" text-anchor=\"middle\" class=\"axis-label\">" + esc(item_title(it.key)) + "</text>";
    return o + "</svg>";
}

// The class names here must match those the svg functions and tables write; a renamed class
// silently loses its look.
const char* style = R"(body{font-family:sans-serif;margin:24px;color:#222;max-width:1100px}
table{border-collapse:collapse;margin:8px 0 20px}th,td{border:1px solid #bbb;padding:3px 8px}
td.n{text-align:right;font-variant-numeric:tabular-nums}th{background:#eee}
section{margin:24px 0;border-top:1px solid #ccc}svg{display:block;margin:8px 0;font-size:12px}
.bar{fill:#4a7ab5}.bar.out{fill:#d9534f}.axis{stroke:#333}.tick{stroke:#333}
.limit{stroke:#c00;stroke-width:1.5;stroke-dasharray:6 3}.limit-label{fill:#c00}
.axis-label{font-size:13px}.note{fill:#555}.file-start{stroke:#999;stroke-dasharray:2 3}
.pt{fill:#4a7ab5}.pt.out{fill:#d9534f}.band{stroke:#9bb7da}.band.out{stroke:#e89a98}
.mean{fill:none;stroke:#1d4f91;stroke-width:1.2}p.small{color:#555;font-size:13px})";

} // namespace

// Plans a chart per item from the summary, reads the files again to fill the charts, builds the
// whole page in h and writes it in one go. The output file is opened only at the end, so an
// existing report stays untouched until the new page is complete.
bool write_html_report(const std::string& out_path, const lot_summary& lot, std::string& error)
{
    // A copy, because lot is const and chart_sink takes a changeable vector. charts[i] belongs to
    // items[i] from here to the end.
    std::vector<item_summary> items = lot.total.items;
    std::vector<chart> charts;
    for (const item_summary& it : items)
        charts.push_back(plan(it));
    for (const file_summary& f : lot.files) {
        if (!f.read)
            continue;
        // Must come before the file is read. Each chart notes its own count, as an item need not
        // occur in every file.
        for (chart& c : charts)
            c.file_starts.push_back(c.seen);
        chart_sink sink(items, charts);
        datafile_read(f.path, sink);
    }

    std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>M2 test data report</title>"
                    "<style>" + std::string(style) + "</style></head><body>\n<h1>M2 test data report</h1>\n";
    h += "<p>" + std::to_string(lot.files.size()) + " file(s), " + std::to_string(lot.total.records) + " records, " +
         std::to_string(lot.total.devices) + " devices.</p>\n";

    h += "<h2>Files</h2><table><tr><th>file</th><th>test mode</th><th>records</th><th>devices</th><th>retested</th>"
         "<th>first-pass yield</th><th>final yield</th><th>verdicts contradicted</th><th>lines skipped</th></tr>\n";
    // Also used for the totals row. Both yields are shares of devices, not of records, so retests
    // do not enlarge the base.
    auto file_row = [&](const file_summary& f, const std::string& name) {
        std::string modes;
        for (const header_info& hd : f.headers)
            modes += (modes.empty() ? "" : ", ") + hd.test_mode;
        if (!f.read) {
            h += "<tr><td>" + esc(name) + "</td><td colspan=\"8\">not read: " + esc(f.not_read_reason) + "</td></tr>\n";
            return;
        }
        h += "<tr><td>" + esc(name) + "</td><td>" + esc(modes) + "</td><td class=\"n\">" + std::to_string(f.records) +
             "</td><td class=\"n\">" + std::to_string(f.devices) + "</td><td class=\"n\">" + std::to_string(f.retests) +
             "</td><td class=\"n\">" + pct(f.first_ok, f.devices) + "</td><td class=\"n\">" + pct(f.final_ok, f.devices) +
             "</td><td class=\"n\">" + std::to_string(f.contradicted) + "</td><td class=\"n\">" +
             std::to_string(f.skipped_lines) + "</td></tr>\n";
    };
    for (const file_summary& f : lot.files)
        file_row(f, f.path);
    if (lot.files.size() > 1)
        file_row(lot.total, "all files");
    h += "</table>\n";

    h += "<h2>Items</h2><table><tr><th>#</th><th>item</th><th>unit</th><th>low</th><th>high</th><th>values</th>"
         "<th>outside</th><th>mean</th><th>stdev</th><th>min</th><th>max</th><th>Cp</th><th>Cpk</th></tr>\n";
    for (const item_summary& it : items) {
        capability cap = capability_of(it.stats, it.key.his, it.key.los);
        // Without values the mean, min and max are plain zeros, which would look like
        // measurements; the table shows "-" instead.
        bool any = it.stats.n > 0;
        h += "<tr><td class=\"n\">" + std::to_string(it.key.number) + "</td><td>" + esc(it.key.desc) + "</td><td>" +
             esc(it.key.unit) + "</td><td class=\"n\">" + num(it.key.los) + "</td><td class=\"n\">" + num(it.key.his) +
             "</td><td class=\"n\">" + std::to_string(it.values) + "</td><td class=\"n\">" + std::to_string(it.outside) +
             "</td><td class=\"n\">" + (any ? num(it.stats.mean()) : "-") + "</td><td class=\"n\">" +
             opt(it.stats.stdev(), "%.4f") + "</td><td class=\"n\">" + (any ? num(it.stats.min) : "-") +
             "</td><td class=\"n\">" + (any ? num(it.stats.max) : "-") + "</td><td class=\"n\">" + opt(cap.cp, "%.2f") +
             "</td><td class=\"n\">" + opt(cap.cpk, "%.2f") + "</td></tr>\n";
    }
    h += "</table>\n";

    // Points into items, which must not grow or be reordered while this list is in use.
    std::vector<const item_summary*> failing;
    for (const item_summary& it : items)
        if (it.failed_tests)
            failing.push_back(&it);
    // Most failed tests first; the stable sort leaves items with equal counts in their table
    // order.
    std::stable_sort(failing.begin(), failing.end(),
                     [](auto* a, auto* b) { return a->failed_tests > b->failed_tests; });
    h += "<h2>Failing items</h2>";
    if (failing.empty()) {
        h += "<p>No record written NG has an item outside its limits.</p>\n";
    } else {
        h += "<table><tr><th>#</th><th>item</th><th>failed tests</th><th>devices failed at their last test</th></tr>\n";
        for (const item_summary* it : failing)
            h += "<tr><td class=\"n\">" + std::to_string(it->key.number) + "</td><td>" + esc(it->key.desc) +
                 "</td><td class=\"n\">" + std::to_string(it->failed_tests) + "</td><td class=\"n\">" +
                 std::to_string(it->failed_devices) + "</td></tr>\n";
        h += "</table>\n";
    }

    h += "<h2>Verdict check</h2>";
    if (lot.total.contradicted == 0) {
        h += "<p>Every written verdict follows from the values and the header's limits.</p>\n";
    } else {
        h += "<p>" + std::to_string(lot.total.contradicted) + " records disagree with their values and limits";
        h += lot.total.contradicted > lot.total.contradicted_list.size() ? "; the first are:</p><ul>\n" : ":</p><ul>\n";
        // Goes through each file's own list because every entry is printed with the path of its
        // file.
        for (const file_summary& f : lot.files)
            for (const verdict_mismatch& m : f.contradicted_list)
                h += "<li>" + esc(f.path) + ":" + std::to_string(m.line) + ": d=" + std::to_string(m.dnum) + " written " +
                     (m.written_ok ? "OK" : "NG") + ": " + esc(m.detail) + "</li>\n";
        h += "</ul>\n";
    }
    if (lot.total.open)
        h += "<p class=\"small\">" + std::to_string(lot.total.open) +
             " more records have a value within the files' rounding (three decimals) of a limit, where the written "
             "verdict may stand either way.</p>\n";

    h += "<h2>Charts</h2><p class=\"small\">Red dashed lines: the header's low and high limits. Red bars and points: "
         "values outside them. Dotted grey lines in run charts: the start of the next file.</p>\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const item_summary& it = items[i];
        h += "<section><h3>Item " + std::to_string(it.key.number) + ": " + esc(item_title(it.key)) + ", limits " +
             num(it.key.los) + " to " + num(it.key.his) + "</h3>\n";
        // This branch closes the section itself, since continue skips the closing tag below.
        if (it.stats.n == 0) {
            h += "<p>No finite values.</p></section>\n";
            continue;
        }
        h += histogram_svg(it, charts[i]) + "\n" + run_svg(it, charts[i]) + "\n</section>\n";
    }
    h += "</body></html>\n";

    // Binary mode writes the bytes as built, without newline translation on Windows.
    std::FILE* out = std::fopen(out_path.c_str(), "wb");
    if (!out) {
        error = out_path + ": cannot create: " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(h.data(), 1, h.size(), out) == h.size();
    // Buffered data may reach the disk only on closing, so a full disk can show up here. fclose()
    // stands first in the expression so that it runs even after a short write.
    ok = std::fclose(out) == 0 && ok;
    if (!ok)
        error = out_path + ": cannot write: " + std::strerror(errno);
    return ok;
}
