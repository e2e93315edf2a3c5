// The dashboard's documents, drawn from the line's figures: the JSON of
// /api/line and /api/station/NAME, the same figures as HTML pages that read
// as a snapshot without script (the script served beside them fetches them
// again as the line changes), and the Prometheus text of /metrics.
// Every text from a data file or the database is escaped for where it goes.
#pragma once

#include "report/serve/line_data.h"

#include <cstdint>
#include <string>

// The database as the server last found it.
struct db_status {
    bool up = true;
    double down_since = 0;      // when it was first found down
    double stale_since = 0;     // the time of the figures still shown
    std::string error;
};

std::string line_json(const line_figures& f, const db_status& st, const line_targets& t);
std::string station_json(const station_detail& d, const line_figures& line, const db_status& st, const line_targets& t);

// What a page is drawn for: its window, the line's settings, and the wall
// screen's mode (tiles large, for reading across the room).
struct page_options {
    line_window window;
    line_settings settings;
    bool wall = false;
};
std::string line_page(const line_figures* f, const db_status& st, const page_options& o);
std::string station_page(const station_detail* d, const std::string& name, const db_status& st, const page_options& o);

struct server_counts {
    std::uint64_t requests = 0, errors = 0, event_streams = 0;
};
// f: the figures of the last hour; none while the database is down.
std::string metrics_text(const line_figures* f, const db_status& st, const server_counts& c);

// What every answer allows the browser: nothing from elsewhere, and from
// the server only its own script, style sheet and requests.
extern const char* const content_security_policy;

// The paths of the station's page and its JSON: the name percent-encoded.
std::string station_href(const std::string& name);
