// m2-report: yield, process capability and pictures from the station's data
// files. Reads the files given, prints the summary, and on request writes an
// HTML report or imports the files into a database. Exit status, the same
// in every mode: 0 all read cleanly, 1 some input was missing, refused or
// partly unreadable (the report and the import still cover the rest), 2
// wrong usage, an output refused or not written, or the database failing.
#include "platform/version.h"
#include "report/db/db_backend.h"
#include "report/db/db_export.h"
#include "report/db/db_import.h"
#include "report/db/db_init.h"
#include "report/output/export.h"
#include "report/follow/follow.h"
#include "report/output/guard.h"
#include "report/output/html_report.h"
#include "report/serve/serve.h"
#include "report/figures/summary.h"

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: m2-report [options] FILE...\n"
                 "       m2-report --follow DIR... [--db DEST | --db-file FILE] [--station NAME]\n"
                 "       m2-report --from DEST [--station NAME] [--since TIME] [options]\n"
                 "       m2-report --serve [--db DEST] [--listen HOST:PORT]\n"
                 "       m2-report --init-db DEST\n"
                 "Summarises station data files: yields, item statistics against the limits,\n"
                 "failing items, and records whose verdict disagrees with their values.\n"
                 "  --html OUT   also write a self-contained HTML report with charts to OUT\n"
                 "  --csv DIR    also write DIR/records.csv and DIR/items.csv\n"
                 "  --json       print the summary as one JSON document instead of text\n"
                 "  --no-runs    know devices by number over the whole file, not per run\n"
                 "  --db DEST    also import the files into a database: an SQLite file path,\n"
                 "               or a postgresql:// URI (a password in it is seen by every\n"
                 "               local user: keep it in ~/.pgpass, or use --db-file)\n"
                 "  --db-file FILE  --db with the DEST on the first line of FILE\n"
                 "  --station NAME  the station the files come from (default: the host name)\n"
                 "  --follow     watch the data folders DIR... and import each record into the\n"
                 "               database of --db as it is written, until SIGTERM; without\n"
                 "               --db, the database is the environment's M2_DB\n"
                 "  --from DEST  report on the files in a database instead: the whole line, or\n"
                 "               one --station; --since TIME: records imported since then\n"
                 "  --serve      serve the line's dashboard from the database of --db (or of\n"
                 "               $M2_DB), read-only, until SIGTERM\n"
                 "  --listen HOST:PORT  where --serve listens (default %s)\n"
                 "  --init-db DEST  as the database's owner: make the tables, the line's views and,\n"
                 "               on PostgreSQL, the roles m2_import and m2_read, then end\n"
                 "  --rules LIST the run rules to check, by name joined by commas: beyond_3s,\n"
                 "               nine_one_side, six_trend, two_of_three, or all (default beyond_3s)\n"
                 "  --list N     list at most N disagreeing records, run starts and rule signals\n"
                 "               per file or item (default 20)\n"
                 "  --quiet      print no summary (messages about the input still appear)\n"
                 "  --help       show this text\n"
                 "  --version    show the version\n",
                 serve_default_listen);
}

// The folder that the files read back from a database are written to.
struct from_folder {
    std::string path;
    ~from_folder()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

bool read_back(const std::string& from, const db_export_options& opt, from_folder& scratch,
               std::vector<db_exported>& exported, std::vector<std::string>& files)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "m2-report-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "m2-report: cannot make a folder in %s: %s\n", tmpl.c_str(), std::strerror(errno));
        return false;
    }
    scratch.path = tmpl;
    try {
        if (std::string why = db_check(from); !why.empty())
            throw db_error(why);
        if (!db_is_postgres(from) && ::access(from.c_str(), R_OK) != 0)
            throw db_error(std::strerror(errno));
        exported = db_export(*db_open(from), scratch.path, opt);
    } catch (const db_error& e) {
        std::fprintf(stderr, "m2-report: database %s: %s\n", db_shown(from).c_str(), e.what());
        return false;
    }
    if (exported.empty()) {
        std::fprintf(stderr, "m2-report: database %s: no records%s%s\n", db_shown(from).c_str(),
                     opt.station.empty() ? "" : (" of station " + opt.station).c_str(),
                     opt.since.empty() ? "" : (" since " + opt.since).c_str());
        return false;
    }
    for (const db_exported& f : exported)
        files.push_back(f.path);
    return true;
}

// The DEST of --db-file: the file's first line, which may hold a password
// that the command line would show to every local user.
bool read_dest(const char* path, std::string& dest)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "m2-report: --db-file %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::getline(in, dest);
    while (!dest.empty() && std::isspace(static_cast<unsigned char>(dest.back())))
        dest.pop_back();
    if (dest.empty()) {
        std::fprintf(stderr, "m2-report: --db-file %s: no database on its first line\n", path);
        return false;
    }
    return true;
}

void warn_password(const char* option, const std::string& dest)
{
    if (db_has_password(dest))
        std::fprintf(stderr,
                     "m2-report: warning: the password in the %s URI is seen by every local user (ps); "
                     "keep it in ~/.pgpass, or give the URI by --db-file or M2_DB\n",
                     option);
}

// --init-db DEST, which takes no other argument.
int init_database(const std::string& dest, int argc)
{
    if (argc != 3) {
        std::fprintf(stderr, "m2-report: --init-db takes its DEST alone\n");
        usage(stderr);
        return 2;
    }
    try {
        if (std::string why = db_check(dest); !why.empty())
            throw db_error(why);
        for (const std::string& line : db_init(*db_open(dest)))
            std::printf("m2-report: database %s: %s\n", db_shown(dest).c_str(), line.c_str());
    } catch (const db_error& e) {
        std::fprintf(stderr, "m2-report: database %s: %s\n", db_shown(dest).c_str(), e.what());
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    std::string html, db, from, csv_dir, init_db;
    db_export_options export_opt;
    db_import_options import_opt;
    bool quiet = false, following = false, json = false, serving = false;
    std::string listen;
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
        } else if (a == "--csv") {
            csv_dir = value("--csv");
        } else if (a == "--json") {
            json = true;
        } else if (a == "--no-runs") {
            opt.by_run = false;
        } else if (a == "--db") {
            db = value("--db");
            warn_password("--db", db);
        } else if (a == "--db-file") {
            if (!read_dest(value("--db-file"), db))
                return 2;
        } else if (a == "--follow") {
            following = true;
        } else if (a == "--serve") {
            serving = true;
        } else if (a == "--listen") {
            listen = value("--listen");
        } else if (a == "--station") {
            import_opt.station = export_opt.station = value("--station");
            // An empty name would import as the host's, which it is not.
            if (import_opt.station.empty()) {
                std::fprintf(stderr, "m2-report: --station needs a name, not an empty text\n");
                return 2;
            }
        } else if (a == "--init-db") {
            init_db = value("--init-db");
            warn_password("--init-db", init_db);
        } else if (a == "--from") {
            from = value("--from");
            warn_password("--from", from);
        } else if (a == "--since") {
            export_opt.since = value("--since");
        } else if (a == "--list") {
            char* end = nullptr;
            const char* v = value("--list");
            long n = std::strtol(v, &end, 10);
            if (*v == '\0' || *end != '\0' || n < 0) {
                std::fprintf(stderr, "m2-report: --list needs a count, not \"%s\"\n", v);
                return 2;
            }
            opt.keep = static_cast<std::size_t>(n);
        } else if (a == "--rules") {
            const char* v = value("--rules");
            std::optional<unsigned> r = parse_rules(v);
            if (!r) {
                std::fprintf(stderr, "m2-report: --rules takes rule names joined by commas (beyond_3s, nine_one_side, "
                                     "six_trend, two_of_three) or all, not \"%s\"\n", v);
                return 2;
            }
            opt.rules = *r;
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
    if (!init_db.empty())
        return init_database(init_db, argc);
    // Without --db, a follower's or server's database comes from the
    // environment (their systemd units give it so): a password stays off the
    // command line.
    if (const char* env = std::getenv("M2_DB"); (following || serving) && db.empty() && env)
        db = env;
    // Said plainly: a unit whose settings file names no database yet ends here.
    if ((following || serving) && db.empty()) {
        std::fprintf(stderr, "m2-report: %s needs a database: --db DEST, --db-file FILE or M2_DB in the environment\n",
                     following ? "--follow" : "--serve");
        return 2;
    }
    if (serving) {
        // --serve takes --db and --listen alone.
        if (!files.empty() || !from.empty() || following) {
            usage(stderr);
            return 2;
        }
        return serve({db, listen.empty() ? serve_default_listen : listen});
    }
    // Files or --from, one of the two; --from takes neither --db nor --follow.
    if (!listen.empty() || files.empty() == from.empty() || (!from.empty() && (following || !db.empty()))) {
        usage(stderr);
        return 2;
    }
    // No output over an input or a station's data file, checked before anything is read.
    std::vector<std::string> outputs;
    if (!html.empty())
        outputs.push_back(html);
    if (!csv_dir.empty())
        for (const char* name : {"/records.csv", "/items.csv"})
            outputs.push_back(csv_dir + name);
    bool refused = false;
    for (const std::string& out : outputs) {
        if (std::string why = output_refused(out, files); !why.empty()) {
            std::fprintf(stderr, "m2-report: %s\n", why.c_str());
            if (out == html)
                std::fprintf(stderr, "m2-report: --html takes the page's name first: --html report.html FILE...\n");
            refused = true;
        }
    }
    if (std::string why = stdout_refused(files); !why.empty()) {
        std::fprintf(stderr, "m2-report: %s\n", why.c_str());
        refused = true;
    }
    if (refused)
        return 2;
    // The points of the charts go in the order the line wrote the files: the
    // natural order of their names (LINE2 before LINE10), whatever the shell's.
    std::stable_sort(files.begin(), files.end(), natural_less);
    std::vector<db_exported> exported;
    from_folder scratch;
    if (!from.empty() && !read_back(from, export_opt, scratch, exported, files))
        return 2;
    if (import_opt.station.empty())
        import_opt.station = host_name();
    if (following)
        return follow({files, db, import_opt.station});

    bool input_problems = false;
    opt.on_problem = [&](const std::string& path, const datafile_problem& p) {
        if (p.kind != problem_kind::header_again)
            input_problems = true;
        std::fprintf(stderr, "%s\n", problem_text(path, p).c_str());
    };
    csv_export csv;
    std::string error;
    if (!csv_dir.empty()) {
        if (!csv.open(csv_dir, error)) {
            std::fprintf(stderr, "m2-report: %s\n", error.c_str());
            return 2;
        }
        opt.on_record = [&](const record_view& v) { csv.record(v); };
    }
    // Files read back from a database go by the names they had there.
    std::vector<record_source> sources;
    for (std::size_t i = 0; i < files.size(); ++i) {
        sources.push_back(file_source(files[i]));
        if (i < exported.size())
            sources.back().path = exported[i].name;
    }
    lot_summary lot = summarize(sources, opt);
    int status = input_problems ? 1 : 0;
    if (!csv_dir.empty() && !csv.finish(lot, error)) {
        std::fprintf(stderr, "m2-report: %s\n", error.c_str());
        status = 2;
    }
    if (!quiet || json) {
        std::fflush(stderr);
        if (json)
            write_json(lot, stdout);
        else
            print_summary(lot, stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "m2-report: cannot write the summary: %s\n", std::strerror(errno));
            status = 2;
        }
    }
    if (!html.empty()) {
        if (!write_html_report(html, lot, error)) {
            std::fprintf(stderr, "m2-report: %s\n", error.c_str());
            status = 2;
        }
    }
    if (!db.empty()) {
        try {
            auto conn = db_open(db);
            db_import_result r = db_import(*conn, files, import_opt, [](const std::string& msg) {
                std::printf("import: %s\n", msg.c_str());
                std::fflush(stdout);
            });
            if (files.size() > 1)
                std::printf("import: %llu new records from %zu file%s, %zu not imported\n",
                            static_cast<unsigned long long>(r.new_records), r.files_imported,
                            r.files_imported == 1 ? "" : "s", r.files_refused + r.files_failed);
            if (r.files_refused)
                status = std::max(status, 1);
            if (r.files_failed)
                status = 2;
        } catch (const db_error& e) {
            std::fprintf(stderr, "m2-report: database %s: %s\n", db_shown(db).c_str(), e.what());
            status = 2;
        }
    }
    return status;
}
