// Builds the summary from the records as they stream past, and prints it.
// Devices are tracked in a table indexed by device number (the station's
// counter is 16 bits), so a file of any length needs the same memory.
#include "report/summary.h"

#include "report/judge.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Streams data files through a sink that adds up values per item and verdicts per device, then
// prints the result. Each file gets its own summary and sink, but all share one device table, so
// finish must run after a file is read and before the next begins: it turns device states into
// counts and resets the entries used. Records whose written verdict disagrees with their values
// are sorted into open and contradicted. Files that were read are merged into a total, which is
// printed when more than one file was given.
struct device_state {
    std::uint32_t tests = 0;
    bool first_ok = false, last_ok = false;
    // Items outside in the device's last record, by index into the file's item
    // list; items past the 64th of one file are not blamed per device.
    std::uint64_t last_fail = 0;
};

// Receives the reader's callbacks for one file. The summary, device table and options are held by
// reference and must outlive it. on_record indexes limits_ and group_ by value position, so a
// header must have filled both before the first record.
class summary_sink : public datafile_sink {
public:
    summary_sink(file_summary& f, std::vector<device_state>& devices, const summary_options& opt)
        : f_(f), dev_(devices), opt_(opt)
    {
    }

    void on_header(const datafile_header& h) override
    {
        f_.headers.push_back({h.line, h.test_item, h.test_mode, h.data_path});
        // A later header replaces the limits and the position map, while f_.items only grows. If
        // six items took 0 to 5 and a second header changes only the third item's high limit,
        // position 2 then maps to the new entry 6 and the others keep theirs.
        limits_ = h.items;
        group_.clear();
        for (const item_limit& it : h.items)
            group_.push_back(item_index(f_.items, {it.number, it.desc, it.unit, it.his, it.los}));
    }

    void on_record(const datafile_record& r) override
    {
        ++f_.records;
        bool all_pass = true;
        std::uint64_t fail = 0;
        const std::size_t n = r.values.size();
        for (std::size_t i = 0; i < n; ++i) {
            float v = r.values[i];
            item_summary& it = f_.items[group_[i]];
            ++it.values;
            // A NaN or infinity would spoil the running sums for good, so it counts in values and
            // is judged, but stays out of the statistics.
            if (std::isfinite(v))
                it.stats.add(v);
            if (!judge_pass(v, limits_[i].his, limits_[i].los)) {
                ++it.outside;
                all_pass = false;
                // Shifting a 64-bit one by 64 or more is undefined, hence the bound. Items beyond
                // it still count in outside and failed_tests.
                if (group_[i] < 64)
                    fail |= std::uint64_t{1} << group_[i];
                if (!r.ok)
                    ++it.failed_tests;
            }
        }
        device_state& d = dev_[r.dnum];
        // Zero tests means the number is new in this file, so touched_ holds each number once and
        // first_ok is set by the first record alone.
        if (d.tests == 0) {
            touched_.push_back(static_cast<std::uint16_t>(r.dnum));
            d.first_ok = r.ok;
        }
        ++d.tests;
        d.last_ok = r.ok;
        // Overwritten by each record, so only the last one assigns blame: a device that fails on
        // item 2 and then passes its retest ends with no bits set.
        d.last_fail = r.ok ? 0 : fail;
        if (all_pass != r.ok)
            mismatch(r);
    }

    void on_problem(const datafile_problem& p) override
    {
        switch (p.kind) {
        case problem_kind::malformed:
        case problem_kind::bad_header:
            ++f_.skipped_lines;
            break;
        case problem_kind::cut_short:
            // A cut-short line counts in both totals, so cut_short is a part of skipped_lines, not
            // an addition to it.
            ++f_.skipped_lines;
            ++f_.cut_short;
            break;
        case problem_kind::header_again:
            ++f_.further_headers;
            break;
        case problem_kind::missing:
        case problem_kind::no_header:
            f_.not_read_reason = p.message;
            break;
        }
        if (opt_.on_problem)
            opt_.on_problem(f_.path, p);
    }

    // Counts the devices and clears the table for the next file.
    void finish()
    {
        // Distinct device numbers in this file, however often each was tested.
        f_.devices = touched_.size();
        for (std::uint16_t num : touched_) {
            device_state& d = dev_[num];
            if (d.tests > 1)
                ++f_.retests;
            if (d.first_ok)
                ++f_.first_ok;
            if (d.last_ok)
                ++f_.final_ok;
            // Visits the set bits from the lowest up: m &= m - 1 clears the lowest one and the
            // count of trailing zeros is its item index. A mask of binary 100100 blames items 2
            // and 5.
            for (std::uint64_t m = d.last_fail; m; m &= m - 1)
                ++f_.items[static_cast<std::size_t>(__builtin_ctzll(m))].failed_devices;
            // The next file uses the same table; a test count left here would make its first
            // record of this number look like a retest. Resetting only touched entries avoids
            // sweeping the whole table per file.
            d = device_state{};
        }
        touched_.clear();
    }

private:
    // Called only when the judged and written verdicts differ. Thus a record written OK has at
    // least one failing value, and one written NG has none. Judges the values again to explain the
    // difference and to choose between open and contradicted.
    void mismatch(const datafile_record& r)
    {
        bool open = true;
        std::string detail;
        for (std::size_t i = 0; i < r.values.size(); ++i) {
            const item_limit& lim = limits_[i];
            float v = r.values[i];
            bool pass = judge_pass(v, lim.his, lim.los);
            // The tolerance comes from the value's text as written in the file, since the parsed
            // float no longer shows how many decimals were printed.
            bool at_limit = judge_open(v, half_unit(r.texts[i]), lim);
            if (r.ok && !pass) {
                // Written OK: each failing value must sit at a limit to leave it open.
                open = open && at_limit;
                if (!detail.empty())
                    detail += "; ";
                detail += "item " + std::to_string(lim.number) + " " + lim.desc + " " + std::string(r.texts[i]) +
                          (v > lim.his ? " is above " : " is below ") +
                          (v > lim.his ? format3(lim.his) : format3(lim.los));
            }
        }
        // Here all values pass, so the loop above added no text. One value at a limit is enough to
        // explain the NG, whereas a record written OK needs that of every failing value.
        if (!r.ok) {
            open = false;
            for (std::size_t i = 0; i < r.values.size(); ++i) {
                const item_limit& lim = limits_[i];
                if (!judge_open(r.values[i], half_unit(r.texts[i]), lim))
                    continue;
                open = true;
                if (!detail.empty())
                    detail += "; ";
                // Names the nearer limit, the high one on a tie. With limits 24.8 and 24.6, a
                // value of 24.8 is 0 from the high and 0.2 from the low, so it is reported as
                // high.
                bool high = std::fabs(r.values[i] - lim.his) <= std::fabs(r.values[i] - lim.los);
                detail += "item " + std::to_string(lim.number) + " " + lim.desc + " " + std::string(r.texts[i]) +
                          (high ? " is at its high limit " + format3(lim.his) : " is at its low limit " + format3(lim.los));
            }
            if (!open)
                detail = "every value is within its limits";
        }
        verdict_mismatch m{r.line, r.dnum, r.ok, detail};
        // The counter rises for each record, but the list stops at opt_.keep entries;
        // print_mismatches reports the difference as "more".
        if (open) {
            ++f_.open;
            if (f_.open_list.size() < opt_.keep)
                f_.open_list.push_back(std::move(m));
        } else {
            ++f_.contradicted;
            if (f_.contradicted_list.size() < opt_.keep)
                f_.contradicted_list.push_back(std::move(m));
        }
    }

    static std::string format3(float x)
    {
        // Room for the largest finite float: 39 digits, a sign, the point and three decimals.
        char b[64];
        std::snprintf(b, sizeof b, "%.3f", static_cast<double>(x));
        return b;
    }

    file_summary& f_;
    std::vector<device_state>& dev_;
    const summary_options& opt_;
    std::vector<item_limit> limits_;
    std::vector<std::size_t> group_;
    std::vector<std::uint16_t> touched_;
};

// Gives a dash when whole is zero, as for a file without devices, instead of dividing by it. 39 of
// 40 gives 97.5%.
std::string percent(std::uint64_t part, std::uint64_t whole)
{
    if (whole == 0)
        return "    -";
    char b[32];
    std::snprintf(b, sizeof b, "%5.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return b;
}

// fmt must contain exactly one conversion, for a double; an empty value becomes a dash.
std::string opt_num(const std::optional<double>& v, const char* fmt)
{
    if (!v)
        return "-";
    char b[64];
    std::snprintf(b, sizeof b, fmt, *v);
    return b;
}

void print_items(const file_summary& f, std::FILE* out)
{
    if (f.items.empty())
        return;
    std::fprintf(out, "\n     # item            unit       low      high    values  outside\n");
    for (const item_summary& it : f.items)
        std::fprintf(out, "  %4d %-15.15s %-4.4s %9.3f %9.3f %9" PRIu64 " %8" PRIu64 "\n", it.key.number,
                     it.key.desc.c_str(), it.key.unit.c_str(), static_cast<double>(it.key.los),
                     static_cast<double>(it.key.his), it.values, it.outside);
    std::fprintf(out, "\n     # item                 mean    stdev       min       max     Cp    Cpk\n");
    for (const item_summary& it : f.items) {
        capability c = capability_of(it.stats, it.key.his, it.key.los);
        // Without a finite value there is no mean, minimum or maximum to show, so those columns
        // get a dash; the remaining columns leave that to opt_num.
        bool any = it.stats.n > 0;
        std::fprintf(out, "  %4d %-15.15s %9s %8s %9s %9s %6s %6s\n", it.key.number, it.key.desc.c_str(),
                     any ? opt_num(it.stats.mean(), "%.3f").c_str() : "-", opt_num(it.stats.stdev(), "%.4f").c_str(),
                     any ? opt_num(it.stats.min, "%.3f").c_str() : "-", any ? opt_num(it.stats.max, "%.3f").c_str() : "-",
                     opt_num(c.cp, "%.2f").c_str(), opt_num(c.cpk, "%.2f").c_str());
    }
    // Pointers into f.items, valid because the list is const here and does not grow while they are
    // in use.
    std::vector<const item_summary*> failing;
    for (const item_summary& it : f.items)
        if (it.failed_tests > 0)
            failing.push_back(&it);
    // Most failed tests first, then most failed devices; the stable sort leaves full ties in the
    // items' own order.
    std::stable_sort(failing.begin(), failing.end(), [](const item_summary* a, const item_summary* b) {
        return a->failed_tests != b->failed_tests ? a->failed_tests > b->failed_tests
                                                  : a->failed_devices > b->failed_devices;
    });
    if (failing.empty()) {
        std::fprintf(out, "\n  failing items: none\n");
        return;
    }
    std::fprintf(out, "\n  failing items        failed tests  devices failed at last test\n");
    for (const item_summary* it : failing)
        std::fprintf(out, "  %4d %-15.15s %12" PRIu64 " %8" PRIu64 "\n", it->key.number, it->key.desc.c_str(),
                     it->failed_tests, it->failed_devices);
}

void print_mismatches(const std::string& path, const std::vector<verdict_mismatch>& list, std::uint64_t count,
                      std::FILE* out)
{
    for (const verdict_mismatch& m : list)
        std::fprintf(out, "    %s:%ld: d=%u written %s: %s\n", path.c_str(), m.line, m.dnum, m.written_ok ? "OK" : "NG",
                     m.detail.c_str());
    if (count > list.size())
        std::fprintf(out, "    ... and %" PRIu64 " more\n", count - list.size());
}

void print_file(const file_summary& f, bool total, std::FILE* out)
{
    if (total)
        std::fprintf(out, "\n== all %" PRIu64 " files\n", f.files);
    else
        std::fprintf(out, "\n== %s\n", f.path.c_str());
    if (!f.read) {
        std::fprintf(out, "  not read: %s\n", f.not_read_reason.c_str());
        return;
    }
    for (const header_info& h : f.headers)
        std::fprintf(out, "  header at line %ld: Test Item %s, Test Mode %s, Data file %s\n", h.line, h.test_item.c_str(),
                     h.test_mode.c_str(), h.data_path.c_str());
    std::fprintf(out, "  %" PRIu64 " records, %" PRIu64 " devices, %" PRIu64 " retested\n", f.records, f.devices,
                 f.retests);
    std::fprintf(out, "  first-pass yield %s  (%" PRIu64 " of %" PRIu64 " devices OK at their first test)\n",
                 percent(f.first_ok, f.devices).c_str(), f.first_ok, f.devices);
    std::fprintf(out, "  final yield      %s  (%" PRIu64 " of %" PRIu64 " devices OK at their last test)\n",
                 percent(f.final_ok, f.devices).c_str(), f.final_ok, f.devices);
    if (f.skipped_lines || f.further_headers)
        std::fprintf(out, "  %" PRIu64 " lines skipped%s, %" PRIu64 " further headers (see the messages)\n",
                     f.skipped_lines, f.cut_short ? " (one where the file was cut short)" : "", f.further_headers);
    print_items(f, out);
    if (f.contradicted == 0)
        std::fprintf(out, "\n  verdict check: every written verdict follows from the values and limits\n");
    else
        std::fprintf(out, "\n  verdict check: %" PRIu64 " records disagree with their values and limits\n",
                     f.contradicted);
    // A mismatch entry holds a line number but no file name, so listing is left to the per-file
    // sections and the total shows only counts.
    if (!total)
        print_mismatches(f.path, f.contradicted_list, f.contradicted, out);
    if (f.open) {
        std::fprintf(out, "  %" PRIu64 " more records have a value within the file's rounding of a limit,\n"
                          "  where the written verdict may stand either way\n", f.open);
        if (!total)
            print_mismatches(f.path, f.open_list, f.open, out);
    }
}

} // namespace

// Linear search on exact equality, limits included. New keys go at the back, so indices handed out
// earlier stay valid, which group_ relies on; references into the list may not survive the call.
std::size_t item_index(std::vector<item_summary>& items, const item_key& key)
{
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].key == key)
            return i;
    items.push_back({});
    items.back().key = key;
    return items.size() - 1;
}

// An unread file adds nothing, so total.read stays false until one file was read. Device counts
// are plain sums: number 20 in two files counts as two devices.
void merge_summary(file_summary& total, const file_summary& f, std::size_t keep)
{
    if (!f.read)
        return;
    total.read = true;
    total.files += f.files;
    total.records += f.records;
    total.devices += f.devices;
    total.retests += f.retests;
    total.first_ok += f.first_ok;
    total.final_ok += f.final_ok;
    total.contradicted += f.contradicted;
    total.open += f.open;
    total.skipped_lines += f.skipped_lines;
    total.cut_short += f.cut_short;
    total.further_headers += f.further_headers;
    for (const verdict_mismatch& m : f.contradicted_list)
        if (total.contradicted_list.size() < keep)
            total.contradicted_list.push_back(m);
    for (const item_summary& it : f.items) {
        // The reference is taken after item_index has possibly grown the list, and is looked up
        // afresh for each item.
        item_summary& t = total.items[item_index(total.items, it.key)];
        t.stats.merge(it.stats);
        t.values += it.values;
        t.outside += it.outside;
        t.failed_tests += it.failed_tests;
        t.failed_devices += it.failed_devices;
    }
}

lot_summary summarize(const std::vector<std::string>& paths, const summary_options& opt)
{
    lot_summary lot;
    // One entry for each 16-bit device number, allocated once and lent to each file's sink in
    // turn.
    std::vector<device_state> devices(65536);
    for (const std::string& path : paths) {
        file_summary f;
        f.path = path;
        summary_sink sink(f, devices, opt);
        f.read = datafile_read(path, sink);
        // Needed before the merge, which reads the device counts, and before f is moved away,
        // because the sink refers to it. After a failed read it still clears whatever was touched.
        sink.finish();
        f.files = f.read ? 1 : 0;
        merge_summary(lot.total, f, opt.keep);
        lot.files.push_back(std::move(f));
    }
    return lot;
}

void print_summary(const lot_summary& lot, std::FILE* out)
{
    std::fprintf(out, "m2-report: %zu file%s, %" PRIu64 " records\n", lot.files.size(), lot.files.size() == 1 ? "" : "s",
                 lot.total.records);
    for (const file_summary& f : lot.files)
        print_file(f, false, out);
    if (lot.files.size() > 1) {
        // A copy, since lot is const and the total has no reason of its own when no file was read.
        file_summary t = lot.total;
        if (!t.read)
            t.not_read_reason = "no file could be read";
        print_file(t, true, out);
    }
}

std::string problem_text(const std::string& path, const datafile_problem& p)
{
    // A line number of zero or less means the problem concerns the whole file, so none is shown.
    if (p.line > 0)
        return path + ":" + std::to_string(p.line) + ": " + p.message;
    return path + ": " + p.message;
}
