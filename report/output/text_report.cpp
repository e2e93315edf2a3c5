// The summary as plain 80-column text on a stream: per file and over all
// files the counts and yields, the items' statistics and capability beside
// the all-values figures, the failing items, false fails and the verdict
// check, then the control charts with their wild points and signals.
#include "report/output/text_report.h"

#include "report/read/utf8.h"

#include <algorithm>
#include <cinttypes>
#include <string>

namespace {

// Formats a share with one decimal, padded on the left: 1 of 2 gives " 50.0%" and 5 of 5 gives
// "100.0%", so yields line up under each other.
std::string percent(std::uint64_t part, std::uint64_t whole)
{
    // Without devices or failures there is nothing to divide by, and a dash stands for the missing
    // share.
    if (whole == 0)
        return "    -";
    char b[32];
    std::snprintf(b, sizeof b, "%5.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return b;
}

// Formats a figure that may be absent. The format must hold exactly one conversion for a double.
// Callers pad the result through a %Ns column, so the dash lines up like a number, and a plain
// double such as stats.min converts to the optional on its own.
std::string opt_num(const std::optional<double>& v, const char* fmt)
{
    if (!v)
        return "-";
    char b[64];
    std::snprintf(b, sizeof b, fmt, *v);
    return b;
}

// The text cut to at most `width` characters, never inside a UTF-8
// sequence, and padded with blanks to that width; a byte that starts no
// sequence counts as one character.
std::string fit(const std::string& s, std::size_t width)
{
    std::string o;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size() && chars < width;) {
        // A two-byte letter moves i by 2 but chars by 1. Raising a length of 0 to 1 makes an
        // ill-formed byte get copied and passed over by itself.
        std::size_t len = std::max<std::size_t>(utf8_length(s, i), 1);
        o.append(s, i, len);
        i += len;
        ++chars;
    }
    // The loop stops at width, so the subtraction cannot wrap. Padding is done here because a
    // %-15s in printf counts bytes and would shift the columns after a letter of more than one
    // byte.
    return o + std::string(width - chars, ' ');
}

// "     # item           ": the number and the description cut to 15.
std::string fmt_item(const item_summary& it)
{
    // Sixteen bytes are enough for any 32-bit int: two blanks, up to eleven characters, one blank
    // and the terminator make fifteen.
    char b[16];
    std::snprintf(b, sizeof b, "  %4d ", it.key.number);
    return b + fit(it.key.desc, 15);
}

// A limit in 8 columns, right-aligned: "24.600", "inf".
std::string fmt_limit(float v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%8.3f", static_cast<double>(v));
    return b;
}

// Goes through the items once per table. Two sets of values are involved: kept leaves out the wild
// ones, stats has every finite one. Comparing the two capability tables shows how much the wild
// values weigh. The failing items and the false fails come last.
void print_items(const file_summary& f, std::FILE* out)
{
    if (f.items.empty())
        return;
    std::fprintf(out, "\n     # item            unit       low      high    values   finite  outside\n");
    for (const item_summary& it : f.items)
        std::fprintf(out, "  %4d %s %s %9.3f %9.3f %9" PRIu64 " %8" PRIu64 " %8" PRIu64 "\n", it.key.number,
                     fit(it.key.desc, 15).c_str(), fit(it.key.unit, 4).c_str(), static_cast<double>(it.key.los),
                     static_cast<double>(it.key.his), it.values, it.stats.n, it.outside);
    std::fprintf(out, "\n     # item                 mean    stdev       min       max  s within\n"
                      "       (of the values not wild; min and max of the finite values)\n");
    for (const item_summary& it : f.items) {
        bool any = it.kept.n > 0;
        // The mean comes from kept and is guarded by kept.n, while minimum and maximum come from
        // stats and are guarded by stats.n, so a row can have the one without the other. The
        // temporary strings live until the fprintf call is over, which keeps their c_str()
        // pointers valid.
        std::fprintf(out, "  %4d %s %9s %8s %9s %9s %9s\n", it.key.number, fit(it.key.desc, 15).c_str(),
                     any ? opt_num(it.kept.mean(), "%.3f").c_str() : "-", opt_num(it.kept.stdev(), "%.4f").c_str(),
                     it.stats.n ? opt_num(it.stats.min, "%.3f").c_str() : "-",
                     it.stats.n ? opt_num(it.stats.max, "%.3f").c_str() : "-", opt_num(it.within, "%.4f").c_str());
    }
    std::fprintf(out, "\n     # item                Cp    Cpk    Cpk 95%% CI     Pp    Ppk\n");
    // Collected over all rows, so that each footnote below the table appears once, and only if
    // some row carries its mark.
    bool few = false, one_sided = false;
    for (const item_summary& it : f.items) {
        capability c = item_capability(it);
        // A mark qualifies an index. A row that shows only dashes for Cpk and Ppk gets none.
        bool shown = c.cpk || c.ppk;
        std::string mark = std::string(c.few && shown ? "  few values" : "") + (c.one_sided && shown ? "  one-sided" : "");
        few = few || (c.few && shown);
        one_sided = one_sided || (c.one_sided && shown);
        // The low end decides whether an interval is printed. A text such as "1.20 to 1.80" takes
        // 12 of the column's 13 characters.
        std::string ci = c.cpk_low ? opt_num(c.cpk_low, "%.2f") + " to " + opt_num(c.cpk_high, "%.2f") : "-";
        std::fprintf(out, "  %4d %s %6s %6s %13s %6s %6s%s\n", it.key.number, fit(it.key.desc, 15).c_str(),
                     opt_num(c.cp, "%.2f").c_str(), opt_num(c.cpk, "%.2f").c_str(), ci.c_str(),
                     opt_num(c.pp, "%.2f").c_str(), opt_num(c.ppk, "%.2f").c_str(), mark.c_str());
    }
    std::fprintf(out, "  of the values not wild; C: against s within; P: against their stdev;\n"
                      "  95%% CI: Bissell's approximation\n");
    if (few)
        std::fprintf(out, "  few values: fewer than %" PRIu64 ", too few for the indices to say much\n",
                     capability_min_values);
    if (one_sided)
        std::fprintf(out, "  one-sided: one limit is infinite; Cpk and Ppk are those of the other limit\n");
    std::fprintf(out, "\n  all finite values, wild ones too (s within: mean moving range / 1.128):\n"
                      "     # item                 mean   stdev  s within    Cp   Cpk    Pp   Ppk wild\n");
    for (const item_summary& it : f.items) {
        // The wild values left out above count here. The s within column also has another source,
        // stats.within() instead of it.within, so the two tables can differ in every figure.
        capability c = all_values_capability(it);
        bool any = it.stats.n > 0;
        std::fprintf(out, "  %4d %s %9s %7s %9s %5s %5s %5s %5s %4" PRIu64 "\n", it.key.number,
                     fit(it.key.desc, 15).c_str(), any ? opt_num(it.stats.mean(), "%.3f").c_str() : "-",
                     opt_num(it.stats.stdev(), "%.4f").c_str(), opt_num(it.stats.within(), "%.4f").c_str(),
                     opt_num(c.cp, "%.2f").c_str(), opt_num(c.cpk, "%.2f").c_str(), opt_num(c.pp, "%.2f").c_str(),
                     opt_num(c.ppk, "%.2f").c_str(), it.wild);
    }
    std::fprintf(out, "  wild: values more than %.0f s within from the centre of the control chart\n"
                      "  (dropouts, overloads)\n", wild_sigmas);
    // The entries are pointers to items, not copies, so f.items must stay unchanged while they are
    // in use.
    std::vector<const item_summary*> failing = pareto(f.items);
    if (failing.empty()) {
        std::fprintf(out, "\n  failing items: none\n");
    } else {
        // The base for the cumulative share is the sum over the failing items, not f.devices, so
        // the last row reaches 100.0%. Items with 3 and 2 devices failed give 60.0% and then
        // 100.0%.
        std::uint64_t all = 0, cum = 0;
        for (const item_summary* it : failing)
            all += it->devices_failed;
        std::fprintf(out, "\n  failing items, by devices failed (Pareto); tests: records written NG with\n"
                          "  the item outside; last: devices failing it at their last test\n"
                          "     # item                 low      high  devices    cum.  tests   last\n");
        for (const item_summary* it : failing) {
            // Added before printing, so a row's cumulative share includes the row itself.
            cum += it->devices_failed;
            std::fprintf(out, "  %4d %s %9.3f %9.3f %8" PRIu64 " %7s %6" PRIu64 " %6" PRIu64 "\n", it->key.number,
                         fit(it->key.desc, 15).c_str(), static_cast<double>(it->key.los),
                         static_cast<double>(it->key.his), it->devices_failed, percent(cum, all).c_str(),
                         it->failed_tests, it->failed_devices);
        }
    }
    // Without false fails the section is left out altogether, unlike the failing items, where a
    // line says there are none.
    if (f.false_fails == 0)
        return;
    std::fprintf(out, "\n  false fails: %" PRIu64 " devices failed and then passed on retest\n", f.false_fails);
    std::fprintf(out, "     # item                 low      high  devices\n");
    for (const item_summary& it : f.items)
        if (it.false_fails)
            std::fprintf(out, "  %4d %s %9.3f %9.3f %8" PRIu64 "\n", it.key.number, fit(it.key.desc, 15).c_str(),
                         static_cast<double>(it.key.los), static_cast<double>(it.key.his), it.false_fails);
}

// Lists the kept records as path, line and device. The list may hold fewer entries than were
// counted: with 30 counted and 5 kept, the last line says 25 more. Both numbers are unsigned, so
// the comparison has to come before the subtraction.
void print_mismatches(const std::string& path, const std::vector<verdict_mismatch>& list, std::uint64_t count,
                      std::FILE* out)
{
    for (const verdict_mismatch& m : list)
        std::fprintf(out, "    %s:%ld: d=%u written %s: %s\n", path.c_str(), m.line, m.dnum, m.written_ok ? "OK" : "NG",
                     m.detail.c_str());
    if (count > list.size())
        std::fprintf(out, "    ... and %" PRIu64 " more\n", count - list.size());
}

// Builds one long sentence of run starts and breaks it between entries. An entry is a line number
// and, where it applies, the reason, such as " 40 (d=1 after d=25),".
void print_runs(const file_summary& f, std::FILE* out)
{
    std::string line = "  runs start at line";
    for (std::size_t i = 0; i < f.run_list.size(); ++i) {
        const run_start& s = f.run_list[i];
        std::string part = " " + std::to_string(s.line);
        if (s.kind == run_kind::restart)
            part += " (d=" + std::to_string(s.dnum) + " after d=" + std::to_string(s.before) + ")";
        else if (s.kind == run_kind::wrap)
            part += " (the counter wrapped)";
        else if (i > 0)
            part += " (a header)";
        // The comma is left off only after the very last entry. If more runs were counted than
        // listed, the "and more" tail still follows, so the last listed entry keeps its comma.
        part += i + 1 < f.run_list.size() || f.runs > f.run_list.size() ? "," : "";
        // The entry is measured with its comma and is never split. On overflow the finished part
        // is printed, and the new line starts with three blanks, to which the entry adds its own.
        if (line.size() + part.size() > 78) {
            std::fprintf(out, "%s\n", line.c_str());
            line = "   ";
        }
        line += part;
    }
    if (f.runs > f.run_list.size())
        line += " ... and " + std::to_string(f.runs - f.run_list.size()) + " more";
    std::fprintf(out, "%s\n", line.c_str());
}

// Prints one section, either for a single file or for the merged total. The total has no path of
// its own, so its heading differs, and whatever refers to line numbers within one file is left
// out.
void print_file(const file_summary& f, bool total, std::FILE* out)
{
    // This counts the files that were read, so it can be lower than the number in the report's
    // first line, which includes the others.
    if (total)
        std::fprintf(out, "\n== all %" PRIu64 " files\n", f.files);
    else
        std::fprintf(out, "\n== %s\n", f.path.c_str());
    // Only the reason is printed for such a file, because zero counts and empty tables would look
    // like results.
    if (!f.read) {
        std::fprintf(out, "  not read: %s\n", f.not_read_reason.c_str());
        return;
    }
    for (const header_info& h : f.headers)
        std::fprintf(out, "  header at line %ld: Test Item %s, Test Mode %s, Data file %s\n", h.line, h.test_item.c_str(),
                     h.test_mode.c_str(), h.data_path.c_str());
    std::fprintf(out, "  %" PRIu64 " records, %" PRIu64 " devices in %" PRIu64 " run%s, %" PRIu64 " retested\n",
                 f.records, f.devices, f.runs, f.runs == 1 ? "" : "s", f.retests);
    // Where the runs start is worth a list only if there are several, and line numbers mean
    // something only within one file.
    if (!total && f.runs > 1)
        print_runs(f, out);
    // Both yields divide by devices, not by records. Eight records of five devices, two of them OK
    // at their first test, give 40.0%.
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
    // A mismatch holds a line number but no file, so the total gives only the count. The lists
    // stand in the sections of the single files.
    if (!total)
        print_mismatches(f.path, f.contradicted_list, f.contradicted, out);
    // These records are counted apart from the contradicted ones, since at a limit the printed
    // digits cannot settle the verdict.
    if (f.open) {
        std::fprintf(out, "  %" PRIu64 " more records have a value that prints equal to a limit,\n"
                          "  where the written verdict may stand either way\n", f.open);
        if (!total)
            print_mismatches(f.path, f.open_list, f.open, out);
    }
}

// Goes over the items several times: limits, points set aside, notes on weak limits, wild points,
// flagged points. Each loop relies on lot.control[i] and lot.total.items[i] being the same item,
// so the two vectors must keep the same order and length.
void print_control(const lot_summary& lot, std::FILE* out)
{
    if (lot.control.empty())
        return;
    std::fprintf(out, "\n== control charts over all records in file order: individuals, limits\n"
                      "   centre +/- 3 s within, robust to wild points: a first pass on the median and\n"
                      "   median moving range sets aside the points beyond its limits, then centre =\n"
                      "   mean and s within = median moving range / 0.954 of the points kept, the\n"
                      "   ranges between each device's first tests (retests left out)\n");
    std::string rules;
    double rate = 0;
    // Each turn clears the lowest bit still set, so 1011 becomes 1010, 1000 and then 0, one turn
    // per rule. rule_index(m) has to name that lowest bit. The rates are simply added, so a point
    // that breaks two rules counts twice and the sum is approximate.
    for (unsigned m = lot.rules; m; m &= m - 1) {
        rules += std::string(rules.empty() ? "" : ", ") + rule_names[rule_index(m)];
        rate += rule_false_alarms[rule_index(m)];
    }
    std::fprintf(out, "   run rules: %s (about %.2f%% of a stable process's points flagged)\n"
                      "     # item                low     high    centre       LCL       UCL  flagged\n",
                 rules.c_str(), 100 * rate);
    for (std::size_t i = 0; i < lot.control.size(); ++i) {
        const item_summary& it = lot.total.items[i];
        const item_control& c = lot.control[i];
        std::string head = fmt_item(it) + " " + fmt_limit(it.key.los) + " " + fmt_limit(it.key.his);
        // A single value has no moving range, and equal values have ranges of zero. Either way
        // there is no width for limits, and the row says which it was.
        if (!c.limits) {
            std::fprintf(out, "%s  %s: no control limits\n", head.c_str(),
                         it.stats.n < 2 ? "fewer than two values" : "no spread");
            continue;
        }
        std::fprintf(out, "%s %9.3f %9.3f %9.3f %8" PRIu64 "\n", head.c_str(), c.limits->centre, c.limits->lcl,
                     c.limits->ucl, c.flagged);
    }
    std::fprintf(out, "\n   aside: points beyond the first pass's limits, left out of centre, s within\n"
                      "     # item                low     high  s within      MR~    MR UCL  aside\n");
    for (std::size_t i = 0; i < lot.control.size(); ++i) {
        const item_summary& it = lot.total.items[i];
        const item_control& c = lot.control[i];
        // The first table already gave the reason for these items, so they are passed over here.
        if (!c.limits)
            continue;
        std::fprintf(out, "%s %s %s %9.4f %8.4f %9.4f %6" PRIu64 "\n", fmt_item(it).c_str(),
                     fmt_limit(it.key.los).c_str(), fmt_limit(it.key.his).c_str(), c.limits->sigma,
                     c.limits->mr_centre, c.limits->mr_ucl, c.limits->set_aside);
    }
    for (std::size_t i = 0; i < lot.control.size(); ++i) {
        const item_summary& it = lot.total.items[i];
        const item_control& c = lot.control[i];
        // An item gets at most one note. Coarse readings come first, as they change how points are
        // judged; the low number of values is mentioned only otherwise.
        if (c.limits && c.limits->coarse)
            std::fprintf(out, "\n  item %d %s: readings in steps of %.3f, coarser than s within %.4f:\n"
                              "  too coarse for these limits; a point counts as beyond a limit only when it\n"
                              "  lies more than one step beyond it\n",
                         it.key.number, it.key.desc.c_str(), c.limits->resolution, c.limits->sigma);
        else if (c.limits && it.stats.n < capability_min_values)
            std::fprintf(out, "\n  item %d %s: limits from %" PRIu64 " values, too few to say much\n",
                         it.key.number, it.key.desc.c_str(), it.stats.n);
    }
    for (std::size_t i = 0; i < lot.control.size(); ++i) {
        const item_summary& it = lot.total.items[i];
        const item_control& c = lot.control[i];
        // Points set aside but not wild do not bring an item into this list. Their number stands
        // in the table above.
        if (!c.limits || !c.limits->wild)
            continue;
        std::fprintf(out, "\n  item %d %s, limits %.3f to %.3f:\n"
                          "  %" PRIu64 " points set aside beyond the first pass's limits %.3f to %.3f\n"
                          "  %" PRIu64 " wild (more than %.0f s within from the centre: dropouts, overloads):\n",
                     it.key.number, it.key.desc.c_str(), static_cast<double>(it.key.los),
                     static_cast<double>(it.key.his), c.limits->set_aside, c.limits->phase1_lcl, c.limits->phase1_ucl,
                     c.limits->wild, wild_sigmas);
        // s.file is an index into lot.files. Unread files have to keep their entries there, or the
        // lines would be printed under the wrong path.
        for (const rule_signal& s : c.wild)
            std::fprintf(out, "    %s:%ld: d=%u %.3f: wild\n", lot.files[s.file].path.c_str(), s.line, s.dnum,
                         static_cast<double>(s.value));
        // c.wild holds only the points kept for listing, while limits->wild counts all of them.
        if (c.limits->wild > c.wild.size())
            std::fprintf(out, "    ... and %" PRIu64 " more\n", c.limits->wild - c.wild.size());
    }
    for (std::size_t i = 0; i < lot.control.size(); ++i) {
        const item_summary& it = lot.total.items[i];
        const item_control& c = lot.control[i];
        if (!c.flagged)
            continue;
        std::fprintf(out, "\n  item %d %s, limits %.3f to %.3f: %" PRIu64 " points flagged\n", it.key.number,
                     it.key.desc.c_str(), static_cast<double>(it.key.los), static_cast<double>(it.key.his), c.flagged);
        // A point can break several rules at once, so these counts may add up to more than the
        // flagged points.
        for (std::size_t r = 0; r < rule_count; ++r)
            if (c.points[r])
                std::fprintf(out, "  %8" PRIu64 " %s\n", c.points[r], rule_names[r]);
        for (const rule_signal& s : c.signals)
            std::fprintf(out, "    %s:%ld: d=%u %.3f: %s\n", lot.files[s.file].path.c_str(), s.line, s.dnum,
                         static_cast<double>(s.value), rule_list(s.rules).c_str());
        if (c.flagged > c.signals.size())
            std::fprintf(out, "    ... and %" PRIu64 " more\n", c.flagged - c.signals.size());
    }
}

} // namespace

// Explains what the report counts as a device, depending on by_run. It returns string literals, so
// the caller has nothing to free, and it stands outside the unnamed namespace, where other code
// can link to it.
const char* device_rule_text(bool by_run)
{
    return by_run ? "devices are counted per run; a run starts at a header and where the device\n"
                    "number falls back to 0 or 1 from more than one above it (65535 to 0: wrapped)"
                  : "devices are known by number over the whole file (--no-runs): a number tested\n"
                    "in two runs counts as retested";
}

// Prints the heading, a section for each file in the order given, the total and the control
// charts. The stream stays open; closing it is up to the caller.
void print_summary(const lot_summary& lot, std::FILE* out)
{
    std::fprintf(out, "m2-report: %zu file%s, %" PRIu64 " records\n%s\n", lot.files.size(),
                 lot.files.size() == 1 ? "" : "s", lot.total.records, device_rule_text(lot.by_run));
    for (const file_summary& f : lot.files)
        print_file(f, false, out);
    // With one file the total would only repeat that file's section.
    if (lot.files.size() > 1) {
        // The summary is const, so the reason for an unread total is filled into a copy. It is
        // needed when none of the files could be read, as print_file() then prints nothing but
        // that reason.
        file_summary t = lot.total;
        if (!t.read)
            t.not_read_reason = "no file could be read";
        print_file(t, true, out);
    }
    print_control(lot, out);
}
