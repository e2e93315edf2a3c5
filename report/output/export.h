// The summary for other programs: CSV files for a spreadsheet or a
// statistics package (records.csv, one row per record as the first pass
// reads it; items.csv, one row per file and item) and one JSON document of
// the whole summary. The JSON schema is documented in docs/m2-report.1.md.
#pragma once

#include "report/figures/summary.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class csv_export {
public:
    csv_export() = default;
    csv_export(const csv_export&) = delete;
    csv_export& operator=(const csv_export&) = delete;
    ~csv_export();

    // Creates the folder when it is missing and starts records.csv.
    bool open(const std::string& dir, std::string& error);
    void record(const record_view& v);
    // Ends records.csv and writes items.csv.
    bool finish(const lot_summary& lot, std::string& error);

private:
    std::string dir_;
    std::FILE* records_ = nullptr;
    std::uint64_t wider_ = 0; // records with more values than columns
    std::string path_, path_field_, row_;
};

// Writes the document; the caller checks the stream for errors.
void write_json(const lot_summary& lot, std::FILE* out);
// A JSON string of the text: quotes, backslashes and control characters
// escaped; valid UTF-8 passes, and each byte that starts no well-formed
// sequence becomes U+FFFD.
std::string json_text(std::string_view s);
// A number with ten significant digits; null when it is not finite, or none.
std::string json_num(double v);
std::string json_num(const std::optional<double>& v);
// part of whole in %, null when whole is 0.
std::string json_share(std::uint64_t part, std::uint64_t whole);

// Members of one object, joined as they are added.
struct json_object {
    std::string s;
    json_object& add(const char* key, const std::string& value)
    {
        s += (s.empty() ? "{" : ",") + json_text(key) + ":" + value;
        return *this;
    }
    std::string str() const { return s.empty() ? "{}" : s + "}"; }
};

template <class T, class F> std::string json_array(const std::vector<T>& v, F each)
{
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + each(v[i]);
    return s + "]";
}
