// What the data files say: per file and over all files the records, devices,
// retests and yields, per item the statistics against the header's limits, the
// items that fail devices, and the records whose written verdict disagrees with
// their values. Built in one streaming pass; printed as plain 80-column text.
#pragma once

#include "report/datafile_read.h"
#include "report/item_stats.h"

#include <cstdint>
#include <cstdio>
#include <functional>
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
    item_stats stats;                // finite values only
    std::uint64_t values = 0;        // all values, finite or not
    std::uint64_t outside = 0;       // values the station would fail
    std::uint64_t failed_tests = 0;  // records written NG with this item outside
    std::uint64_t failed_devices = 0;// devices whose last record is NG with this item outside
};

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

struct file_summary {
    std::string path;
    bool read = false;               // false: missing or refused
    std::string not_read_reason;
    std::vector<header_info> headers;
    std::uint64_t records = 0, devices = 0, retests = 0, first_ok = 0, final_ok = 0;
    std::vector<item_summary> items;
    // Disagreements: contradicted outright, or open because a value lies
    // within the file's rounding of a limit.
    std::uint64_t contradicted = 0, open = 0;
    std::vector<verdict_mismatch> contradicted_list, open_list; // the first few
    std::uint64_t skipped_lines = 0; // malformed, cut short or under a bad header
    std::uint64_t cut_short = 0, further_headers = 0;
    std::uint64_t files = 0;         // files read (1, or the count for the total)
};

struct lot_summary {
    std::vector<file_summary> files;
    file_summary total;
};

struct summary_options {
    std::size_t keep = 20;           // disagreements kept per file for listing
    // Each problem as it is found, with the file it is in.
    std::function<void(const std::string& path, const datafile_problem&)> on_problem;
};

lot_summary summarize(const std::vector<std::string>& paths, const summary_options& opt);
void merge_summary(file_summary& total, const file_summary& f, std::size_t keep);

// One item's index in a summary's item list, added when new.
std::size_t item_index(std::vector<item_summary>& items, const item_key& key);

void print_summary(const lot_summary& lot, std::FILE* out);

// "file:line: message", as the problems are shown.
std::string problem_text(const std::string& path, const datafile_problem& p);
