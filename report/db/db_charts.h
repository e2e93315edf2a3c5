// The control charts that the line's alarm view reads, kept up to date by
// the import as records arrive: per station and item (a pair of limits each)
// the running sums of its finite values and of their moving ranges, with the
// centre and sigma within they give as the summary works them out
// (item_chart), and the item's newest points (item_point), on which the view
// checks the run rules against that centre and sigma. So the view reads a
// few hundred points per item, however long the station's history.
#pragma once

#include "report/db/db_backend.h"
#include "report/db/db_schema.h"
#include "report/figures/item_stats.h"

#include <compare>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The points kept per item: the newest db_latest_kept, whose alarms the view
// gives, and the 8 before them that the run rules look back on.
constexpr std::size_t chart_points_kept = db_latest_kept + 8;

struct chart_key {
    std::string station;
    int testnum = 0;
    std::string description, unit; // as stored
    std::optional<float> los, his; // none: the limit is no number
    auto operator<=>(const chart_key&) const = default;
};

// The last finite value of each position of the header in force, for the
// moving ranges, which join consecutive values under one header. Kept with a
// file's place, as text.
struct range_chain {
    std::vector<std::optional<double>> prev;

    void reset(std::size_t positions) { prev.assign(positions, std::nullopt); }
    // The moving range that x closes at position i (0-based), or none.
    std::optional<double> next(std::size_t i, double x);
    std::string text() const;
    // From text(); none (a file imported before they were kept) or text
    // that does not fit gives a chain with no value yet.
    static range_chain parse(const std::optional<std::string>& text, std::size_t positions);
};

// What a chunk of records adds to the charts, written into the caller's
// transaction by write().
class chart_updates {
public:
    // A finite value of the item, at a record (file, seq) and position, with
    // the moving range it closes.
    void add(const chart_key& k, std::int64_t file_id, std::int64_t seq, int pos, double x, std::optional<double> range);
    // Merges the sums into the stored ones, with the limits they give, adds
    // the newest points and drops each item's points beyond those kept.
    void write(db_backend& db);

private:
    struct point {
        std::int64_t file_id, seq;
        int pos;
        double value;
    };
    struct item {
        item_stats stats;
        std::deque<point> newest;
    };
    std::map<chart_key, item> items_;
};

// The charts worked out again from the stored records, with each file's
// range chain, in the caller's transaction.
void db_rebuild_charts(db_backend& db);
