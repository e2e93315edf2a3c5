// JSON, HTML and Prometheus text of the line's figures. The HTML follows the
// structure that the page's script builds from the JSON, so that a page
// without script shows what a live one shows at the time it was served.
#include "report/serve/line_render.h"

#include "report/output/export.h"
#include "report/output/html_report.h"
#include "report/read/utf8.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// A figure for the page; "-" when there is none.
std::string num(double v, const char* f)
{
    if (!std::isfinite(v))
        return "-";
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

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
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    char b[40];
    std::strftime(b, sizeof b, f, &tm);
    return b;
}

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

const char* state_name(station_state s)
{
    return s == station_state::testing ? "testing" : s == station_state::idle ? "idle" : "never seen";
}

std::string rules_json(unsigned rules)
{
    std::string s = "[";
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

std::string station_figures_json(const station_figures& s)
{
    return json_object()
        .add("name", json_text(s.name))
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
        .add("name", json_text(f.window->name))
        .add("label", json_text(f.window->label))
        .add("since", iso(f.since))
        .str();
}

// ---- HTML ----

std::string h(std::string_view s)
{
    return html_escape(s);
}

std::string pct_text(std::uint64_t part, std::uint64_t whole)
{
    return whole ? num(100.0 * static_cast<double>(part) / static_cast<double>(whole), "%.1f") + " %" : "-";
}

} // namespace

const char* const content_security_policy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

std::string page_head(const std::string& title, const char* kind, const std::string& api)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + h(title) +
           "</title><link rel=\"stylesheet\" href=\"/line.css\"><script src=\"/line.js\" defer></script></head>"
           "<body data-page=\"" + kind + "\" data-api=\"" + h(api) + "\">\n";
}

std::string window_links(const line_window& w, const std::string& base)
{
    std::string s = "<nav id=\"windows\">Window:";
    for (const line_window& x : line_windows)
        s += &x == &w ? std::string(" <b>") + x.label + "</b>"
                      : " <a href=\"" + h(base) + "?window=" + x.name + "\">" + x.label + "</a>";
    return s + "</nav>\n";
}

std::string status_html(const db_status& st, double now)
{
    if (st.up)
        return "<p id=\"status\" class=\"ok\">Figures as of " + clock_text(now, "%Y-%m-%d %H:%M:%S") +
               " (reload for newer ones, or let the script keep them live).</p>\n";
    return "<p id=\"status\" class=\"down\">The database cannot be read since " +
           clock_text(st.down_since, "%Y-%m-%d %H:%M:%S") + " (" + h(st.error) + "): the figures " +
           (st.stale_since > 0 ? "are stale since " + clock_text(st.stale_since, "%Y-%m-%d %H:%M:%S") : "are not known") +
           ".</p>\n";
}

// Yield per hour as small bars: the height the first-pass yield, the hours of the window.
std::string hours_svg(const station_figures& s, const line_figures& f)
{
    const int slots = static_cast<int>(std::ceil((f.now - f.since) / 3600));
    const double w = 8, hgt = 24;
    std::string o = "<svg class=\"hours\" width=\"" + num(slots * w, "%.0f") + "\" height=\"" + num(hgt, "%.0f") +
                    "\" role=\"img\"><title>first-pass yield per hour</title>";
    for (const hour_yield& y : s.hours) {
        if (!y.count.devices)
            continue;
        double share = static_cast<double>(y.count.first_ok) / static_cast<double>(y.count.devices);
        double x = std::floor((y.hour - f.since) / 3600) * w;
        o += "<rect x=\"" + num(x, "%.0f") + "\" y=\"" + num(hgt * (1 - share), "%.1f") + "\" width=\"" +
             num(w - 1, "%.0f") + "\" height=\"" + num(hgt * share, "%.1f") + "\"><title>" + clock_text(y.hour) + ": " +
             pct_text(y.count.first_ok, y.count.devices) + " of " + std::to_string(y.count.devices) +
             "</title></rect>";
    }
    return o + "</svg>";
}

std::string state_text(const station_figures& s)
{
    if (s.state == station_state::testing)
        return "testing";
    if (s.state == station_state::idle)
        return "idle since " + clock_text(s.last_at);
    return "never seen";
}

std::string station_row(const station_figures& s, const line_figures& f, bool link)
{
    std::string name = link ? "<a href=\"" + h(station_href(s.name)) + "\">" + h(s.name) + "</a>" : h(s.name);
    std::string last = s.last ? "d=" + std::to_string(s.last->dnum) + " " + h(s.last->verdict) : "-";
    return "<tr><td>" + name + "</td><td class=\"state " + (s.state == station_state::testing ? "testing" : "idle") +
           "\">" + state_text(s) + "</td><td>" + last + "</td><td class=\"n\">" + std::to_string(s.window.devices) +
           "</td><td class=\"n\">" + pct_text(s.window.first_ok, s.window.devices) + "</td><td class=\"n\">" +
           pct_text(s.window.final_ok, s.window.devices) + "</td><td class=\"n\">" + std::to_string(s.open_alarms) +
           "</td><td>" + hours_svg(s, f) + "</td></tr>\n";
}

const char* station_head = "<tr><th>station</th><th>state</th><th>last device</th><th>devices</th>"
                           "<th>first-pass yield</th><th>final yield</th><th>open alarms</th>"
                           "<th>first-pass yield per hour</th></tr>\n";

std::string alarms_html(const std::vector<rule_alarm>& alarms, double as_of)
{
    if (as_of <= 0)
        return "<p id=\"alarms\">The alarms are being read.</p>\n";
    std::string o = "<p id=\"alarms\">As of " + clock_text(as_of, "%H:%M:%S") + ".</p>\n";
    if (alarms.empty())
        return o + "<p>No open alarms.</p>\n";
    o += "<table><tr><th>time</th><th>station</th><th>item</th><th>rule</th><th>value</th>"
                    "<th>device</th></tr>\n";
    for (const rule_alarm& a : alarms)
        o += "<tr><td>" + (a.at > 0 ? clock_text(a.at, "%Y-%m-%d %H:%M:%S") : "-") + "</td><td>" + h(a.station) +
             "</td><td>" + std::to_string(a.item) + " " + h(a.description) + "</td><td>" + h(rule_list(a.rules)) +
             "</td><td class=\"n\">" + num(a.value, "%.3f") + " " + h(a.unit) + "</td><td>d=" +
             std::to_string(a.dnum) + "</td></tr>\n";
    return o + "</table>\n";
}

} // namespace

std::string station_href(const std::string& name)
{
    // A browser resolves a path segment "." or ".." (also written %2E) away.
    bool dots = name == "." || name == "..";
    std::string o = dots ? "/station/?name=" : "/station/";
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            o += static_cast<char>(c);
        } else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            o += b;
        }
    }
    return o;
}

std::string line_json(const line_figures& f, const db_status& st)
{
    std::uint64_t all = 0, cum = 0;
    for (const failing_item& p : f.pareto)
        all += p.failed_tests;
    return json_object()
        .add("now", iso(f.now))
        .add("window", window_json(f))
        .add("database", status_json(st))
        .add("line", yield_json(f.total))
        .add("stations", json_array(f.stations, station_figures_json))
        .add("pareto", json_array(f.pareto,
                             [&](const failing_item& p) {
                                 cum += p.failed_tests;
                                 return json_object()
                                     .add("item", std::to_string(p.item))
                                     .add("description", json_text(p.description))
                                     .add("unit", json_text(p.unit))
                                     .add("failed_tests", std::to_string(p.failed_tests))
                                     .add("cumulative_percent", json_share(cum, all))
                                     .str();
                             }))
        .add("alarms", json_array(f.alarms, alarm_json))
        .add("alarms_as_of", iso(f.alarms_as_of))
        .str();
}

std::string station_json(const station_detail& d, const line_figures& line, const db_status& st)
{
    const lot_summary& lot = d.summary;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < lot.total.items.size(); ++i) {
        const item_summary& it = lot.total.items[i];
        const item_control& ctl = lot.control[i];
        capability cap = item_capability(it);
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
        o.add("points_flagged", std::to_string(ctl.flagged)).add("charts", json_text(html_control_charts(lot, i)));
        items.push_back(o.str());
    }
    return json_object()
        .add("now", iso(line.now))
        .add("window", window_json(line))
        .add("database", status_json(st))
        .add("station", station_figures_json(d.figures))
        .add("charts_since", iso(d.charts_since))
        .add("records_summarised", std::to_string(lot.total.records))
        .add("items", json_array(items, [](const std::string& s) { return s; }))
        .add("latest", json_array(d.latest, record_json))
        .add("alarms", json_array(d.alarms, alarm_json))
        .add("alarms_as_of", iso(d.alarms_as_of))
        .str();
}

std::string line_page(const line_figures* f, const db_status& st, const line_window& w)
{
    std::string o = page_head("M2 line", "line", std::string("/api/line?window=") + w.name);
    o += "<h1>M2 line</h1>\n" + window_links(w, "/") + status_html(st, f ? f->now : st.stale_since);
    o += "<main id=\"content\">\n";
    if (!f)
        return o + "<p>No figures yet.</p></main></body></html>\n";
    o += "<h2>The line, " + std::string(w.label) + "</h2>\n<table id=\"total\"><tr><th>devices</th><th>retested</th>"
         "<th>first-pass yield</th><th>final yield</th></tr><tr><td class=\"n\">" + std::to_string(f->total.devices) +
         "</td><td class=\"n\">" + std::to_string(f->total.retested) + "</td><td class=\"n\">" +
         pct_text(f->total.first_ok, f->total.devices) + "</td><td class=\"n\">" +
         pct_text(f->total.final_ok, f->total.devices) + "</td></tr></table>\n";
    o += "<h2>Stations</h2>\n<table id=\"stations\">" + std::string(station_head);
    for (const station_figures& s : f->stations)
        o += station_row(s, *f, true);
    o += "</table>\n<h2>Failing items (Pareto, failed tests)</h2>\n";
    if (f->pareto.empty()) {
        o += "<p>No record written NG has an item outside its limits.</p>\n";
    } else {
        std::uint64_t all = 0, cum = 0;
        for (const failing_item& p : f->pareto)
            all += p.failed_tests;
        o += "<table id=\"pareto\"><tr><th>item</th><th>failed tests</th><th>cumulative</th></tr>\n";
        for (const failing_item& p : f->pareto) {
            cum += p.failed_tests;
            o += "<tr><td>" + std::to_string(p.item) + " " + h(p.description) + " [" + h(p.unit) + "]</td><td class=\"n\">" +
                 std::to_string(p.failed_tests) + "</td><td class=\"n\">" + pct_text(cum, all) + "</td></tr>\n";
        }
        o += "</table>\n";
    }
    o += "<h2>Latest alarms</h2>\n" + alarms_html(f->alarms, f->alarms_as_of);
    return o + "</main></body></html>\n";
}

std::string station_page(const station_detail* d, const std::string& name, const db_status& st, const line_window& w)
{
    std::string o = page_head("M2 line: " + name, "station", "/api" + station_href(name) + "?window=" + w.name);
    o += "<h1>Station " + h(name) + "</h1>\n<p><a href=\"/?window=" + w.name + "\">The line</a></p>\n" +
         window_links(w, station_href(name)) + status_html(st, d ? d->now : st.stale_since);
    o += "<main id=\"content\">\n";
    if (!d)
        return o + "<p>No figures yet.</p></main></body></html>\n";
    line_figures one;
    one.now = d->now;
    one.since = d->figures.hours.empty() ? one.now : d->figures.hours.front().hour;
    o += "<table id=\"stations\">" + std::string(station_head) + station_row(d->figures, one, false) + "</table>\n";
    const lot_summary& lot = d->summary;
    o += "<h2>Items</h2>\n<p class=\"small\">Over its " + std::to_string(lot.total.records) +
         " latest records. Cp and Cpk against s within, Pp and Ppk against the overall standard deviation.</p>\n"
         "<table id=\"items\"><tr><th>#</th><th>item</th><th>unit</th><th>low</th><th>high</th><th>values</th>"
         "<th>outside</th><th>mean</th><th>stdev</th><th>s within</th><th>Cp</th><th>Cpk</th><th>Pp</th><th>Ppk</th>"
         "<th>points breaking a rule</th></tr>\n";
    auto opt = [](const std::optional<double>& v, const char* f) { return v ? num(*v, f) : "-"; };
    for (std::size_t i = 0; i < lot.total.items.size(); ++i) {
        const item_summary& it = lot.total.items[i];
        capability cap = item_capability(it);
        o += "<tr><td class=\"n\">" + std::to_string(it.key.number) + "</td><td>" + h(it.key.desc) + "</td><td>" +
             h(it.key.unit) + "</td><td class=\"n\">" + num(it.key.los, "%.3f") + "</td><td class=\"n\">" +
             num(it.key.his, "%.3f") + "</td><td class=\"n\">" + std::to_string(it.values) + "</td><td class=\"n\">" +
             std::to_string(it.outside) + "</td><td class=\"n\">" + (it.kept.n ? num(it.kept.mean(), "%.3f") : "-") +
             "</td><td class=\"n\">" + opt(it.kept.stdev(), "%.4f") + "</td><td class=\"n\">" +
             opt(it.within, "%.4f") + "</td><td class=\"n\">" + opt(cap.cp, "%.2f") + "</td><td class=\"n\">" +
             opt(cap.cpk, "%.2f") + "</td><td class=\"n\">" + opt(cap.pp, "%.2f") + "</td><td class=\"n\">" +
             opt(cap.ppk, "%.2f") + "</td><td class=\"n\">" + std::to_string(lot.control[i].flagged) + "</td></tr>\n";
    }
    o += "</table>\n<h2>Control charts</h2>\n<div id=\"charts\">";
    for (std::size_t i = 0; i < lot.total.items.size(); ++i)
        o += "<section><h3>Item " + std::to_string(lot.total.items[i].key.number) + ": " +
             h(lot.total.items[i].key.desc) + "</h3>" + html_control_charts(lot, i) + "</section>\n";
    o += "</div>\n<h2>Open alarms</h2>\n" + alarms_html(d->alarms, d->alarms_as_of);
    o += "<h2>Latest records</h2>\n<table id=\"latest\"><tr><th>time</th><th>device</th><th>verdict</th>"
         "<th>recomputed</th><th>file</th><th>line</th></tr>\n";
    for (const latest_record& r : d->latest)
        o += "<tr><td>" + (r.at > 0 ? clock_text(r.at, "%Y-%m-%d %H:%M:%S") : "-") + "</td><td>d=" +
             std::to_string(r.dnum) + "</td><td>" + h(r.verdict) + "</td><td>" + h(r.recomputed) + "</td><td>" +
             h(r.path) + "</td><td class=\"n\">" + std::to_string(r.line) + "</td></tr>\n";
    return o + "</table>\n</main></body></html>\n";
}

namespace {

// A label value in the exposition format: UTF-8, with \, " and line ends escaped.
std::string label(std::string_view s)
{
    std::string o;
    for (char c : utf8_clean(s)) {
        if (c == '\\' || c == '"')
            o += '\\';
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
    auto family = [&](const char* name, const char* type, const char* help) {
        o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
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
    family("m2_line_database_up", "gauge", "1 while the line database answers, else 0.");
    o += std::string("m2_line_database_up ") + (st.up ? "1" : "0") + "\n";
    per_station("m2_line_records_imported_total", "counter", "Records imported from the station.",
                [](const station_figures& s) { return std::to_string(s.records); });
    per_station("m2_line_devices_tested_total", "counter", "Devices the station has tested.",
                [](const station_figures& s) { return std::to_string(s.devices_ever); });
    per_station("m2_line_seconds_since_last_record", "gauge", "Seconds since the station's newest record was imported.",
                [&](const station_figures& s) { return s.last_at > 0 ? num(f->now - s.last_at, "%.3f") : std::string(); });
    per_station("m2_line_first_pass_yield_last_hour_ratio", "gauge",
                "First-pass yield of the devices tested in the last hour, 0 to 1.", [](const station_figures& s) {
                    return s.last_hour.devices ? num(static_cast<double>(s.last_hour.first_ok) /
                                                         static_cast<double>(s.last_hour.devices), "%.10g")
                                               : std::string();
                });
    if (f) {
        // One series per state, 1 for the station's own: a station never seen is there too.
        family("m2_line_station_state", "gauge", "1 for the station's state (testing, idle, never seen), else 0.");
        for (const station_figures& s : f->stations)
            for (station_state x : {station_state::testing, station_state::idle, station_state::never_seen})
                o += "m2_line_station_state{station=\"" + label(s.name) + "\",state=\"" + state_name(x) + "\"} " +
                     (s.state == x ? "1" : "0") + "\n";
    }
    per_station("m2_line_open_alarms", "gauge", "Rule alarms among the latest points of the station's items.",
                [](const station_figures& s) { return std::to_string(s.open_alarms); });
    family("m2_serve_requests_total", "counter", "HTTP requests answered.");
    o += "m2_serve_requests_total " + std::to_string(c.requests) + "\n";
    family("m2_serve_errors_total", "counter", "HTTP requests answered with a status of 400 or above.");
    o += "m2_serve_errors_total " + std::to_string(c.errors) + "\n";
    family("m2_serve_event_streams", "gauge", "Event streams open.");
    o += "m2_serve_event_streams " + std::to_string(c.event_streams) + "\n";
    return o;
}
