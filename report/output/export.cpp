// CSV quoting (RFC 4180) and a small JSON writer. Values go out as the file
// printed them in records.csv; limits, min and max, which are single-precision
// numbers, in the fewest digits that read back as the same number; derived
// figures with ten significant digits; nothing where a figure is undefined
// (an empty CSV field, JSON null).
#include "report/output/export.h"

#include "report/read/utf8.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Turns a finished lot summary into one JSON document, and the records and item statistics into
// two CSV files. The number helpers return an empty string for a value that is not finite; CSV
// keeps that as an empty field, while the JSON wrappers turn it into null. JSON is assembled as
// nested strings, each value handed to add being JSON text already, so free text has to pass
// through json_text first. csv_export works in a fixed order: open, record for each record, then
// finish, which closes records.csv before it writes items.csv.
std::string json_text(std::string_view s)
{
    std::string o = "\"";
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                o += '\\';
                o += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                o += b;
            } else {
                o += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Valid UTF-8 passes; a byte that starts no well-formed sequence becomes U+FFFD.
        if (std::size_t n = utf8_length(s, i)) {
            o.append(s.substr(i, n));
            i += n;
        } else {
            // Only one byte is stepped over, so a well-formed character right after a stray byte
            // is still found.
            o += utf8_replacement;
            ++i;
        }
    }
    return o + "\"";
}

namespace {

// Both the heading in open and the cells in record loop up to this number, which keeps the columns
// aligned. A record with more values is counted in wider_ and makes finish fail.
constexpr std::size_t csv_values = 6; // the station's six items

// A text field: UTF-8 with U+FFFD for a stray byte, quoted where needed,
// and one that a spreadsheet would take for a formula (starting with =, +,
// -, @, a tab or a CR) led by an apostrophe, which shows as text.
std::string csv_text(std::string_view raw)
{
    // The apostrophe goes in before the quoting, so it ends up inside the quotes: =a,b becomes
    // "'=a,b".
    std::string s = utf8_clean(raw);
    if (!s.empty() && std::string_view("=+-@\t\r").find(s[0]) != std::string_view::npos)
        s.insert(0, 1, '\'');
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string o = "\"";
    // A quote inside a quoted field is doubled: 5" becomes "5""".
    for (char c : s)
        o += c == '"' ? std::string("\"\"") : std::string(1, c);
    return o + "\"";
}

// Ten significant digits, so a third prints as 0.3333333333. The empty result for NaN or infinity
// is what json_num tests for.
std::string number(double v)
{
    if (!std::isfinite(v))
        return "";
    char b[64];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

std::string single(float v)
{
    if (!std::isfinite(v))
        return "";
    char b[64];
    // Nine significant digits are enough to tell any two floats apart, so the last round always
    // matches. 0.1f stops at six digits with "0.1"; 16777216 reads back as another number at six
    // and seven digits and stops at eight.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(b, sizeof b, "%.*g", digits, static_cast<double>(v));
        if (std::strtof(b, nullptr) == v)
            break;
    }
    return b;
}

std::string number(const std::optional<double>& v)
{
    return v ? number(*v) : "";
}

// A limit: a number, "inf" or "-inf" where the header has an infinite one,
// empty where it is no number.
std::string limit(float v)
{
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    // NaN gets here too, and single makes it the empty field.
    return single(v);
}


// ---- JSON ----

} // namespace

// JSON has no token for NaN or infinity, so the empty string from number becomes null.
std::string json_num(double v)
{
    std::string s = number(v);
    return s.empty() ? "null" : s;
}

std::string json_num(const std::optional<double>& v)
{
    return v ? json_num(*v) : "null";
}

// A share of nothing is null, not 0: with whole at 0 there is no division. 1 of 3 gives
// 33.33333333.
std::string json_share(std::uint64_t part, std::uint64_t whole)
{
    return whole ? json_num(100.0 * static_cast<double>(part) / static_cast<double>(whole)) : "null";
}

namespace {

std::string json_single(float v)
{
    std::string s = single(v);
    return s.empty() ? "null" : s;
}

// An infinite limit is the string "inf" or "-inf", told from null (none).
std::string json_limit(float v)
{
    return std::isinf(v) ? json_text(limit(v)) : json_single(v);
}

// Counts skip json_num, whose ten digits would round a longer integer.
std::string json_count(std::uint64_t v)
{
    return std::to_string(v);
}

// Returns the object still open, so that callers append their own keys to it. Items, pareto
// entries and control entries all begin with these fields, which lets a reader match them up by
// the same key.
json_object item_fields(const item_key& k)
{
    json_object o;
    o.add("number", std::to_string(k.number))
        .add("description", json_text(k.desc))
        .add("unit", json_text(k.unit))
        .add("low", json_limit(k.los))
        .add("high", json_limit(k.his));
    return o;
}

std::string json_item(const item_summary& it)
{
    // Two sets of figures go out for each item: the main ones come from kept and within, those
    // under all_values from stats.
    capability c = item_capability(it), all = all_values_capability(it);
    // Guards the figures taken from stats, which mean nothing without a finite value. The main
    // mean has its own guard on kept.n, as the two counts are separate.
    bool any = it.stats.n > 0;
    std::string all_values = json_object()
                                 .add("mean", any ? json_num(it.stats.mean()) : "null")
                                 .add("stdev", json_num(it.stats.stdev()))
                                 .add("s_within", json_num(it.stats.within()))
                                 .add("cp", json_num(all.cp))
                                 .add("cpk", json_num(all.cpk))
                                 .add("pp", json_num(all.pp))
                                 .add("ppk", json_num(all.ppk))
                                 .str();
    // min and max come from stats, not from kept, so they can lie beyond the values behind the
    // main mean. devices_failed and failed_devices are different counts; the second goes out as
    // devices_failed_at_last_test.
    return item_fields(it.key)
        .add("values", json_count(it.values))
        .add("finite_values", json_count(it.stats.n))
        .add("outside", json_count(it.outside))
        .add("mean", it.kept.n ? json_num(it.kept.mean()) : "null")
        .add("stdev", json_num(it.kept.stdev()))
        .add("s_within", json_num(it.within))
        .add("min", any ? json_single(static_cast<float>(it.stats.min)) : "null")
        .add("max", any ? json_single(static_cast<float>(it.stats.max)) : "null")
        .add("cp", json_num(c.cp))
        .add("cpk", json_num(c.cpk))
        .add("cpk_low", json_num(c.cpk_low))
        .add("cpk_high", json_num(c.cpk_high))
        .add("pp", json_num(c.pp))
        .add("ppk", json_num(c.ppk))
        .add("all_values", all_values)
        .add("one_sided", c.one_sided ? "true" : "false")
        .add("few_values", c.few ? "true" : "false")
        .add("wild", json_count(it.wild))
        .add("failed_tests", json_count(it.failed_tests))
        .add("devices_failed", json_count(it.devices_failed))
        .add("devices_failed_at_last_test", json_count(it.failed_devices))
        .add("false_fails", json_count(it.false_fails))
        .str();
}

std::string json_mismatch(const verdict_mismatch& m)
{
    return json_object()
        .add("line", std::to_string(m.line))
        .add("device", std::to_string(m.dnum))
        .add("written", json_text(m.written_ok ? "OK" : "NG"))
        .add("detail", json_text(m.detail))
        .str();
}

// Serves a single file and the total over all files. The total has no path, headers, run starts or
// open list, and carries the number of files instead.
std::string json_file(const file_summary& f, bool total)
{
    json_object o;
    if (!total)
        o.add("path", json_text(f.path)).add("read", f.read ? "true" : "false");
    // Nothing returns early here: an unread file still gets the keys below, so each file's object
    // keeps the same shape.
    if (!f.read)
        o.add("not_read_reason", json_text(total ? "no file could be read" : f.not_read_reason));
    if (!total)
        o.add("headers", json_array(f.headers, [](const header_info& h) {
            return json_object()
                .add("line", std::to_string(h.line))
                .add("test_item", json_text(h.test_item))
                .add("test_mode", json_text(h.test_mode))
                .add("data_file", json_text(h.data_path))
                .str();
        }));
    else
        o.add("files", json_count(f.files));
    o.add("records", json_count(f.records)).add("runs", json_count(f.runs));
    if (!total)
        o.add("run_starts", json_array(f.run_list, [](const run_start& s) {
            // A run begun by a header has no device before it to compare with, so device_before is
            // null for that kind.
            const char* kind = s.kind == run_kind::header ? "header" : s.kind == run_kind::wrap ? "wrap" : "restart";
            return json_object()
                .add("line", std::to_string(s.line))
                .add("kind", json_text(kind))
                .add("device", std::to_string(s.dnum))
                .add("device_before", s.kind == run_kind::header ? "null" : std::to_string(s.before))
                .str();
        }));
    // The pointers refer into f.items, which must stay unchanged while they are in use.
    std::vector<const item_summary*> failing = pareto(f.items);
    // The sum has to be complete before the first cumulative share can be worked out, hence two
    // passes. It adds up the items' own counts and is not f.devices: counts of 6, 3 and 1 give 60,
    // 90 and 100 percent.
    std::uint64_t all = 0, cum = 0;
    for (const item_summary* it : failing)
        all += it->devices_failed;
    std::string pareto_json = "[";
    for (std::size_t i = 0; i < failing.size(); ++i) {
        cum += failing[i]->devices_failed;
        pareto_json += (i ? "," : "") + item_fields(failing[i]->key)
                                            .add("devices_failed", json_count(failing[i]->devices_failed))
                                            .add("cumulative_percent", json_share(cum, all))
                                            .str();
    }
    pareto_json += "]";
    // Both yields are shares of f.devices, and null when no device was counted.
    o.add("devices", json_count(f.devices))
        .add("retested", json_count(f.retests))
        .add("first_ok", json_count(f.first_ok))
        .add("final_ok", json_count(f.final_ok))
        .add("first_pass_yield_percent", json_share(f.first_ok, f.devices))
        .add("final_yield_percent", json_share(f.final_ok, f.devices))
        .add("false_fails", json_count(f.false_fails))
        .add("verdicts_contradicted", json_count(f.contradicted))
        .add("verdicts_open", json_count(f.open))
        .add("contradicted", json_array(f.contradicted_list, json_mismatch));
    if (!total)
        o.add("open", json_array(f.open_list, json_mismatch));
    return o.add("lines_skipped", json_count(f.skipped_lines))
        .add("cut_short", json_count(f.cut_short))
        .add("further_headers", json_count(f.further_headers))
        .add("items", json_array(f.items, json_item))
        .add("pareto", pareto_json)
        .str();
}

// i indexes lot.control and lot.total.items alike, so the two must stay in the same order and
// control may not be the longer.
std::string json_control(const lot_summary& lot, std::size_t i)
{
    const item_control& c = lot.control[i];
    json_object o = item_fields(lot.total.items[i].key);
    json_object rules;
    for (std::size_t r = 0; r < rule_count; ++r)
        rules.add(rule_keys[r], json_count(c.points[r]));
    // Returns an open object, because a signal adds its rules to the point while a wild point is
    // closed as it is. s.file is an index into lot.files.
    auto point = [&](const rule_signal& s) {
        return json_object()
            .add("file", json_text(lot.files[s.file].path))
            .add("line", std::to_string(s.line))
            .add("device", std::to_string(s.dnum))
            .add("value", json_single(s.value));
    };
    // Stays null for an item without control limits; its rule counts and lists are still written.
    std::string limits = "null";
    if (c.limits)
        limits = json_object()
                     .add("centre", json_num(c.limits->centre))
                     .add("s_within", json_num(c.limits->sigma))
                     .add("lcl", json_num(c.limits->lcl))
                     .add("ucl", json_num(c.limits->ucl))
                     .add("mr_centre", json_num(c.limits->mr_centre))
                     .add("mr_ucl", json_num(c.limits->mr_ucl))
                     .add("first_pass_lcl", json_num(c.limits->phase1_lcl))
                     .add("first_pass_ucl", json_num(c.limits->phase1_ucl))
                     .add("set_aside", json_count(c.limits->set_aside))
                     .add("wild", json_count(c.limits->wild))
                     .add("resolution", json_num(c.limits->resolution))
                     .add("too_coarse", c.limits->coarse ? "true" : "false")
                     .str();
    return o.add("limits", limits)
        .add("wild_points", json_array(c.wild, [&](const rule_signal& s) { return point(s).str(); }))
        .add("flagged", json_count(c.flagged))
        .add("rules", rules.str())
        .add("signals", json_array(c.signals, [&](const rule_signal& s) {
            std::string names = "[";
            // m &= m - 1 clears the lowest set bit, so the loop runs once per rule: a mask of
            // binary 1010 takes two rounds, with 1010 and then 1000. A length above 1 means a name
            // already follows the bracket and a comma is due.
            for (unsigned m = s.rules; m; m &= m - 1)
                names += std::string(names.size() > 1 ? "," : "") + json_text(rule_keys[rule_index(m)]);
            return point(s).add("rules", names + "]").str();
        }))
        .str();
}

} // namespace

// Closes the file when finish was never reached, as when report_job gives up for lack of memory.
// Errors go unreported here; finish is where they are checked.
csv_export::~csv_export()
{
    if (records_)
        std::fclose(records_);
}

// Must succeed before record or finish is called, since both use records_ without testing it. On
// failure error holds the message, and report_job stops there.
bool csv_export::open(const std::string& dir, std::string& error)
{
    dir_ = dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The error code is tested rather than the return value, which is also false when the folder
    // already exists.
    if (ec) {
        error = dir + ": cannot create: " + ec.message();
        return false;
    }
    std::string path = dir + "/records.csv";
    records_ = std::fopen(path.c_str(), "wb");
    if (!records_) {
        error = path + ": cannot create: " + std::strerror(errno);
        return false;
    }
    // The heading has to keep the order in which record builds its row.
    std::fputs("file,line,run,device", records_);
    for (std::size_t i = 1; i <= csv_values; ++i)
        std::fprintf(records_, ",value%zu", i);
    std::fputs(",written,recomputed\r\n", records_);
    return true;
}

void csv_export::record(const record_view& v)
{
    const datafile_record& r = v.record;
    // A row per record: the name is quoted once per file and the row is built
    // in one buffer that keeps its size.
    if (v.path != path_) {
        // Records of one file arrive with the same path, so the quoted name is remembered until
        // the path changes.
        path_ = v.path;
        path_field_ = csv_text(v.path);
    }
    std::string& row = row_;
    row.assign(path_field_);
    row += ',' + std::to_string(r.line);
    row += ',' + std::to_string(v.run);
    row += ',' + std::to_string(r.dnum);
    // The comma is written even when the value is absent: a record with four values gets two empty
    // cells, and the verdicts stay in their columns.
    for (std::size_t i = 0; i < csv_values; ++i) {
        row += ',';
        if (i < r.texts.size())
            row += r.texts[i];
    }
    if (r.texts.size() > csv_values)
        ++wider_;
    // First the verdict the station wrote, then the recomputed one, as in the heading.
    row += r.ok ? ",OK," : ",NG,";
    row += v.judged_ok ? "OK\r\n" : "NG\r\n";
    // The result is not looked at here: a failed write leaves the stream's error flag set, and
    // finish reads it.
    std::fwrite(row.data(), 1, row.size(), records_);
}

// To be called once, after a successful open and the last record. It returns false with the reason
// in error, which report_job turns into exit status 2.
bool csv_export::finish(const lot_summary& lot, std::string& error)
{
    std::string records = dir_ + "/records.csv", items = dir_ + "/items.csv";
    // The error flag must be read before fclose, which ends the stream.
    bool ok = std::fflush(records_) == 0 && !std::ferror(records_);
    // fclose stands first in the condition so that it runs even when ok is already false.
    ok = std::fclose(records_) == 0 && ok;
    // Keeps the destructor from closing the same stream again.
    records_ = nullptr;
    if (!ok) {
        error = records + ": cannot write: " + std::strerror(errno);
        return false;
    }
    // records.csv is on disk by now with the first six values of each record, but the cut is
    // reported as a failure and items.csv is not begun.
    if (wider_) {
        error = records + ": " + std::to_string(wider_) + " records have more than " + std::to_string(csv_values) +
                " values; only the first " + std::to_string(csv_values) + " are written";
        return false;
    }
    std::FILE* out = std::fopen(items.c_str(), "wb");
    if (!out) {
        error = items + ": cannot create: " + std::strerror(errno);
        return false;
    }
    // These names and the fields joined in rows below are matched by position alone, so a new
    // column has to go into both at the same place.
    std::fputs("file,item,description,unit,low,high,values,outside,mean,stdev,s_within,min,max,cp,cpk,pp,ppk,"
               "failed_tests,devices_failed,devices_failed_at_last_test,false_fails,cpk_low,cpk_high,"
               "all_mean,all_stdev,all_s_within,all_cp,all_cpk,all_pp,all_ppk\r\n",
               out);
    // The name is passed apart from the summary because the total has a label in place of a path.
    auto rows = [&](const file_summary& f, const std::string& name) {
        for (const item_summary& it : f.items) {
            capability c = item_capability(it), all = all_values_capability(it);
            bool any = it.stats.n > 0;
            std::string row = csv_text(name) + "," + std::to_string(it.key.number) + "," + csv_text(it.key.desc) +
                              "," + csv_text(it.key.unit) + "," + limit(it.key.los) + "," + limit(it.key.his) + "," +
                              std::to_string(it.values) + "," + std::to_string(it.outside) + "," +
                              (it.kept.n ? number(it.kept.mean()) : "") + "," + number(it.kept.stdev()) + "," +
                              number(it.within) + "," + (any ? single(static_cast<float>(it.stats.min)) : "") + "," +
                              (any ? single(static_cast<float>(it.stats.max)) : "") + "," + number(c.cp) + "," + number(c.cpk) + "," +
                              number(c.pp) + "," + number(c.ppk) + "," + std::to_string(it.failed_tests) + "," +
                              std::to_string(it.devices_failed) + "," + std::to_string(it.failed_devices) + "," +
                              std::to_string(it.false_fails) + "," + number(c.cpk_low) + "," + number(c.cpk_high) + "," +
                              (any ? number(it.stats.mean()) : "") + "," + number(it.stats.stdev()) + "," +
                              number(it.stats.within()) + "," + number(all.cp) + "," + number(all.cpk) + "," +
                              number(all.pp) + "," + number(all.ppk) + "\r\n";
            std::fwrite(row.data(), 1, row.size(), out);
        }
    };
    for (const file_summary& f : lot.files)
        rows(f, f.path);
    // Total rows appear only with two or more files. They share the columns of the per-file rows,
    // so adding up a column of items.csv counts everything twice unless "(all files)" is left out.
    if (lot.files.size() > 1)
        rows(lot.total, "(all files)");
    ok = std::fflush(out) == 0 && !std::ferror(out);
    ok = std::fclose(out) == 0 && ok;
    if (!ok)
        error = items + ": cannot write: " + std::strerror(errno);
    return ok;
}

// Builds the whole document in memory and writes it in one go. Write errors are left to the
// caller: report_job flushes stdout and checks its error flag afterwards.
void write_json(const lot_summary& lot, std::FILE* out)
{
    std::string control = "[";
    for (std::size_t i = 0; i < lot.control.size(); ++i)
        control += (i ? "," : "") + json_control(lot, i);
    control += "]";
    std::string rules = "[";
    // The rules that were checked, one name per set bit, taken in the same way as a signal's rules
    // in json_control.
    for (unsigned m = lot.rules; m; m &= m - 1)
        rules += std::string(rules.size() > 1 ? "," : "") + json_text(rule_keys[rule_index(m)]);
    rules += "]";
    std::string doc = json_object()
                          .add("devices_counted", json_text(lot.by_run ? "per_run" : "per_file"))
                          .add("run_rules", rules)
                          .add("files", json_array(lot.files, [](const file_summary& f) { return json_file(f, false); }))
                          .add("total", json_file(lot.total, true))
                          .add("control", control)
                          .str();
    doc += "\n";
    std::fwrite(doc.data(), 1, doc.size(), out);
}
