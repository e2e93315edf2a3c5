// What the data files say: per file and over all files the records, runs,
// devices, retests and yields, per item the statistics and capability against
// the header's limits, the items that fail devices (a Pareto), the devices
// that failed and then passed (false fails), the records whose written
// verdict disagrees with their values, and over all files the control charts
// of each item with the run rules they break. Built in one read of each file,
// its records parsed in parallel where the file is large, which keeps each
// item's values compactly; the control charts are then worked out from those,
// side by side.
#pragma once

#include "report/figures/chart_data.h"
#include "report/read/datafile_read.h"
#include "report/figures/item_stats.h"
#include "report/figures/spc.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// An item as a header names it; items of several files or headers are pooled
// only when all of this is equal.
struct item_key {
    int number = 0;
    std::string desc, unit;
    float his = 0, los = 0;
    bool operator==(const item_key&) const = default;
};

struct item_summary {
    item_key key;
    item_stats stats;                // finite values; ranges between consecutive ones under one header
    // The headline figures' footing, from the control pass: the finite values
    // that are not wild, and s within by the control chart's method (median
    // moving range / 0.954 of the points it keeps, over each device's first
    // test of a run); for the total, the chart's own s within.
    item_stats kept;
    std::optional<double> within;
    std::uint64_t values = 0;        // all values, finite or not
    std::uint64_t outside = 0;       // values the station would fail
    std::uint64_t failed_tests = 0;  // records written NG with this item outside
    std::uint64_t devices_failed = 0;// devices with a record written NG with this item outside
    std::uint64_t failed_devices = 0;// devices whose last record is NG with this item outside
    std::uint64_t false_fails = 0;   // devices failed with this item outside, then passed
    std::uint64_t wild = 0;          // finite values beyond any plausible spread, by the control limits over all files
};

// Capability from the values that are not wild against the robust s within
// (the headline), and from every finite value against the mean moving range
// (beside it: what wild values do to it).
capability item_capability(const item_summary& it);
capability all_values_capability(const item_summary& it);

struct verdict_mismatch {
    long line = 0;
    unsigned dnum = 0;
    bool written_ok = false;
    std::string detail;
};

struct header_info {
    long line = 0;
    std::string test_item, test_mode, data_path;
};

// Where a run of the station starts: the first record of a header, a device
// number that falls back to 0 or 1, or the counter wrapping from 65535 to 0.
enum class run_kind { header, restart, wrap };
struct run_start {
    long line = 0;
    run_kind kind = run_kind::header;
    unsigned before = 0, dnum = 0;   // device numbers of the record before and of this one
};

struct file_summary {
    std::string path;
    bool read = false;               // false: missing or refused
    std::string not_read_reason;
    std::vector<header_info> headers;
    std::uint64_t records = 0, devices = 0, retests = 0, first_ok = 0, final_ok = 0;
    std::uint64_t runs = 0;
    std::vector<run_start> run_list; // the first few
    std::uint64_t false_fails = 0;   // devices that failed and then passed on retest
    std::vector<item_summary> items;
    // Disagreements: contradicted outright, or open because a value prints
    // equal to a limit.
    std::uint64_t contradicted = 0, open = 0;
    std::vector<verdict_mismatch> contradicted_list, open_list; // the first few
    std::uint64_t skipped_lines = 0; // malformed, cut short or under a bad header
    std::uint64_t cut_short = 0, further_headers = 0;
    std::uint64_t files = 0;         // files read (1, or the count for the total)
};

// A point that breaks a run rule.
struct rule_signal {
    std::size_t file = 0;            // index into lot_summary::files
    long line = 0;
    unsigned dnum = 0;
    float value = 0;
    unsigned rules = 0;              // mask of rule_ bits
    std::uint64_t point = 0;         // its index among the item's points on the chart
};

// The control chart of one item over all files, in file order.
struct item_control {
    std::optional<control_limits> limits; // none without a spread
    std::array<std::uint64_t, rule_count> points{}; // points flagged, per rule
    std::uint64_t flagged = 0;            // points flagged by any rule
    std::vector<rule_signal> signals;     // the first few
    std::vector<rule_signal> wild;        // the first few wild points (all set aside)
    item_chart chart;
};

struct lot_summary {
    std::vector<file_summary> files;
    file_summary total;
    std::vector<item_control> control;    // one per item of total.items
    bool by_run = true;                   // devices counted per run, not per file
    unsigned rules = rules_default;       // the run rules checked
};

// One input of a summary: its name and how to hand its headers, records and
// problems, in file order, to a sink; false when it could not be read at all.
struct record_source {
    std::string path;
    std::function<bool(datafile_sink&)> read;
};
record_source file_source(const std::string& path);

// A record as the summary saw it, for exports that go record by record.
struct record_view {
    const std::string& path;
    const datafile_record& record;
    std::uint64_t run;               // 1, 2, ... within the file
    bool judged_ok;                  // the verdict recomputed from values and limits
};

struct summary_options {
    std::size_t keep = 20;           // disagreements, run starts and signals kept for listing
    bool by_run = true;              // false: devices known by number over the whole file
    unsigned rules = rules_default;  // the run rules to check (rule_ bits)
    // Whether to gather what the charts draw (the bins, columns and points
    // of item_chart); without, only each chart's count of points (seen) is.
    bool charts = true;
    // What the items' values may take in memory for the control charts;
    // more goes to a temporary file.
    std::size_t series_budget = 64 << 20;
    // Each problem as it is found, with the file it is in.
    std::function<void(const std::string& path, const datafile_problem&)> on_problem;
    // Each readable record.
    std::function<void(const record_view&)> on_record;
    // What the summary wants said about itself (its values kept in memory
    // for want of a temporary file).
    std::function<void(const std::string&)> on_notice;
};

lot_summary summarize(const std::vector<record_source>& sources, const summary_options& opt);
lot_summary summarize(const std::vector<std::string>& paths, const summary_options& opt);
void merge_summary(file_summary& total, const file_summary& f, std::size_t keep);

// One item's index in a summary's item list, added when new.
std::size_t item_index(std::vector<item_summary>& items, const item_key& key);

// The Pareto of failures: items with devices failed, most first.
std::vector<const item_summary*> pareto(const std::vector<item_summary>& items);

// Names in natural order: runs of digits compared as numbers, so that
// LINE2 comes before LINE10, the rest byte by byte.
bool natural_less(const std::string& a, const std::string& b);

// "file:line: message", as the problems are shown.
std::string problem_text(const std::string& path, const datafile_problem& p);
