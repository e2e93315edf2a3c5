// The points that the line's alarm view reads, kept up to date by the
// import as records arrive: each station's items (a pair of limits each,
// chart_item) and each item's newest finite values (item_point), from which
// the view estimates the item's limits and checks the run rules. So the view
// reads a few hundred points per item, however long the station's history.
// Each item also keeps what the capability query needs, added up at import:
// its finite values' count, mean and sum of squared deviations, and the sum
// and count of the moving ranges between consecutive values of a file's
// header and position.
// The points are a ring of slots per item, each new one written over the
// oldest in place: on PostgreSQL such updates leave no dead rows for vacuum
// to find, where deleting the oldest would pile them up during a catch-up.
#pragma once

#include "report/db/db_backend.h"
#include "report/db/db_schema.h"

#include <compare>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// The points kept per item: the newest db_latest_kept, whose alarms the view
// gives, and the 8 before them that the run rules look back on.
constexpr int chart_points_kept = db_latest_kept + 8;

struct chart_key {
    std::string station;
    int testnum = 0;
    std::string description, unit; // as stored
    std::optional<float> los, his;  // none: the limit is no number
    auto operator<=>(const chart_key&) const = default;
};

// A chunk's points, written into the caller's transaction by write().
class chart_points {
public:
    // A finite value of the item at a record (file, seq) under header
    // run_seq; first: the record is its device's first test of the run.
    void add(const chart_key& k, std::int64_t file_id, std::int64_t seq, int pos, int run_seq, double value, bool first);
    // Adds the newest of them, drops each item's points beyond those kept and
    // brings the items' alarms up to date. The alarms are worked out from
    // the rings as read once and changed in memory, and only the rows that
    // differ are written: an alarm that stays is moved on in place (its rank
    // and limits), so that a record added costs a few statements whatever
    // the item's history.
    void write(db_backend& db);

private:
    struct point {
        std::int64_t file_id, seq;
        int pos, run_seq;
        double value;
        bool first;
    };
    // A run of values with moving ranges between them: one file's header
    // and position of the item.
    struct segment {
        std::int64_t first_seq = 0;
        double first = 0, last = 0;
    };
    struct item {
        std::uint64_t added = 0; // by this chunk; the newest of them kept
        std::deque<point> newest;
        // The chunk's values for the capability figures: their mean and sum
        // of squared deviations (Welford), and the moving ranges within it.
        double mean = 0, m2 = 0, mr_sum = 0;
        std::uint64_t mr_n = 0;
        std::map<std::tuple<std::int64_t, int, int>, segment> segments; // by file, header, position
    };
    std::map<chart_key, item> items_;
};

// The items and their newest points worked out again from the stored
// records, in the caller's transaction: of every station, or of one alone
// (whose items keep their ids, so that no other station's are touched), and
// their capability sums too unless told they are kept.
void db_rebuild_chart_points(db_backend& db, const std::optional<std::string>& station = std::nullopt,
                             bool with_sums = true);

// The items' capability sums worked out again from their values: of every
// station, or of one.
void db_rebuild_capability(db_backend& db, const std::optional<std::string>& station = std::nullopt);

// The capability sums of the items of a file's station without the file's
// values after record `after` (before they leave the database): what goes
// taken out of them, no other value read. False, and nothing written, where
// that would be imprecise (most values going): then rebuild them.
bool db_drop_capability(db_backend& db, std::int64_t file_id, std::int64_t after);

// The run-rule alarms of the items given (chart_item ids), worked out anew
// from their points with the report's control-chart code (report/figures/
// spc.h, every rule) and stored in item_alarm, in the caller's transaction.
void db_work_out_alarms(db_backend& db, const std::vector<std::int64_t>& items);
// The same for every item of the database.
void db_rebuild_alarms(db_backend& db);
