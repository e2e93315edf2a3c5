// Builds the summary from the records as they stream past.
// Devices are tracked in a table indexed by device number (the station's
// counter is 16 bits) and counted at the end of each run. The control charts
// need each item's values in order, and are worked out from a compact copy
// kept in the same pass: 4 bytes a value and 7 a record, 31 MB per million
// records of six items, so each file is read once. The counts of each item's
// readings and of its moving ranges, which its limits' medians come from, are
// taken in that pass too; the copy is then read twice per item (one item per
// core at a time): for the few values the Phase-I limits set aside, a few
// dozen floats compared at once, and for the chart.
#include "report/figures/summary.h"

#include "report/figures/device_run.h"
#include "report/figures/judge.h"
#include "report/figures/spill.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <sched.h>
#include <system_error>
#include <thread>

namespace {

struct device_state {
    std::uint32_t tests = 0;
    bool first_ok = false, last_ok = false;
    bool failed_since_pass = false, false_fail = false;
    // Items outside, by index into the file's item list; items past the 64th
    // of one file are not blamed per device.
    std::uint64_t last_fail = 0;     // in its last record, when NG
    std::uint64_t ever_fail = 0;     // in any record written NG
    std::uint64_t pending_fail = 0;  // in the NG records since its last OK
    std::uint64_t false_fail_items = 0;
};

void count_items(std::vector<item_summary>& items, std::uint64_t mask, std::uint64_t item_summary::*field)
{
    for (std::uint64_t m = mask; m; m &= m - 1)
        ++(items[static_cast<std::size_t>(__builtin_ctzll(m))].*field);
}

std::string format3(float x)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", static_cast<double>(x));
    return b;
}

// Previous finite value per position of the header, for the moving ranges.
struct range_state {
    std::vector<double> prev; // NaN before the first
    void reset(std::size_t n) { prev.assign(n, std::numeric_limits<double>::quiet_NaN()); }
    // The moving range of this value, or -1 when it is the first.
    double next(std::size_t i, double x)
    {
        double r = std::isnan(prev[i]) ? -1 : std::fabs(x - prev[i]);
        prev[i] = x;
        return r;
    }
};

// Each item's values over all files in file order, non-finite ones too, and
// where each record is, for the control charts.
struct item_series {
    item_key key;
    spill_column<float> values;
    // The counts of its finite readings and of their moving ranges between
    // devices' first tests (in thousandths), as the limits take them.
    thousandths_counts counts, ranges;
    // A header's values of the item: from value first on, `stride` values
    // (the item's positions in the header) per record from record first on.
    struct segment {
        std::uint64_t first_value, first_record;
        std::uint32_t stride;
        std::uint32_t file;
    };
    std::vector<segment> segments;
};

struct series_store {
    explicit series_store(std::size_t budget) : file(budget) {}
    spill_file file;
    std::vector<item_series> items;
    spill_column<std::uint32_t> lines{file}; // per record over all files
    spill_column<std::uint16_t> dnums{file};
    spill_column<std::uint8_t> first{file};  // the device's first test of its run

    std::size_t index(const item_key& key)
    {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].key == key)
                return i;
        items.push_back({key, spill_column<float>(file), {}, {}, {}});
        return items.size() - 1;
    }
};

class summary_sink : public datafile_sink {
public:
    summary_sink(file_summary& f, std::vector<device_state>& devices, series_store& series, std::uint32_t file,
                 const summary_options& opt)
        : f_(f), dev_(devices), series_(series), file_(file), opt_(opt)
    {
    }

    void on_header(const datafile_header& h) override
    {
        f_.headers.push_back({h.line, h.test_item, h.test_mode, h.data_path});
        limits_ = h.items;
        group_.clear();
        series_of_.clear();
        for (const item_limit& it : h.items) {
            item_key key{it.number, it.desc, it.unit, it.his, it.los};
            group_.push_back(item_index(f_.items, key));
            series_of_.push_back(series_.index(key));
        }
        // One segment per item of the header, however many positions it has.
        std::vector<std::uint32_t> stride(series_.items.size(), 0);
        for (std::size_t g : series_of_)
            ++stride[g];
        for (std::size_t g : series_of_) {
            item_series& s = series_.items[g];
            if (stride[g] == 0)
                continue;
            s.segments.push_back({s.values.size(), series_.lines.size(), stride[g], file_});
            stride[g] = 0;
        }
        ranges_.reset(h.items.size());
        first_before_.assign(h.items.size(), no_reading);
        new_header_ = true;
    }

    void on_record(const datafile_record& r) override
    {
        ++f_.records;
        track_run(r);
        series_.lines.push_back(static_cast<std::uint32_t>(r.line));
        series_.dnums.push_back(static_cast<std::uint16_t>(r.dnum));
        const bool first_test = dev_[r.dnum].tests == 0;
        series_.first.push_back(first_test);
        bool all_pass = true;
        std::uint64_t fail = 0;
        const std::size_t n = r.values.size();
        for (std::size_t i = 0; i < n; ++i) {
            float v = r.values[i];
            item_series& series = series_.items[series_of_[i]];
            series.values.push_back(v);
            item_summary& it = f_.items[group_[i]];
            ++it.values;
            if (std::isfinite(v)) {
                it.stats.add(v);
                double range = ranges_.next(i, v);
                if (range >= 0)
                    it.stats.add_range(range);
                std::int64_t k = thousandths(v);
                series.counts.add(k);
                if (first_test) {
                    if (first_before_[i] != no_reading)
                        series.ranges.add(spc_detail::distance(k, first_before_[i]));
                    first_before_[i] = k;
                }
            }
            if (!judge_pass(v, limits_[i].his, limits_[i].los)) {
                ++it.outside;
                all_pass = false;
                if (group_[i] < 64)
                    fail |= std::uint64_t{1} << group_[i];
                if (!r.ok)
                    ++it.failed_tests;
            }
        }
        device_state& d = dev_[r.dnum];
        if (d.tests == 0) {
            touched_.push_back(static_cast<std::uint16_t>(r.dnum));
            d.first_ok = r.ok;
        }
        ++d.tests;
        d.last_ok = r.ok;
        if (r.ok) {
            if (d.failed_since_pass) {
                d.false_fail = true;
                d.false_fail_items |= d.pending_fail;
            }
            d.failed_since_pass = false;
            d.pending_fail = 0;
            d.last_fail = 0;
        } else {
            d.failed_since_pass = true;
            d.pending_fail |= fail;
            d.ever_fail |= fail;
            d.last_fail = fail;
        }
        if (all_pass != r.ok)
            mismatch(r);
        if (opt_.on_record)
            opt_.on_record({f_.path, r, f_.runs, all_pass});
    }

    void on_problem(const datafile_problem& p) override
    {
        switch (p.kind) {
        case problem_kind::malformed:
        case problem_kind::bad_header:
            ++f_.skipped_lines;
            break;
        case problem_kind::cut_short:
            ++f_.skipped_lines;
            ++f_.cut_short;
            break;
        case problem_kind::header_again:
            ++f_.further_headers;
            break;
        case problem_kind::missing:
        case problem_kind::no_header:
        case problem_kind::not_regular:
            f_.not_read_reason = p.message;
            break;
        case problem_kind::no_limit:
        case problem_kind::changed:
            break;
        }
        if (opt_.on_problem)
            opt_.on_problem(f_.path, p);
    }

    // Counts the devices of the run that ends and clears the table.
    void finish_run()
    {
        f_.devices += touched_.size();
        for (std::uint16_t num : touched_) {
            device_state& d = dev_[num];
            if (d.tests > 1)
                ++f_.retests;
            if (d.first_ok)
                ++f_.first_ok;
            if (d.last_ok)
                ++f_.final_ok;
            if (d.false_fail)
                ++f_.false_fails;
            count_items(f_.items, d.last_ok ? 0 : d.last_fail, &item_summary::failed_devices);
            count_items(f_.items, d.ever_fail, &item_summary::devices_failed);
            count_items(f_.items, d.false_fail_items, &item_summary::false_fails);
            d = device_state{};
        }
        touched_.clear();
    }

private:
    // A run starts with each header's first record and, when devices are
    // counted per run, as starts_device_run says.
    void track_run(const datafile_record& r)
    {
        run_start s{r.line, run_kind::header, prev_dnum_, r.dnum};
        bool starts = false;
        if (new_header_) {
            starts = f_.runs == 0 || opt_.by_run;
        } else if (opt_.by_run && starts_device_run(false, prev_dnum_, r.dnum)) {
            starts = true;
            s.kind = prev_dnum_ == 65535 && r.dnum == 0 ? run_kind::wrap : run_kind::restart;
        }
        new_header_ = false;
        prev_dnum_ = r.dnum;
        if (!starts)
            return;
        finish_run();
        ++f_.runs;
        if (f_.run_list.size() < opt_.keep)
            f_.run_list.push_back(s);
    }

    void mismatch(const datafile_record& r)
    {
        bool open = true;
        std::string detail;
        auto add = [&](const item_limit& lim, std::size_t i, const std::string& what) {
            if (!detail.empty())
                detail += "; ";
            detail += "item " + std::to_string(lim.number) + " " + lim.desc + " " + std::string(r.texts[i]) + what;
        };
        for (std::size_t i = 0; r.ok && i < r.values.size(); ++i) {
            const item_limit& lim = limits_[i];
            float v = r.values[i];
            if (judge_pass(v, lim.his, lim.los))
                continue;
            // Written OK: each failing value must print equal to a limit to leave it open.
            open = open && printed_at_limit(r.texts[i], lim) != at_limit::none;
            add(lim, i, v > lim.his ? " is above " + format3(lim.his) : " is below " + format3(lim.los));
        }
        if (!r.ok) {
            open = false;
            for (std::size_t i = 0; i < r.values.size(); ++i) {
                const item_limit& lim = limits_[i];
                at_limit at = printed_at_limit(r.texts[i], lim);
                if (at == at_limit::none)
                    continue;
                open = true;
                add(lim, i, at == at_limit::high ? " is at its high limit " + format3(lim.his)
                                                 : " is at its low limit " + format3(lim.los));
            }
            if (!open)
                detail = "every value is within its limits";
        }
        verdict_mismatch m{r.line, r.dnum, r.ok, detail};
        std::uint64_t& count = open ? f_.open : f_.contradicted;
        std::vector<verdict_mismatch>& list = open ? f_.open_list : f_.contradicted_list;
        ++count;
        if (list.size() < opt_.keep)
            list.push_back(std::move(m));
    }

    file_summary& f_;
    std::vector<device_state>& dev_;
    series_store& series_;
    std::uint32_t file_;
    const summary_options& opt_;
    std::vector<item_limit> limits_;
    std::vector<std::size_t> group_, series_of_;
    std::vector<std::uint16_t> touched_;
    range_state ranges_;
    // Per position in the header, the reading of the last device's first
    // test, for the limits' moving ranges.
    static constexpr std::int64_t no_reading = std::numeric_limits<std::int64_t>::min();
    std::vector<std::int64_t> first_before_;
    bool new_header_ = false;
    unsigned prev_dnum_ = 0;
};

// Each finite value of an item's series in test order, as f(v, k, rec,
// prev): k its reading in thousandths, rec its record, and prev, for a
// device's first test of its run, the reading of the first test before it
// at the same place in the header (no_prev at a header's first), else
// not_first; on_segment(seg) before each header's values.
constexpr std::int64_t not_first = std::numeric_limits<std::int64_t>::min(), no_prev = not_first + 1;
template <class Segment, class Value>
void walk_series(const series_store& store, const item_series& s, Segment&& on_segment, Value&& f)
{
    constexpr std::size_t block = spill_column<float>::block;
    spill_column<float>::reader values(s.values);
    spill_column<std::uint8_t>::reader first(store.first);
    std::vector<std::int64_t> prev;
    for (std::size_t k = 0; k < s.segments.size(); ++k) {
        const item_series::segment& seg = s.segments[k];
        std::uint64_t end = k + 1 < s.segments.size() ? s.segments[k + 1].first_value : s.values.size();
        on_segment(seg);
        // The item's values of a record one after another, `stride` of them.
        prev.assign(seg.stride, no_prev);
        std::uint64_t rec = seg.first_record;
        std::uint32_t pos = 0;
        bool first_test = false;
        for (std::uint64_t i = seg.first_value; i < end;) {
            // A block of the values at a time.
            const std::uint64_t base = i / block * block, stop = std::min<std::uint64_t>(end, base + block);
            const float* data = values.data(i / block);
            for (; i < stop; ++i, pos = pos + 1 == seg.stride ? 0 : pos + 1) {
                if (pos == 0) {
                    rec += i > seg.first_value;
                    first_test = first[rec] != 0;
                }
                float v = data[i - base];
                if (!std::isfinite(v))
                    continue;
                std::int64_t kv = thousandths(v);
                if (!first_test) {
                    f(v, kv, rec, not_first);
                    continue;
                }
                f(v, kv, rec, prev[pos]);
                prev[pos] = kv;
            }
        }
    }
}

// The least float whose reading in thousandths is `at` or more (+inf when
// none is), so that below it lie exactly the floats whose readings are
// less: readings rise with the floats, which are searched in their order.
float least_float_reading(std::int64_t at)
{
    auto float_of = [](std::int64_t key) {
        std::uint32_t bits = key < 0 ? static_cast<std::uint32_t>(-key) | 0x80000000u : static_cast<std::uint32_t>(key);
        return std::bit_cast<float>(bits);
    };
    std::int64_t lo = -0x7f800000, hi = 0x7f800000; // -inf and +inf
    if (thousandths(float_of(hi)) < at)
        return std::numeric_limits<float>::infinity();
    while (lo < hi) {
        std::int64_t mid = lo + (hi - lo) / 2;
        if (thousandths(float_of(mid)) >= at)
            hi = mid;
        else
            lo = mid + 1;
    }
    return float_of(lo);
}

// The moving ranges between first tests with neither end set aside: all of
// them, less those with an end in the band. The values that may be set aside
// are found a few dozen at a time by comparing the floats with two bounds,
// and only those are looked at closely, with the first tests before and
// after them at the same place in the header.
thousandths_counts kept_ranges_of(const series_store& store, const item_series& s, const reading_band& aside)
{
    thousandths_counts kept = s.ranges;
    const float below = least_float_reading(aside.lo), from = least_float_reading(aside.hi);
    constexpr std::size_t block = spill_column<float>::block, group = 64;
    spill_column<float>::reader values(s.values), near(s.values);
    spill_column<std::uint8_t>::reader first(store.first);
    for (std::size_t g = 0; g < s.segments.size(); ++g) {
        const item_series::segment& seg = s.segments[g];
        std::uint64_t end = g + 1 < s.segments.size() ? s.segments[g + 1].first_value : s.values.size();
        // Value j as a reading of a device's first test, if it is one.
        auto first_test = [&](std::uint64_t j, std::int64_t& k) {
            float v = near[j];
            if (!std::isfinite(v) || !first[seg.first_record + (j - seg.first_value) / seg.stride])
                return false;
            k = thousandths(v);
            return true;
        };
        for (std::uint64_t i = seg.first_value; i < end;) {
            const std::uint64_t base = i / block * block, stop = std::min<std::uint64_t>(end, base + block);
            const float* data = values.data(i / block);
            for (; i < stop;) {
                const std::uint64_t n = std::min<std::uint64_t>(group, stop - i);
                const float* v = data + (i - base);
                bool any = false;
                for (std::uint64_t j = 0; j < n; ++j)
                    any |= (v[j] < below) | (v[j] >= from);
                for (std::uint64_t j = i; any && j < i + n; ++j) {
                    std::int64_t k = 0, other = 0;
                    if (!(v[j - i] < below || v[j - i] >= from) || !first_test(j, k) || !aside.outside(k))
                        continue;
                    // A range to the first test before is set aside here; one
                    // to the next, unless that is set aside too and takes it.
                    for (std::uint64_t p = j; p >= seg.first_value + seg.stride;) {
                        p -= seg.stride;
                        if (first_test(p, other)) {
                            kept.remove(spc_detail::distance(k, other));
                            break;
                        }
                    }
                    for (std::uint64_t q = j + seg.stride; q < end; q += seg.stride) {
                        if (first_test(q, other)) {
                            if (!aside.outside(other))
                                kept.remove(spc_detail::distance(k, other));
                            break;
                        }
                    }
                }
                i += n;
            }
        }
    }
    return kept;
}

// The robust control limits of one item from the counts taken while the
// files were read.
std::optional<control_limits> limits_of(const series_store& store, const item_series& s)
{
    return estimate_control_limits_from_counts(
        s.counts, s.ranges, [&](const reading_band& aside) { return kept_ranges_of(store, s, aside); });
}

// The control chart of one item from its series: the limits from its finite
// values, then each of them in order against the limits and into the charts.
// Files' values of the item are consecutive in the series, so each file's
// wild values are counted on the way.
item_control control_of(lot_summary& lot, const series_store& store, const item_series& s, item_summary& it,
                        const summary_options& opt)
{
    item_control c;
    const thousandths_counts& counts = s.counts;
    c.limits = limits_of(store, s);
    // The histogram and run chart show the plausible values: wild ones are
    // clipped and counted rather than stretching the axes.
    item_stats shown = it.stats;
    if (c.limits && c.limits->wild) {
        shown = {};
        counts.each([&](std::int64_t k, std::uint64_t n) {
            if (double x = static_cast<double>(k) / 1000; !wild_value(*c.limits, x))
                shown.add(x, n);
        });
    }
    c.chart = plan_chart(it, shown);
    it.kept = shown;
    it.within = c.limits ? std::optional<double>(c.limits->sigma) : std::nullopt;
    if (c.limits)
        plan_control_axes(c.chart, it, *c.limits);
    run_rules rules(c.limits.value_or(control_limits{}), opt.rules);
    const std::size_t keep = opt.keep;
    // The tests on each value as bands of readings, in thousandths: none
    // without limits.
    reading_band aside, wild_at, beyond;
    if (c.limits) {
        aside = set_aside_band(*c.limits);
        wild_at = wild_band(*c.limits);
        beyond = rules.beyond_3s();
    }
    const bool beyond_only = rules.mask() == rule_beyond_3s;
    std::size_t file = lot.files.size();
    item_summary* file_item = nullptr;
    item_stats file_kept;
    std::uint64_t file_wild = 0;
    chart_feed chart(c.chart);
    // Each file's own s within, by the chart's method: its moving ranges
    // between first tests that were not set aside.
    thousandths_counts file_ranges;
    auto end_file = [&] {
        if (!file_item)
            return;
        double sw = sigma_of_ranges(file_ranges);
        file_item->within = sw > 0 && std::isfinite(sw) ? std::optional<double>(sw) : std::nullopt;
        file_item->kept = file_kept;
        file_item->wild = file_wild;
        file_ranges = {};
    };
    auto on_segment = [&](const item_series::segment& seg) {
        if (seg.file == file)
            return;
        end_file();
        file = seg.file;
        c.chart.file_starts.push_back(chart.seen());
        std::vector<item_summary>& items = lot.files[file].items;
        auto f = std::find_if(items.begin(), items.end(), [&](const item_summary& x) { return x.key == it.key; });
        file_item = f == items.end() ? nullptr : &*f;
        file_kept = {};
        file_wild = 0;
    };
    walk_series(store, s, on_segment, [&](float v, std::int64_t kv, std::uint64_t rec, std::int64_t prev) {
        std::int64_t d = -1;
        if (prev != not_first && prev != no_prev) {
            d = spc_detail::distance(kv, prev);
            if (!aside.outside(kv) && !aside.outside(prev))
                file_ranges.add(d);
        }
        unsigned hit = !c.limits     ? 0
                       : beyond_only ? (beyond.outside(kv) ? rule_beyond_3s : 0)
                                     : rules.add(static_cast<double>(kv) / 1000);
        if (!opt.charts) {
            chart.count();
        } else {
            chart.add(v, d < 0 ? -1 : static_cast<double>(d) / 1000, hit);
            // Few enough to be drawn one by one: each point's place, for its tooltip.
            if (c.chart.points)
                c.chart.refs.push_back({file, static_cast<long>(store.lines.at(rec)), store.dnums.at(rec)});
        }
        bool wild = wild_at.outside(kv);
        file_wild += wild;
        if (!wild)
            file_kept.add(v);
        if (!hit && !wild)
            return;
        // Where the point is, looked up for the few listed alone.
        auto sig = [&] {
            return rule_signal{file, static_cast<long>(store.lines.at(rec)), store.dnums.at(rec), v, hit,
                               chart.seen() - 1};
        };
        if (wild && c.wild.size() < keep)
            c.wild.push_back(sig());
        if (!hit)
            return;
        ++c.flagged;
        for (unsigned m = hit; m; m &= m - 1)
            ++c.points[rule_index(m)];
        if (c.signals.size() < keep)
            c.signals.push_back(sig());
    });
    end_file();
    chart.done();
    return c;
}

// The cores this process may run on.
unsigned usable_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The items' charts side by side, one thread each up to the cores there are:
// each writes only its own chart and its own item's counts.
void control_pass(lot_summary& lot, series_store& series, const summary_options& opt)
{
    std::vector<const item_series*> of;
    for (const item_summary& it : lot.total.items)
        of.push_back(&series.items[series.index(it.key)]);
    lot.control.resize(of.size());
    std::atomic<std::size_t> next{0};
    // An item whose thread ran out of memory is worked out again below, alone.
    std::vector<std::uint8_t> again(of.size(), 0);
    auto work = [&] {
        for (std::size_t g; (g = next++) < of.size();) {
            try {
                lot.control[g] = control_of(lot, series, *of[g], lot.total.items[g], opt);
            } catch (const std::bad_alloc&) {
                again[g] = 1;
            }
        }
    };
    std::size_t threads = std::min<std::size_t>(of.size(), usable_cores());
    {
        std::vector<std::jthread> pool;
        try {
            for (std::size_t t = 1; t < threads; ++t)
                pool.emplace_back(work);
        } catch (const std::system_error&) {
            // No more threads to be had (a limit on processes or memory):
            // the ones made and this one share the items.
        }
        work();
    }
    for (std::size_t g = 0; g < of.size(); ++g)
        if (again[g])
            lot.control[g] = control_of(lot, series, *of[g], lot.total.items[g], opt);
    for (item_summary& it : lot.total.items)
        it.wild = 0;
    for (const file_summary& f : lot.files)
        for (const item_summary& fi : f.items)
            lot.total.items[item_index(lot.total.items, fi.key)].wild += fi.wild;
}

} // namespace

std::size_t item_index(std::vector<item_summary>& items, const item_key& key)
{
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].key == key)
            return i;
    items.push_back({});
    items.back().key = key;
    return items.size() - 1;
}

capability item_capability(const item_summary& it)
{
    return capability_of(it.kept, it.within, it.key.his, it.key.los);
}

capability all_values_capability(const item_summary& it)
{
    return capability_of(it.stats, it.key.his, it.key.los);
}

std::vector<const item_summary*> pareto(const std::vector<item_summary>& items)
{
    std::vector<const item_summary*> failing;
    for (const item_summary& it : items)
        if (it.devices_failed > 0)
            failing.push_back(&it);
    std::stable_sort(failing.begin(), failing.end(), [](const item_summary* a, const item_summary* b) {
        return a->devices_failed != b->devices_failed ? a->devices_failed > b->devices_failed
                                                      : a->failed_tests > b->failed_tests;
    });
    return failing;
}

void merge_summary(file_summary& total, const file_summary& f, std::size_t keep)
{
    if (!f.read)
        return;
    total.read = true;
    total.files += f.files;
    total.records += f.records;
    total.devices += f.devices;
    total.runs += f.runs;
    total.retests += f.retests;
    total.first_ok += f.first_ok;
    total.final_ok += f.final_ok;
    total.false_fails += f.false_fails;
    total.contradicted += f.contradicted;
    total.open += f.open;
    total.skipped_lines += f.skipped_lines;
    total.cut_short += f.cut_short;
    total.further_headers += f.further_headers;
    for (const verdict_mismatch& m : f.contradicted_list)
        if (total.contradicted_list.size() < keep)
            total.contradicted_list.push_back(m);
    for (const item_summary& it : f.items) {
        item_summary& t = total.items[item_index(total.items, it.key)];
        t.stats.merge(it.stats);
        t.values += it.values;
        t.outside += it.outside;
        t.failed_tests += it.failed_tests;
        t.devices_failed += it.devices_failed;
        t.failed_devices += it.failed_devices;
        t.false_fails += it.false_fails;
    }
}

record_source file_source(const std::string& path)
{
    return {path, [path](datafile_sink& sink) { return datafile_read_parallel(path, sink, usable_cores()); }};
}

lot_summary summarize(const std::vector<std::string>& paths, const summary_options& opt)
{
    std::vector<record_source> sources;
    for (const std::string& p : paths)
        sources.push_back(file_source(p));
    return summarize(sources, opt);
}

lot_summary summarize(const std::vector<record_source>& sources, const summary_options& opt)
{
    lot_summary lot;
    lot.by_run = opt.by_run;
    std::vector<device_state> devices(65536);
    series_store series(opt.series_budget);
    for (const record_source& src : sources) {
        file_summary f;
        f.path = src.path;
        summary_sink sink(f, devices, series, static_cast<std::uint32_t>(lot.files.size()), opt);
        f.read = src.read(sink);
        sink.finish_run();
        f.files = f.read ? 1 : 0;
        merge_summary(lot.total, f, opt.keep);
        lot.files.push_back(std::move(f));
    }
    lot.rules = opt.rules;
    if (std::string why = series.file.take_trouble(); !why.empty() && opt.on_notice)
        opt.on_notice(why);
    control_pass(lot, series, opt);
    return lot;
}

bool natural_less(const std::string& a, const std::string& b)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t i0 = i, j0 = j;
            while (i0 < a.size() && a[i0] == '0')
                ++i0;
            while (j0 < b.size() && b[j0] == '0')
                ++j0;
            std::size_t i1 = i0, j1 = j0;
            while (i1 < a.size() && digit(a[i1]))
                ++i1;
            while (j1 < b.size() && digit(b[j1]))
                ++j1;
            if (i1 - i0 != j1 - j0)
                return i1 - i0 < j1 - j0;
            if (int c = a.compare(i0, i1 - i0, b, j0, j1 - j0); c != 0)
                return c < 0;
            i = i1;
            j = j1;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::string problem_text(const std::string& path, const datafile_problem& p)
{
    if (p.line > 0)
        return path + ":" + std::to_string(p.line) + ": " + p.message;
    return path + ": " + p.message;
}
