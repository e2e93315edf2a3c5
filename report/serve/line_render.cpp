// JSON, HTML and Prometheus text of the line's figures. The pages are drawn
// here alone: the page's script fetches the page again at each change and
// puts its new content in place, so that a page without script shows what
// a live one shows at the time it was served.
#include "report/serve/line_render.h"

#include "report/output/export.h"
#include "report/output/html_report.h"
#include "report/read/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

namespace {

// A figure for the page; "-" when there is none.
std::string num(double v, const char* f)
{
    // NaN and both infinities count as no figure. The format is handed to snprintf as it stands,
    // so it must take exactly one double: "%.1f" or "%g" will do, "%d" will not.
    if (!std::isfinite(v))
        return "-";
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Gives the time with its double quotes, so the result goes unchanged into JSON as a value and
// into HTML as an attribute's value. A time of 0 or below is unknown and gives the bare word null.
// Fractions of a second are dropped: 1.9 gives "1970-01-01T00:00:01Z".
std::string iso(double t)
{
    if (t <= 0)
        return "null";
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char b[40];
    std::strftime(b, sizeof b, "\"%Y-%m-%dT%H:%M:%SZ\"", &tm);
    return b;
}

// A time as the page shows it: the server's local time.
std::string clock_text(double t, const char* f = "%H:%M")
{
    // An unknown time of 0 is not caught here and would come out as a date at the epoch, so
    // callers that may hold one test it first, as time_html and local_input do.
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    // The text must fit in 39 characters and its terminator. When it does not, strftime leaves the
    // buffer's contents undefined, and its result is not looked at here, so a longer format needs
    // a larger buffer.
    char b[40];
    std::strftime(b, sizeof b, f, &tm);
    return b;
}

// Both yields are shares of the same count of devices; the retested count stands beside them and
// enters neither.
std::string yield_json(const yield_count& y)
{
    return json_object()
        .add("devices", std::to_string(y.devices))
        .add("retested", std::to_string(y.retested))
        .add("first_pass_ok", std::to_string(y.first_ok))
        .add("final_ok", std::to_string(y.final_ok))
        .add("first_pass_yield", json_share(y.first_ok, y.devices))
        .add("final_yield", json_share(y.final_ok, y.devices))
        .str();
}

// These words go into the JSON state and into the state label of the metrics, so a change here
// reaches whoever reads either. The HTML pages take theirs from state_text instead.
const char* state_name(station_state s)
{
    return s == station_state::testing ? "testing" : s == station_state::idle ? "idle" : "never seen";
}

// Turns the mask into a list of rule keys, lowest bit first. A mask of 5 has bits 0 and 2 set and
// gives the keys at 0 and 2; a mask of 0 gives an empty list, and bits from rule_count up are
// passed over.
std::string rules_json(unsigned rules)
{
    std::string s = "[";
    // The list starts as the one character "[", so a size above 1 means a key is already in it and
    // a comma has to come before the next.
    for (std::size_t r = 0; r < rule_count; ++r)
        if (rules & (1u << r))
            s += (s.size() > 1 ? "," : "") + json_text(rule_keys[r]);
    return s + "]";
}

std::string record_json(const latest_record& r)
{
    return json_object()
        .add("dnum", std::to_string(r.dnum))
        .add("verdict", json_text(r.verdict))
        .add("recomputed", json_text(r.recomputed))
        .add("at", iso(r.at))
        .add("path", json_text(r.path))
        .add("line", std::to_string(r.line))
        .str();
}

// The mask is given twice: as keys for a program to compare, and as the words the pages show for
// the same alarm.
std::string alarm_json(const rule_alarm& a)
{
    return json_object()
        .add("station", json_text(a.station))
        .add("item", std::to_string(a.item))
        .add("description", json_text(a.description))
        .add("unit", json_text(a.unit))
        .add("low", json_num(a.low))
        .add("high", json_num(a.high))
        .add("rules", rules_json(a.rules))
        .add("rule_text", json_text(rule_list(a.rules)))
        .add("at", iso(a.at))
        .add("value", json_num(a.value))
        .add("dnum", std::to_string(a.dnum))
        .add("path", json_text(a.path))
        .add("line", std::to_string(a.line))
        .str();
}

// The tile is judged at the time passed in, not at this machine's clock, so its colour belongs to
// the same moment as the figures. A cycle of 0 is not known and becomes null, as does the last
// record of a station that has none.
std::string station_figures_json(const station_figures& s, const line_targets& t, double now)
{
    station_tile tile = tile_of(s, t, now);
    return json_object()
        .add("name", json_text(s.name))
        .add("tile", json_object()
                         .add("colour", json_text(tile.colour))
                         .add("reasons", json_array(tile.reasons, [](const std::string& r) { return json_text(r); }))
                         .str())
        .add("href", json_text(station_href(s.name)))
        .add("state", json_text(state_name(s.state)))
        .add("last_record_at", iso(s.last_at))
        .add("cycle_seconds", s.cycle > 0 ? num(s.cycle, "%.3f") : "null")
        .add("last", s.last ? record_json(*s.last) : "null")
        .add("records", std::to_string(s.records))
        .add("devices_ever", std::to_string(s.devices_ever))
        .add("window", yield_json(s.window))
        .add("open_alarms", std::to_string(s.open_alarms))
        .add("hours", json_array(s.hours, [](const hour_yield& h) {
                 return json_object().add("hour", iso(h.hour)).add("yield", yield_json(h.count)).str();
             }))
        .str();
}

// While the database is up, both times and the error are written as null whatever the status still
// holds, so a reader cannot take an earlier outage for a present one.
std::string status_json(const db_status& st)
{
    return json_object()
        .add("state", st.up ? "\"up\"" : "\"down\"")
        .add("down_since", st.up ? "null" : iso(st.down_since))
        .add("stale_since", st.up ? "null" : iso(st.stale_since))
        .add("error", st.up ? "null" : json_text(st.error))
        .str();
}

std::string window_json(const line_figures& f)
{
    return json_object()
        .add("name", json_text(f.window.name))
        .add("label", json_text(f.label))
        .add("since", iso(f.since))
        .add("until", iso(f.until))
        .str();
}

std::string targets_json(const line_targets& t)
{
    return json_object()
        .add("first_pass_yield", json_num(t.first_pass))
        .add("first_pass_yield_red", json_num(t.first_pass_red))
        .add("open_alarms_amber", std::to_string(t.alarms_amber))
        .add("open_alarms_red", std::to_string(t.alarms_red))
        .add("idle_seconds_amber", json_num(t.idle_amber))
        .add("idle_seconds_red", json_num(t.idle_red))
        .str();
}

// ---- HTML ----

std::string h(std::string_view s)
{
    // Names, units, descriptions, paths and error texts come from outside this code and pass
    // through here once on their way into markup. Escaping a text twice would show its entities on
    // the page, so helpers that return finished markup are not wrapped again.
    return html_escape(s);
}

std::string pct_text(std::uint64_t part, std::uint64_t whole)
{
    return whole ? num(100.0 * static_cast<double>(part) / static_cast<double>(whole), "%.1f") + " %" : "-";
}

// Every time shown carries its date and the time zone: the server's local time.
std::string time_html(double t, const char* f = "%Y-%m-%d %H:%M:%S %Z")
{
    if (t <= 0)
        return "-";
    // No quotes are written around the attribute because iso brings its own. The test for an
    // unknown time has to come first, as iso would answer null for it.
    std::string when = iso(t);
    return "<time datetime=" + when + ">" + clock_text(t, f) + "</time>";
}

// A link's target with the page's window and mode.
std::string link(const std::string& path, const page_options& o)
{
    // A path that already has a query, such as "/station/?name=.." from station_href, gets "&"
    // where a plain one gets "?". The result is not yet escaped for HTML, so callers pass it
    // through h, and a fragment has to be added after it, behind the query.
    return path + (path.find('?') == std::string::npos ? "?" : "&") + window_query(o.window) + (o.wall ? "&wall=1" : "");
}

} // namespace

// The markup below has to keep within this policy: browsers refuse inline scripts and style
// attributes under it. That is why colours are set by class names, and why script and style sheet
// come from the server's own paths.
const char* const content_security_policy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

// Opens the body and leaves it open; line_page and station_page close it on both of their return
// paths. The title is escaped here, so callers pass it raw, while kind is written as it stands and
// must be a fixed word.
std::string page_head(const std::string& title, const char* kind, const page_options& o)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" + h(title) +
           "</title><link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">"
           "<link rel=\"stylesheet\" href=\"/line.css\"><script src=\"/line.js\" defer></script></head>"
           "<body data-page=\"" + kind + "\"" + (o.wall ? " class=\"wall\"" : "") + ">\n";
}

std::string window_links(const std::string& base, const page_options& o)
{
    // Matched to line_window_names by index alone: a window added, removed or moved there needs
    // the same change here, or links get the wrong words or the loop reads past the end of this
    // array.
    static const char* const labels[] = {"last hour", "shift", "previous shift", "today", "7 days"};
    std::string s = "<nav id=\"windows\">Window:";
    for (std::size_t i = 0; i < line_window_names.size(); ++i) {
        // Only the name is set, so from and to stay 0 and a link to a named window drops the range
        // the page is showing.
        line_window x{line_window_names[i]};
        page_options other = o;
        other.window = x;
        // The window shown is bold text and the others are links. A page on a range matches none
        // of the five names, so it shows all five as links.
        s += x.name == o.window.name ? std::string(" <b>") + labels[i] + "</b>"
                                     : " <a href=\"" + h(link(base, other)) + "\">" + labels[i] + "</a>";
    }
    // Changes the mode alone: the copy keeps the page's window, a range with its start and end
    // included.
    page_options flip = o;
    flip.wall = !o.wall;
    s += " <a class=\"mode\" href=\"" + h(link(base, flip)) + "\">" + (o.wall ? "desk view" : "wall screen") + "</a></nav>\n";
    // A custom range: the script takes the form (a form may not be sent
    // under the pages' policy); without script, ?window=range&from=&to= in the address.
    auto local_input = [](double t) { return t > 0 ? clock_text(t, "%Y-%m-%dT%H:%M") : std::string(); };
    // The two inputs are filled from the page's own range and stay empty while its from and to are
    // 0. The path is put in data-base without window or mode.
    s += "<form id=\"range\" data-base=\"" + h(base) + "\"><label>from <input type=\"datetime-local\" name=\"from\" value=\"" +
         local_input(o.window.from) + "\"></label> <label>to <input type=\"datetime-local\" name=\"to\" value=\"" +
         local_input(o.window.to) + "\"></label> <button type=\"submit\">show the range</button></form>\n";
    return s;
}

std::string status_html(const db_status& st, double now)
{
    // The branch for a database that answers carries data-now, the time of the figures in UTC; the
    // other has no such attribute. Both keep the same id, so the paragraph is found in either
    // state.
    if (st.up)
        return "<p id=\"status\" class=\"ok\" data-now=" + iso(now) + ">Figures as of " + time_html(now) +
               "; not live: reload for newer ones (the page's script keeps them live).</p>\n";
    // Two times can differ here: since when the database has not answered, and since when the
    // figures are stale. Without the second there are no figures to call stale, and the text says
    // they are not known.
    return "<p id=\"status\" class=\"down\">The database cannot be read since " + time_html(st.down_since) + " (" +
           h(st.error) + "): the figures " +
           (st.stale_since > 0 ? "are stale since " + time_html(st.stale_since) : std::string("are not known")) + ".</p>\n";
}

// A chart's frame: the plot area of a viewBox, and its y axis in % of first-pass yield.
struct frame {
    // trend_svg fills this struct by position, and its members are all doubles, so a field moved
    // or inserted here would shift the values without an error from the compiler.
    double width, height, left = 34, right = 8, top = 8, bottom = 20;
    double since, until, lo;
    // The floor of one second keeps an empty window from dividing by zero. In a width of 300 the
    // plot is 300 - 34 - 8 = 258 wide, so a time halfway through the window falls at 34 + 129 =
    // 163.
    double x(double t) const { return left + (t - since) / std::max(until - since, 1.0) * (width - left - right); }
    // SVG counts y downwards, so 100 % lies at the top margin and lo at the bottom one. With a
    // height of 110 and lo at 80 the plot is 82 high, and 90 % falls at 8 + 10 / 20 * 82 = 49. lo
    // must stay below 100.
    double y(double pct) const { return top + (100 - pct) / (100 - lo) * (height - top - bottom); }
};

// The text is written without escaping, so it has to be fit for markup already; the callers here
// pass numbers, dates and fixed words.
std::string svg_text(double x, double y, const std::string& text, const char* cls, const char* anchor = "start")
{
    return "<text x=\"" + num(x, "%.1f") + "\" y=\"" + num(y, "%.1f") + "\" class=\"" + cls + "\" text-anchor=\"" +
           anchor + "\">" + text + "</text>";
}

std::string svg_line(double x1, double y1, double x2, double y2, const char* cls)
{
    return "<line x1=\"" + num(x1, "%.1f") + "\" y1=\"" + num(y1, "%.1f") + "\" x2=\"" + num(x2, "%.1f") + "\" y2=\"" +
           num(y2, "%.1f") + "\" class=\"" + cls + "\"/>";
}

// First-pass yield per hour over the window on a time axis, beside the
// target: each hour a point with its figures as a tooltip.
std::string trend_svg(const std::vector<hour_yield>& hours, double since, double until, const line_targets& t,
                      double width, double height, const std::string& title)
{
    // The axis spans at least an hour, even for a window that has only just begun. The margins
    // repeat the defaults because the times come after them in the struct; lo is 0 until the
    // lowest yield is known.
    frame fr{width, height, 34, 8, 8, 20, since, std::max(until, since + 3600), 0};
    // Starting from the red target keeps that limit within the plot even when each hour did
    // better; a worse hour then pulls the axis further down. Hours without devices have no yield
    // and are left out.
    double low = t.first_pass_red;
    for (const hour_yield& y : hours)
        if (y.count.devices)
            low = std::min(low, 100.0 * static_cast<double>(y.count.first_ok) / static_cast<double>(y.count.devices));
    // Leaves 5 points of room and goes down to a multiple of ten. A lowest value of 85 gives 80,
    // 62 gives 50, and 3 would give -10 and is held at 0. With a red target of at most 100 the
    // result is at most 90, which keeps the divisor in the frame's y above zero.
    fr.lo = std::max(0.0, std::floor((low - 5) / 10) * 10);
    std::string o = "<svg class=\"trend\" viewBox=\"0 0 " + num(width, "%.0f") + " " + num(height, "%.0f") +
                    "\" role=\"img\"><title>" + h(title) + "</title>";
    // The y axis: its bounds and the target, dashed.
    double x0 = fr.left, x1 = width - fr.right, y0 = fr.y(fr.lo), y1 = fr.y(100);
    o += svg_line(x0, y1, x1, y1, "t-grid") + svg_line(x0, y0, x1, y0, "t-axis");
    o += svg_text(x0 - 3, y1 + 4, "100", "t-tick", "end") + svg_text(x0 - 3, y0 + 4, num(fr.lo, "%.0f"), "t-tick", "end");
    o += svg_line(x0, fr.y(t.first_pass), x1, fr.y(t.first_pass), "t-target") +
         svg_text(x1, fr.y(t.first_pass) - 3, "target " + num(t.first_pass, "%g") + " %", "t-tick t-target", "end");
    // The time axis: a tick every few hours, at most six labels; a label
    // at midnight, or of a step of days, gives the date.
    double span_h = (fr.until - fr.since) / 3600;
    // Takes the first step whose sixfold covers the span: 8 hours get 2, 24 hours get 4, and 168
    // hours get 48, since 24 * 6 = 144 falls short. The assignment inside the condition leaves the
    // last step tried, so a span beyond 168 * 6 hours keeps 168.
    int step = 1;
    for (int s : {1, 2, 3, 4, 6, 12, 24, 48, 96, 168})
        if ((step = s) * 6 >= span_h)
            break;
    // Goes through the window in hours and reads the local time at each one, so that labels stay
    // on round local hours across a clock change. The extra second keeps the last tick from being
    // lost to rounding.
    for (double at = fr.since; at <= fr.until + 1; at += 3600) {
        std::time_t ts = static_cast<std::time_t>(at);
        std::tm tm{};
        ::localtime_r(&ts, &tm);
        // Steps below a day keep hours divisible by the step. Longer ones keep local midnights
        // whose day of the year, counted from 0, is divisible by the step in days: a step of 48
        // keeps 1 January (0) and 3 January (2). As the loop moves by whole hours, ticks need a
        // window that starts on a full local hour.
        if (tm.tm_min != 0 || (step < 24 ? tm.tm_hour % step : (tm.tm_hour != 0 || (tm.tm_yday % (step / 24)))) != 0)
            continue;
        double x = fr.x(at);
        o += svg_line(x, y0, x, y0 + 3, "t-axis");
        o += svg_text(x, height - 6, clock_text(at, tm.tm_hour == 0 || step >= 24 ? "%d %b" : "%H:%M"), "t-tick", "middle");
    }
    // Line and points are collected apart so that the circles can be written after the path: SVG
    // paints in document order, and the circles with their tooltips have to lie on top.
    std::string path;
    std::string points;
    for (const hour_yield& y : hours) {
        // An hour without devices gets no point, and the line runs straight from the hour before
        // it to the one after instead of dropping to zero.
        if (!y.count.devices)
            continue;
        double pct = 100.0 * static_cast<double>(y.count.first_ok) / static_cast<double>(y.count.devices);
        // A point stands in the middle of its hour. For the hour still running the middle may lie
        // after the window's end, so it is held at the right edge: the hour from 14:00 in a window
        // ending at 14:10 is drawn at 14:10, not 14:30.
        double x = fr.x(std::min(y.hour + 1800, fr.until)), yy = fr.y(pct);
        path += (path.empty() ? "M" : " L") + num(x, "%.1f") + " " + num(yy, "%.1f");
        // Both limits are strict, as the targets say "below": with targets of 95 and 85, a yield
        // of exactly 95 is green and one of exactly 85 is amber.
        const char* cls = pct < t.first_pass_red ? "t-pt red" : pct < t.first_pass ? "t-pt amber" : "t-pt green";
        points += "<circle cx=\"" + num(x, "%.1f") + "\" cy=\"" + num(yy, "%.1f") + "\" r=\"3\" class=\"" + cls +
                  "\"><title>" + clock_text(y.hour, "%Y-%m-%d %H:%M") + " to " + clock_text(y.hour + 3600, "%H:%M %Z") +
                  ": first pass " + pct_text(y.count.first_ok, y.count.devices) + " of " +
                  std::to_string(y.count.devices) + " devices, final " + pct_text(y.count.final_ok, y.count.devices) +
                  "</title></circle>";
    }
    // A single hour with devices gives a path of one move, which draws no line; its circle is then
    // what shows the hour.
    if (path.empty())
        o += svg_text((x0 + x1) / 2, (y0 + y1) / 2, "no devices in the window", "t-empty", "middle");
    else
        o += "<path d=\"" + path + "\" class=\"t-yield\"/>" + points;
    return o + "</svg>";
}

// Returns markup, as an idle station's text holds a time element, so the caller must not escape
// it.
std::string state_text(const station_figures& s)
{
    if (s.state == station_state::testing)
        return "testing";
    if (s.state == station_state::idle)
        return "idle since " + time_html(s.last_at, "%Y-%m-%d %H:%M %Z");
    return "never seen";
}

// A station as a tile: coloured by the targets, its yields large, why it
// is amber or red, and its trend.
std::string tile_html(const station_figures& s, double now, double since, double until, const page_options& o,
                      bool link_it)
{
    station_tile tile = tile_of(s, o.settings.targets, now);
    std::string name = h(s.name);
    // The opening tag chosen here must match the closing one at the end: a link on the line's
    // page, a plain block on the station's own page, where it would lead to itself. The colour is
    // both a class, for the style sheet, and a data attribute.
    std::string r = std::string(link_it ? "<a" : "<div") + " class=\"tile " + tile.colour + "\"" +
                    (link_it ? " href=\"" + h(link(station_href(s.name), o)) + "\"" : "") + " data-colour=\"" +
                    tile.colour + "\">";
    r += "<span class=\"name\">" + name + "</span><span class=\"state\">" + state_text(s) + "</span>";
    r += "<span class=\"fpy\">" + pct_text(s.window.first_ok, s.window.devices) + "</span>";
    r += "<span class=\"sub\">first pass of " + std::to_string(s.window.devices) + " devices; final " +
         pct_text(s.window.final_ok, s.window.devices) + "; " + std::to_string(s.open_alarms) +
         (s.open_alarms == 1 ? " open alarm" : " open alarms") + "</span>";
    // This is the station's last record of all, whatever the window, so a tile may name a device
    // while its window counts none.
    r += "<span class=\"last\">last device: " +
         (s.last ? "d=" + std::to_string(s.last->dnum) + " " + h(s.last->verdict) : std::string("-")) + "</span>";
    if (!tile.reasons.empty()) {
        r += "<span class=\"why\">";
        for (std::size_t i = 0; i < tile.reasons.size(); ++i)
            r += (i ? "; " : "") + h(tile.reasons[i]);
        r += "</span>";
    }
    // The station's name goes in raw, not as the escaped copy made above, because trend_svg
    // escapes its title itself.
    r += trend_svg(s.hours, since, until, o.settings.targets, 300, 110, "first-pass yield per hour of " + s.name);
    return r + (link_it ? "</a>" : "</div>") + "\n";
}

// The Pareto as bars, most failed tests first, with the cumulative share:
// the ten largest, the rest counted. Each bar is a meter, which the page's
// width fits without any style of its own.
std::string pareto_html(const std::vector<failing_item>& pareto)
{
    const std::size_t shown = std::min<std::size_t>(pareto.size(), 10);
    // The total covers the whole list, not just the bars shown, so the shares are of all failed
    // tests. The largest count starts at 1 to keep the meters' upper bound above zero.
    std::uint64_t all = 0, most = 1, cum = 0;
    for (const failing_item& p : pareto) {
        all += p.failed_tests;
        most = std::max(most, p.failed_tests);
    }
    std::string o = "<ol id=\"pareto\">\n";
    for (std::size_t i = 0; i < shown; ++i) {
        const failing_item& p = pareto[i];
        // Added before the row is written, so the share includes the row itself: counts of 50, 30
        // and 20 give 50.0 %, 80.0 % and 100.0 %.
        cum += p.failed_tests;
        // Escaped here once, then used both in the title attribute and as the visible text.
        std::string label = std::to_string(p.item) + " " + h(p.description) + " [" + h(p.unit) + "]";
        o += "<li title=\"item " + label + ": " + std::to_string(p.failed_tests) + " failed tests, " +
             pct_text(p.failed_tests, all) + " of all; " + pct_text(cum, all) + " with those above\"><span class=\"p-label\">" +
             label + "</span><meter min=\"0\" max=\"" + std::to_string(most) + "\" value=\"" +
             std::to_string(p.failed_tests) + "\">" + std::to_string(p.failed_tests) + "</meter><span class=\"p-count\">" +
             std::to_string(p.failed_tests) + " (" + pct_text(cum, all) + " cum.)</span></li>\n";
    }
    o += "</ol>\n";
    // The running sum stopped at the last bar shown, so what it lacks of the total is exactly the
    // failed tests of the items left out.
    if (pareto.size() > shown)
        o += "<p class=\"small\">" + std::to_string(pareto.size() - shown) + " more items: " + std::to_string(all - cum) +
             " failed tests.</p>\n";
    return o;
}

std::string file_name(const std::string& path)
{
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole name comes back:
    // "a/b.txt" and "b.txt" both give "b.txt".
    return path.substr(path.rfind('/') + 1);
}

// The tooltips of a station's chart points: the file's name and the
// record's import time, from the database.
chart_tooltips tooltips_of(const station_detail& d)
{
    // Finds a point's path and import time in two steps: its file index leads to the database's
    // file id, and that id with the line number is the key of the record. The detail is captured
    // by reference and both callbacks hold this lambda, so the tooltips must not outlive it.
    auto place = [&d](const item_chart::point_ref& r) -> const std::pair<std::string, double>* {
        // An index beyond the known files, like a record missing from the map below, gives null,
        // and both callbacks turn that into an empty text.
        if (r.file >= d.charts->places.file_ids.size())
            return nullptr;
        auto it = d.charts->places.records.find({d.charts->places.file_ids[r.file], r.line});
        return it == d.charts->places.records.end() ? nullptr : &it->second;
    };
    chart_tooltips t;
    t.file = [place](const item_chart::point_ref& r) {
        const auto* p = place(r);
        return p ? file_name(p->first) : std::string();
    };
    // The records of one import share its time: each time is written once.
    auto last = std::make_shared<std::pair<double, std::string>>(0, "");
    // The cache is held by pointer, so copies of this callback share it and must not run in two
    // threads at once. It starts at time 0, which cannot match a real record because times of 0 or
    // below return before the comparison.
    t.more = [place, last](const item_chart::point_ref& r) {
        const auto* p = place(r);
        if (!p || p->second <= 0)
            return std::string();
        if (p->second != last->first)
            *last = {p->second, clock_text(p->second, "%Y-%m-%d %H:%M:%S %Z")};
        return last->second;
    };
    return t;
}

// Alarms by age: new within 15 minutes, recent within 2 hours, else old.
const char* alarm_age(const rule_alarm& a, double now)
{
    double age = now - a.at;
    // An alarm without a time counts as old. The bounds are strict: 899 seconds is new, 900 is
    // recent, 7200 is old. The words double as class names and must agree with the key that
    // alarms_html writes.
    return a.at <= 0 ? "old" : age < 900 ? "new" : age < 7200 ? "recent" : "old";
}

std::string alarms_html(const std::vector<rule_alarm>& alarms, double as_of, double now, const page_options& o)
{
    // A time of 0 means the alarms have not been read yet, which must not look like a line without
    // alarms; an empty list that was read gets its own sentence further down.
    if (as_of <= 0)
        return "<p id=\"alarms\">The alarms are being read.</p>\n";
    std::string r = "<p id=\"alarms\">As of " + time_html(as_of) +
                    ". <span class=\"key new\">new: 15 min</span> <span class=\"key recent\">recent: 2 h</span> "
                    "<span class=\"key old\">older</span></p>\n";
    if (alarms.empty())
        return r + "<p>No open alarms.</p>\n";
    r += "<ul id=\"alarm-list\">\n";
    // The link leads to the station's page with the same window and mode, then by its fragment to
    // the item's section: an alarm of item 7 ends in "#item-7", the id station_page gives that
    // section.
    for (const rule_alarm& a : alarms)
        r += "<li class=\"alarm " + std::string(alarm_age(a, now)) + "\"><a href=\"" +
             h(link(station_href(a.station), o) + "#item-" + std::to_string(a.item)) + "\">" +
             time_html(a.at, "%Y-%m-%d %H:%M:%S %Z") + " <b>" + h(a.station) + "</b> item " + std::to_string(a.item) +
             " " + h(a.description) + ": " + h(rule_list(a.rules)) + ", " + num(a.value, "%.3f") + " " + h(a.unit) +
             ", d=" + std::to_string(a.dnum) + " (<span title=\"" + h(a.path) + "\">" + h(file_name(a.path)) + "</span> line " +
             std::to_string(a.line) + ")</a></li>\n";
    return r + "</ul>\n";
}

std::string total_html(const yield_count& y)
{
    return "<table id=\"total\"><tr><th>devices</th><th>retested</th><th>first-pass yield</th><th>final yield</th></tr>\n"
           "<tr><td class=\"n\">" + std::to_string(y.devices) + "</td><td class=\"n\">" + std::to_string(y.retested) +
           "</td><td class=\"n\">" + pct_text(y.first_ok, y.devices) + "</td><td class=\"n\">" +
           pct_text(y.final_ok, y.devices) + "</td></tr></table>\n";
}

} // namespace

std::string station_href(const std::string& name)
{
    // A browser resolves a path segment "." or ".." (also written %2E) away.
    bool dots = name == "." || name == "..";
    // Such a name goes into the query instead, where it is not taken for a step in the path; ".."
    // gives "/station/?name=..", and link then continues that query.
    std::string o = dots ? "/station/?name=" : "/station/";
    // The bytes are taken as unsigned because isalnum is undefined for negative values, and a byte
    // above 127 must print as two hex digits.
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            o += static_cast<char>(c);
        } else {
            char b[4];
            // Four characters hold the percent sign, two digits and the terminator. "A 1/2"
            // becomes "/station/A%201%2F2": the slash is encoded too, so the name stays one
            // segment of the path.
            std::snprintf(b, sizeof b, "%%%02X", c);
            o += b;
        }
    }
    return o;
}

std::string line_json(const line_figures& f, const db_status& st, const line_targets& t)
{
    // The total has to be complete before the list is written, since each entry's cumulative share
    // is taken of it. Unlike the HTML page, which stops at ten bars, the JSON carries the whole
    // list.
    std::uint64_t all = 0, cum = 0;
    for (const failing_item& p : f.pareto)
        all += p.failed_tests;
    return json_object()
        .add("now", iso(f.now))
        .add("window", window_json(f))
        .add("database", status_json(st))
        .add("line", yield_json(f.total))
        .add("targets", targets_json(t))
        .add("stations", json_array(f.stations, [&](const station_figures& s) { return station_figures_json(s, t, f.now); }))
        .add("pareto", json_array(f.pareto,
                             [&](const failing_item& p) {
                                 // The running sum lives outside the lambda, so the shares are
                                 // right only if json_array calls it once per item and in list
                                 // order.
                                 cum += p.failed_tests;
                                 return json_object()
                                     .add("item", std::to_string(p.item))
                                     .add("description", json_text(p.description))
                                     .add("unit", json_text(p.unit))
                                     .add("failed_tests", std::to_string(p.failed_tests))
                                     .add("cumulative_percent", json_share(cum, all))
                                     .str();
                             }))
        .add("pareto_as_of", iso(f.pareto_as_of))
        .add("alarms", json_array(f.alarms, alarm_json))
        .add("alarms_as_of", iso(f.alarms_as_of))
        .str();
}

// The window, the time and the database's state come from the line's figures, while the tile is
// judged at the station detail's own time. The detail's charts are used without a test, so they
// must not be null.
std::string station_json(const station_detail& d, const line_figures& line, const db_status& st, const line_targets& t)
{
    const lot_summary& lot = d.charts->lot;
    chart_tooltips tips = tooltips_of(d);
    std::vector<std::string> items;
    for (std::size_t i = 0; i < lot.total.items.size(); ++i) {
        const item_summary& it = lot.total.items[i];
        // Items and their control results are parallel lists: one index serves both, and
        // html_control_charts takes the same index below.
        const item_control& ctl = lot.control[i];
        capability cap = item_capability(it);
        // Without a value there is no smallest or largest one, so min and max are null then. The
        // mean has its own test, as it is taken over the kept values, which are counted apart.
        bool any = it.stats.n > 0;
        json_object o;
        o.add("item", std::to_string(it.key.number))
            .add("description", json_text(it.key.desc))
            .add("unit", json_text(it.key.unit))
            .add("low", json_num(it.key.los))
            .add("high", json_num(it.key.his))
            .add("values", std::to_string(it.values))
            .add("outside", std::to_string(it.outside))
            .add("mean", it.kept.n ? json_num(it.kept.mean()) : "null")
            .add("stdev", json_num(it.kept.stdev()))
            .add("s_within", json_num(it.within))
            .add("min", any ? json_num(it.stats.min) : "null")
            .add("max", any ? json_num(it.stats.max) : "null")
            .add("cp", json_num(cap.cp))
            .add("cpk", json_num(cap.cpk))
            .add("pp", json_num(cap.pp))
            .add("ppk", json_num(cap.ppk));
        if (ctl.limits)
            o.add("control", json_object()
                                 .add("centre", json_num(ctl.limits->centre))
                                 .add("lcl", json_num(ctl.limits->lcl))
                                 .add("ucl", json_num(ctl.limits->ucl))
                                 .add("mr_centre", json_num(ctl.limits->mr_centre))
                                 .add("mr_ucl", json_num(ctl.limits->mr_ucl))
                                 .str());
        else
            o.add("control", "null");
        // The charts travel as finished markup inside a JSON string, made by the same call as on
        // the station's page, so both show the same drawing and tooltips.
        o.add("points_flagged", std::to_string(ctl.flagged)).add("charts", json_text(html_control_charts(lot, i, tips)));
        items.push_back(o.str());
    }
    // The items were turned into JSON text one by one above, so the list takes them as they are;
    // passing them through json_text would make strings of them.
    return json_object()
        .add("now", iso(line.now))
        .add("window", window_json(line))
        .add("database", status_json(st))
        .add("station", station_figures_json(d.figures, t, d.now))
        .add("charts_since", iso(d.charts_since))
        .add("records_summarised", std::to_string(lot.total.records))
        .add("items", json_array(items, [](const std::string& s) { return s; }))
        .add("latest", json_array(d.latest, record_json))
        .add("alarms", json_array(d.alarms, alarm_json))
        .add("alarms_as_of", iso(d.alarms_as_of))
        .str();
}

std::string line_page(const line_figures* f, const db_status& st, const page_options& o)
{
    std::string r = page_head("M2 line", "line", o);
    // The header comes before the test for figures, so a page without them still tells the
    // database's state and offers the windows. The status then gets the stale time in place of the
    // figures' own.
    r += "<header><h1>M2 line</h1>\n" + status_html(st, f ? f->now : st.stale_since) + window_links("/", o) +
         "</header>\n<main id=\"content\">\n";
    if (!f)
        return r + "<p>No figures yet.</p></main></body></html>\n";
    // The line's trend: the stations' hours pooled.
    std::map<double, yield_count> pooled;
    // Counts are pooled, not percentages, so a station weighs by its devices: 90 of 100 and 10 of
    // 10 make 100 of 110, or 90.9 %, where the mean of the two yields would be 95 %.
    for (const station_figures& s : f->stations)
        for (const hour_yield& y : s.hours)
            pooled[y.hour].add(y.count);
    // The map hands the hours over in ascending order, which the trend needs because it joins its
    // points in the order given.
    std::vector<hour_yield> line_hours;
    for (const auto& [hour, count] : pooled)
        line_hours.push_back({hour, count});
    r += "<section id=\"line\"><h2>The line, " + h(f->label) + "</h2>\n" + total_html(f->total) +
         trend_svg(line_hours, f->since, f->until, o.settings.targets, 600, 150, "first-pass yield per hour of the line") +
         "</section>\n";
    r += "<section><h2>Stations</h2>\n<div id=\"tiles\">\n";
    for (const station_figures& s : f->stations)
        r += tile_html(s, f->now, f->since, f->until, o, true);
    r += "</div></section>\n<section id=\"failing\"><h2>Failing items in the window (Pareto)</h2>\n";
    // Not read yet and read but empty are told apart by the time of reading, so that a page served
    // early does not claim that nothing failed.
    if (f->pareto_as_of <= 0)
        r += "<p>The failing items are being read.</p>\n";
    else if (f->pareto.empty())
        r += "<p>No record written NG in the window has an item outside its limits.</p>\n";
    else
        r += pareto_html(f->pareto);
    r += "</section>\n<section id=\"open-alarms\"><h2>Open alarms</h2>\n" +
         alarms_html(f->alarms, f->alarms_as_of, f->now, o) + "</section>\n";
    return r + "</main></body></html>\n";
}

std::string station_page(const station_detail* d, const std::string& name, const db_status& st, const page_options& o)
{
    // The name comes as its own argument because there may be no detail to take it from. It is
    // passed raw here, as page_head escapes the title.
    std::string r = page_head("M2 line: " + name, "station", o);
    r += "<header><h1>Station " + h(name) + "</h1>\n<p><a href=\"" + h(link("/", o)) + "\">The line</a></p>\n" +
         status_html(st, d ? d->now : st.stale_since) + window_links(station_href(name), o) +
         "</header>\n<main id=\"content\">\n";
    if (!d)
        return r + "<p>No figures yet.</p></main></body></html>\n";
    double since = d->since, until = d->until;
    r += "<div id=\"tiles\" class=\"one\">" + tile_html(d->figures, d->now, since, until, o, false) + "</div>\n";
    const lot_summary& lot = d->charts->lot;
    r += "<h2>Items</h2>\n<p class=\"small\">Over its " + std::to_string(lot.total.records) +
         " latest records. Cp and Cpk against s within, Pp and Ppk against the overall standard deviation.</p>\n"
         "<div class=\"wide\"><table id=\"items\"><tr><th>#</th><th>item</th><th>unit</th><th>low</th><th>high</th>"
         "<th>values</th><th>outside</th><th>mean</th><th>stdev</th><th>s within</th><th>Cp</th><th>Cpk</th><th>Pp</th>"
         "<th>Ppk</th><th>points breaking a rule</th></tr>\n";
    // Figures that cannot be worked out are empty optionals and show as "-", the same mark num
    // gives for a value that is not finite.
    auto opt = [](const std::optional<double>& v, const char* f) { return v ? num(*v, f) : "-"; };
    for (std::size_t i = 0; i < lot.total.items.size(); ++i) {
        const item_summary& it = lot.total.items[i];
        capability cap = item_capability(it);
        r += "<tr><td class=\"n\">" + std::to_string(it.key.number) + "</td><td>" + h(it.key.desc) + "</td><td>" +
             h(it.key.unit) + "</td><td class=\"n\">" + num(it.key.los, "%.3f") + "</td><td class=\"n\">" +
             num(it.key.his, "%.3f") + "</td><td class=\"n\">" + std::to_string(it.values) + "</td><td class=\"n\">" +
             std::to_string(it.outside) + "</td><td class=\"n\">" + (it.kept.n ? num(it.kept.mean(), "%.3f") : "-") +
             "</td><td class=\"n\">" + opt(it.kept.stdev(), "%.4f") + "</td><td class=\"n\">" +
             opt(it.within, "%.4f") + "</td><td class=\"n\">" + opt(cap.cp, "%.2f") + "</td><td class=\"n\">" +
             opt(cap.cpk, "%.2f") + "</td><td class=\"n\">" + opt(cap.pp, "%.2f") + "</td><td class=\"n\">" +
             opt(cap.ppk, "%.2f") + "</td><td class=\"n\">" + std::to_string(lot.control[i].flagged) + "</td></tr>\n";
    }
    chart_tooltips tips = tooltips_of(*d);
    r += "</table></div>\n<h2>Control charts</h2>\n<p class=\"small\">Over the records since " +
         time_html(d->charts_since) + ".</p>\n<div id=\"charts\">";
    for (std::size_t i = 0; i < lot.total.items.size(); ++i) {
        const item_key& key = lot.total.items[i].key;
        // An alarm links here; its point is listed beside the chart.
        std::string marks;
        for (const rule_alarm& a : d->alarms)
            if (a.item == key.number)
                marks += "<li class=\"alarm " + std::string(alarm_age(a, d->now)) + "\">" +
                         time_html(a.at, "%Y-%m-%d %H:%M:%S %Z") + ": " + h(rule_list(a.rules)) + ", " +
                         num(a.value, "%.3f") + " " + h(a.unit) + ", d=" + std::to_string(a.dnum) + " (" + h(a.path) +
                         " line " + std::to_string(a.line) + ")</li>";
        // This id is the target of the alarm links, so it and the fragment in alarms_html have to
        // change together.
        r += "<section id=\"item-" + std::to_string(key.number) + "\"><h3>Item " + std::to_string(key.number) + ": " +
             h(key.desc) + "</h3>" + (marks.empty() ? "" : "<ul class=\"marks\">" + marks + "</ul>") +
             html_control_charts(lot, i, tips) + "</section>\n";
    }
    r += "</div>\n<h2>Open alarms</h2>\n" + alarms_html(d->alarms, d->alarms_as_of, d->now, o);
    r += "<h2>Latest records</h2>\n<div class=\"wide\"><table id=\"latest\"><tr><th>time</th><th>device</th>"
         "<th>verdict</th><th>recomputed</th><th>file</th><th>line</th></tr>\n";
    for (const latest_record& x : d->latest)
        r += "<tr><td>" + time_html(x.at) + "</td><td>d=" + std::to_string(x.dnum) + "</td><td>" + h(x.verdict) +
             "</td><td>" + h(x.recomputed) + "</td><td>" + h(x.path) + "</td><td class=\"n\">" + std::to_string(x.line) +
             "</td></tr>\n";
    return r + "</table></div>\n</main></body></html>\n";
}

namespace {

// A label value in the exposition format: UTF-8, with \, " and line ends escaped.
std::string label(std::string_view s)
{
    std::string o;
    for (char c : utf8_clean(s)) {
        if (c == '\\' || c == '"')
            o += '\\';
        // A raw line end would cut the sample in two, so it is replaced by a backslash and an "n"
        // and the character itself is skipped. A backslash or quote instead gets a backslash
        // before it and is then copied below.
        if (c == '\n') {
            o += "\\n";
            continue;
        }
        o += c;
    }
    return o;
}

} // namespace

std::string metrics_text(const line_figures* f, const db_status& st, const server_counts& c)
{
    std::string o;
    // Writes the two header lines of a metric, which have to come once and before its samples. The
    // help text is not escaped, so it must hold no backslash or line end.
    auto family = [&](const char* name, const char* type, const char* help) {
        o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    // Without figures the whole metric is left out, headers included. A station whose value comes
    // back empty gets no sample, so that an unknown figure is not reported as 0.
    auto per_station = [&](const char* name, const char* type, const char* help, auto value) {
        if (!f)
            return;
        family(name, type, help);
        for (const station_figures& s : f->stations) {
            std::string v = value(s);
            if (!v.empty())
                o += std::string(name) + "{station=\"" + label(s.name) + "\"} " + v + "\n";
        }
    };
    // Written even when there are no figures, so that a scrape during an outage still gets an
    // answer with the value 0.
    family("m2_line_database_up", "gauge", "1 while the line database answers, else 0.");
    o += std::string("m2_line_database_up ") + (st.up ? "1" : "0") + "\n";
    per_station("m2_line_records_imported_total", "counter", "Records imported from the station.",
                [](const station_figures& s) { return std::to_string(s.records); });
    per_station("m2_line_devices_tested_total", "counter", "Devices the station has tested.",
                [](const station_figures& s) { return std::to_string(s.devices_ever); });
    // The lambda reads f without a test of its own: per_station returns before calling it when f
    // is null. A station without a record gives an empty text and so no sample.
    per_station("m2_line_seconds_since_last_record", "gauge", "Seconds since the station's newest record was imported.",
                [&](const station_figures& s) { return s.last_at > 0 ? num(f->now - s.last_at, "%.3f") : std::string(); });
    // A ratio, not a percentage: 19 of 20 gives 0.95. An hour without devices gives no sample, as
    // a 0 would read as each device having failed.
    per_station("m2_line_first_pass_yield_last_hour_ratio", "gauge",
                "First-pass yield of the devices tested in the last hour, 0 to 1.", [](const station_figures& s) {
                    return s.last_hour.devices ? num(static_cast<double>(s.last_hour.first_ok) /
                                                         static_cast<double>(s.last_hour.devices), "%.10g")
                                               : std::string();
                });
    if (f) {
        // One series per state, 1 for the station's own: a station never seen is there too.
        family("m2_line_station_state", "gauge", "1 for the station's state (testing, idle, never seen), else 0.");
        // Each station gets three samples, of which one is 1: an idle one gives testing 0, idle 1,
        // never seen 0. A change of state then moves the 1 between series that already exist.
        for (const station_figures& s : f->stations)
            for (station_state x : {station_state::testing, station_state::idle, station_state::never_seen})
                o += "m2_line_station_state{station=\"" + label(s.name) + "\",state=\"" + state_name(x) + "\"} " +
                     (s.state == x ? "1" : "0") + "\n";
    }
    per_station("m2_line_open_alarms", "gauge", "Rule alarms among the latest points of the station's items.",
                [](const station_figures& s) { return std::to_string(s.open_alarms); });
    // The server's own counts do not depend on the database and are written in either state.
    family("m2_serve_requests_total", "counter", "HTTP requests answered.");
    o += "m2_serve_requests_total " + std::to_string(c.requests) + "\n";
    family("m2_serve_errors_total", "counter", "HTTP requests answered with a status of 400 or above.");
    o += "m2_serve_errors_total " + std::to_string(c.errors) + "\n";
    family("m2_serve_event_streams", "gauge", "Event streams open.");
    o += "m2_serve_event_streams " + std::to_string(c.event_streams) + "\n";
    return o;
}
