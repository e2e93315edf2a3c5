// m2-report: yield, process capability and pictures from the station's data
// files. Reads the files given, prints the summary, and on request writes an
// HTML report or imports the files into a database. Exit status: 0 all read
// cleanly, 1 some input was missing, refused or partly unreadable (the report
// still covers the rest), 2 wrong usage or an output that could not be written.
#include "platform/version.h"
#include "report/db_import.h"
#include "report/html_report.h"
#include "report/summary.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: m2-report [options] FILE...\n"
                 "Summarises station data files: yields, item statistics against the limits,\n"
                 "failing items, and records whose verdict disagrees with their values.\n"
                 "  --html OUT   also write a self-contained HTML report with charts to OUT\n"
                 "  --db DEST    also import the files into a database: an SQLite file path,\n"
                 "               or a postgresql:// URI\n"
                 "  --list N     list at most N disagreeing records per file (default 20)\n"
                 "  --quiet      print no summary (messages about the input still appear)\n"
                 "  --help       show this text\n"
                 "  --version    show the version\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    std::string html, db;
    bool quiet = false;
    summary_options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "m2-report: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("m2-report %s\n", m2_version);
            return 0;
        } else if (a == "--html") {
            html = value("--html");
        } else if (a == "--db") {
            db = value("--db");
        } else if (a == "--list") {
            char* end = nullptr;
            const char* v = value("--list");
            long n = std::strtol(v, &end, 10);
            if (*v == '\0' || *end != '\0' || n < 0) {
                std::fprintf(stderr, "m2-report: --list needs a count, not \"%s\"\n", v);
                return 2;
            }
            opt.keep = static_cast<std::size_t>(n);
        } else if (a == "--quiet" || a == "-q") {
            quiet = true;
        } else if (a == "--") {
            for (++i; i < argc; ++i)
                files.push_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "m2-report: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        usage(stderr);
        return 2;
    }

    bool input_problems = false;
    opt.on_problem = [&](const std::string& path, const datafile_problem& p) {
        if (p.kind != problem_kind::header_again)
            input_problems = true;
        std::fprintf(stderr, "%s\n", problem_text(path, p).c_str());
    };
    lot_summary lot = summarize(files, opt);
    if (!quiet) {
        std::fflush(stderr);
        print_summary(lot, stdout);
        std::fflush(stdout);
    }
    int status = input_problems ? 1 : 0;
    if (!html.empty()) {
        std::string error;
        if (!write_html_report(html, lot, error)) {
            std::fprintf(stderr, "m2-report: %s\n", error.c_str());
            status = 2;
        }
    }
    if (!db.empty()) {
        try {
            auto conn = db_open(db);
            db_import_result r = db_import(*conn, files, [](const std::string& msg) {
                std::printf("import: %s\n", msg.c_str());
                std::fflush(stdout);
            });
            if (files.size() > 1)
                std::printf("import: %llu new records from %zu file%s, %zu not imported\n",
                            static_cast<unsigned long long>(r.new_records), r.files_imported,
                            r.files_imported == 1 ? "" : "s", r.files_failed);
            if (r.files_failed)
                status = 2;
        } catch (const db_error& e) {
            std::fprintf(stderr, "m2-report: database %s: %s\n", db.c_str(), e.what());
            status = 2;
        }
    }
    return status;
}
