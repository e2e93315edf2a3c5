// m2-report --serve: the line's dashboard over HTTP (GNU libmicrohttpd),
// read-only from the line database, until SIGTERM or SIGINT. Pages, their
// JSON, server-sent events when the line changes (LISTEN on PostgreSQL, the
// database's data version a few times a second on SQLite) and Prometheus
// metrics. Returns the program's exit status.
#pragma once

#include <string>

inline constexpr const char* serve_default_listen = "127.0.0.1:8642";

struct serve_options {
    std::string db;                         // an SQLite file or a postgresql:// URI
    std::string listen = serve_default_listen; // HOST:PORT, [V6]:PORT
};

int serve(const serve_options& opt);
