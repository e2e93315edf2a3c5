// m2-report: yield, process capability and pictures from the station's data
// files. Reads the files given, prints the summary, and on request writes an
// HTML report or imports the files into a database; or follows the stations
// into the database, reports from it, or serves the line's dashboard. The
// options are read into one command, which then runs as one of those jobs.
// Exit status, the same in every mode: 0 all read cleanly, 1 some input was
// missing, refused or partly unreadable (the report and the import still
// cover the rest), 2 wrong usage, an output refused or not written, or the
// database failing.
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
#include "report/output/text_report.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <getopt.h>
#include <malloc.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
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
    // Runs on every return from main once the folder exists, failed ones included. The std::exit
    // in main's option parsing would skip it, but that happens before this object is made.
    ~from_folder()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// Fills exported and files in step and returns true, or prints the reason and returns false. No
// matching records also counts as failure.
bool read_back(const std::string& from, const db_export_options& opt, from_folder& scratch,
               std::vector<db_exported>& exported, std::vector<std::string>& files)
{
    // mkdtemp replaces the six X's in place, so it needs this writable string, which afterwards
    // holds the real folder name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "m2-report-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "m2-report: cannot make a folder in %s: %s\n", tmpl.c_str(), std::strerror(errno));
        return false;
    }
    // Handed over before the database is touched, so that a failure below still gets the folder
    // removed.
    scratch.path = tmpl;
    try {
        if (std::string why = db_check(from); !why.empty())
            throw db_error(why);
        // Anything but a postgres URI is taken as a file path and tested here, so a missing or
        // unreadable file is reported with the system's own reason.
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
    // Keeps the order of exported, because main pairs the two lists by index.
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

// Everything the command line says.
struct command {
    std::vector<std::string> files;
    std::string html, csv_dir, db, from, listen, init_db;
    bool json = false, quiet = false, following = false, serving = false;
    summary_options summary;
    db_import_options import_opt;
    db_export_options export_opt;
};

// The long options; those with a single letter too give it as their value.
enum option_id : int {
    opt_help = 'h',
    opt_quiet = 'q',
    opt_version = 256,
    opt_html,
    opt_csv,
    opt_json,
    opt_no_runs,
    opt_db,
    opt_db_file,
    opt_station,
    opt_follow,
    opt_from,
    opt_since,
    opt_serve,
    opt_listen,
    opt_rules,
    opt_list,
    opt_init_db,
};

constexpr option long_options[] = {
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {"html", required_argument, nullptr, opt_html},
    {"csv", required_argument, nullptr, opt_csv},
    {"json", no_argument, nullptr, opt_json},
    {"no-runs", no_argument, nullptr, opt_no_runs},
    {"db", required_argument, nullptr, opt_db},
    {"db-file", required_argument, nullptr, opt_db_file},
    {"station", required_argument, nullptr, opt_station},
    {"follow", no_argument, nullptr, opt_follow},
    {"from", required_argument, nullptr, opt_from},
    {"since", required_argument, nullptr, opt_since},
    {"serve", no_argument, nullptr, opt_serve},
    {"listen", required_argument, nullptr, opt_listen},
    {"rules", required_argument, nullptr, opt_rules},
    {"list", required_argument, nullptr, opt_list},
    {"init-db", required_argument, nullptr, opt_init_db},
    {"quiet", no_argument, nullptr, opt_quiet},
    {nullptr, 0, nullptr, 0},
};

// One option with its value into the command; an exit status when the
// program ends here (a bad value, --help, --version), else none.
std::optional<int> take_option(int id, const char* value, command& c)
{
    switch (id) {
    case opt_help:
        usage(stdout);
        return 0;
    case opt_version:
        std::printf("m2-report %s\n", m2_version);
        return 0;
    case opt_html:
        c.html = value;
        break;
    case opt_csv:
        c.csv_dir = value;
        break;
    case opt_json:
        c.json = true;
        break;
    case opt_no_runs:
        c.summary.by_run = false;
        break;
    case opt_db:
        c.db = value;
        warn_password("--db", c.db);
        break;
    case opt_db_file:
        if (!read_dest(value, c.db))
            return 2;
        break;
    case opt_station:
        // An empty name would import as the host's, which it is not.
        if (*value == '\0') {
            std::fprintf(stderr, "m2-report: --station needs a name, not an empty text\n");
            return 2;
        }
        c.import_opt.station = c.export_opt.station = value;
        break;
    case opt_follow:
        c.following = true;
        break;
    case opt_from:
        c.from = value;
        warn_password("--from", c.from);
        break;
    case opt_since:
        c.export_opt.since = value;
        break;
    case opt_serve:
        c.serving = true;
        break;
    case opt_listen:
        c.listen = value;
        break;
    case opt_rules:
        if (std::optional<unsigned> r = parse_rules(value)) {
            c.summary.rules = *r;
            break;
        }
        std::fprintf(stderr, "m2-report: --rules takes rule names joined by commas (beyond_3s, nine_one_side, "
                             "six_trend, two_of_three) or all, not \"%s\"\n", value);
        return 2;
    case opt_list: {
        char* end = nullptr;
        long n = std::strtol(value, &end, 10);
        if (*value == '\0' || *end != '\0' || n < 0) {
            std::fprintf(stderr, "m2-report: --list needs a count, not \"%s\"\n", value);
            return 2;
        }
        c.summary.keep = static_cast<std::size_t>(n);
        break;
    }
    case opt_quiet:
        c.quiet = true;
        break;
    case opt_init_db:
        c.init_db = value;
        warn_password("--init-db", c.init_db);
        break;
    }
    return std::nullopt;
}

// The command line into c, options and files in any order ("--" ends the
// options); an exit status when the program ends here.
std::optional<int> parse_command_line(int argc, char** argv, command& c)
{
    opterr = 0; // the messages are ours
    for (int id; (id = getopt_long(argc, argv, ":hq", long_options, nullptr)) != -1;) {
        if (id == '?' || id == ':') {
            const char* given = argv[optind - 1];
            if (id == ':')
                std::fprintf(stderr, "m2-report: %s needs a value\n", given);
            else {
                std::fprintf(stderr, "m2-report: unknown option %s\n", optopt ? ("-" + std::string(1, static_cast<char>(optopt))).c_str() : given);
                usage(stderr);
            }
            return 2;
        }
        if (std::optional<int> status = take_option(id, optarg, c))
            return status;
    }
    for (int i = optind; i < argc; ++i)
        c.files.push_back(argv[i]);
    // --init-db takes its DEST alone (--init-db DEST or --init-db=DEST).
    if (!c.init_db.empty()) {
        if (argc <= 3 && c.files.empty())
            return std::nullopt;
        std::fprintf(stderr, "m2-report: --init-db takes its DEST alone\n");
        usage(stderr);
        return 2;
    }
    // Without --db, a follower's or server's database comes from the
    // environment (their systemd units give it so): a password stays off the
    // command line.
    if (const char* env = std::getenv("M2_DB"); (c.following || c.serving) && c.db.empty() && env)
        c.db = env;
    // Said plainly: a unit whose settings file names no database yet ends here.
    if ((c.following || c.serving) && c.db.empty()) {
        std::fprintf(stderr, "m2-report: %s needs a database: --db DEST, --db-file FILE or M2_DB in the environment\n",
                     c.following ? "--follow" : "--serve");
        return 2;
    }
    // --serve takes --db and --listen alone; otherwise files or --from, one
    // of the two, and --from takes neither --db nor --follow.
    bool wrong = c.serving ? !c.files.empty() || !c.from.empty() || c.following
                           : !c.listen.empty() || c.files.empty() == c.from.empty() ||
                                 (!c.from.empty() && (c.following || !c.db.empty()));
    if (wrong) {
        usage(stderr);
        return 2;
    }
    if (c.import_opt.station.empty())
        c.import_opt.station = host_name();
    return std::nullopt;
}

int init_db_job(const command& c)
{
    try {
        if (std::string why = db_check(c.init_db); !why.empty())
            throw db_error(why);
        for (const std::string& line : db_init(*db_open(c.init_db)))
            std::printf("m2-report: database %s: %s\n", db_shown(c.init_db).c_str(), line.c_str());
    } catch (const db_error& e) {
        std::fprintf(stderr, "m2-report: database %s: %s\n", db_shown(c.init_db).c_str(), e.what());
        return 2;
    }
    return 0;
}

int serve_job(const command& c)
{
    return serve({c.db, c.listen.empty() ? serve_default_listen : c.listen});
}

int follow_job(const command& c)
{
    return follow({c.files, c.db, c.import_opt.station});
}

// No output over an input or a station's data file, checked before anything
// is read; true when one is refused (said on stderr).
bool outputs_refused(const command& c)
{
    std::vector<std::string> outputs;
    if (!c.html.empty())
        outputs.push_back(c.html);
    if (!c.csv_dir.empty())
        for (const char* name : {"/records.csv", "/items.csv"})
            outputs.push_back(c.csv_dir + name);
    bool refused = false;
    for (const std::string& out : outputs) {
        if (std::string why = output_refused(out, c.files); !why.empty()) {
            std::fprintf(stderr, "m2-report: %s\n", why.c_str());
            if (out == c.html)
                std::fprintf(stderr, "m2-report: --html takes the page's name first: --html report.html FILE...\n");
            refused = true;
        }
    }
    if (std::string why = stdout_refused(c.files); !why.empty()) {
        std::fprintf(stderr, "m2-report: %s\n", why.c_str());
        refused = true;
    }
    return refused;
}

// The import of --db after the report; the worse of status and its own.
int import_files(const command& c, int status)
{
    try {
        auto conn = db_open(c.db);
        db_import_result r = db_import(*conn, c.files, c.import_opt, [](const std::string& msg) {
            std::printf("import: %s\n", msg.c_str());
            std::fflush(stdout);
        });
        if (c.files.size() > 1)
            std::printf("import: %llu new records from %zu file%s, %zu not imported\n",
                        static_cast<unsigned long long>(r.new_records), r.files_imported,
                        r.files_imported == 1 ? "" : "s", r.files_refused + r.files_failed);
        if (r.files_refused)
            status = std::max(status, 1);
        if (r.files_failed)
            status = 2;
    } catch (const db_error& e) {
        std::fprintf(stderr, "m2-report: database %s: %s\n", db_shown(c.db).c_str(), e.what());
        status = 2;
    }
    return status;
}

// Under a limit on the address space (ulimit -v), the threads that parse
// the files and work out the charts would take most of it: 8 MiB of stack
// each, and 64 MiB or more that malloc reserves for each thread's arena.
// Within such a limit they share one arena and have 1 MiB stacks, ample for
// them.
void fit_threads_to_address_limit()
{
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY)
        return;
    mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return;
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

// The summary of the files, or of those read back from --from's database
// (named as they were there), to its outputs, then the import of --db.
int report_job(command& c)
{
    if (outputs_refused(c))
        return 2;
    fit_threads_to_address_limit();
    // The points of the charts go in the order the line wrote the files: the
    // natural order of their names (LINE2 before LINE10), whatever the shell's.
    std::stable_sort(c.files.begin(), c.files.end(), natural_less);
    std::vector<db_exported> exported;
    from_folder scratch;
    if (!c.from.empty() && !read_back(c.from, c.export_opt, scratch, exported, c.files))
        return 2;
    summary_options opt = c.summary;
    opt.charts = !c.html.empty();
    bool input_problems = false;
    opt.on_problem = [&](const std::string& path, const datafile_problem& p) {
        if (p.kind != problem_kind::header_again)
            input_problems = true;
        std::fprintf(stderr, "%s\n", problem_text(path, p).c_str());
    };
    csv_export csv;
    std::string error;
    if (!c.csv_dir.empty()) {
        if (!csv.open(c.csv_dir, error)) {
            std::fprintf(stderr, "m2-report: %s\n", error.c_str());
            return 2;
        }
        opt.on_record = [&](const record_view& v) { csv.record(v); };
    }
    std::vector<record_source> sources;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        sources.push_back(file_source(c.files[i]));
        if (i < exported.size())
            sources.back().path = exported[i].name;
    }
    opt.on_notice = [](const std::string& what) { std::fprintf(stderr, "m2-report: %s\n", what.c_str()); };
    lot_summary lot;
    try {
        lot = summarize(sources, opt);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "m2-report: out of memory while summarising the files\n");
        return 2;
    }
    int status = input_problems ? 1 : 0;
    if (!c.csv_dir.empty() && !csv.finish(lot, error)) {
        std::fprintf(stderr, "m2-report: %s\n", error.c_str());
        status = 2;
    }
    if (!c.quiet || c.json) {
        std::fflush(stderr);
        if (c.json)
            write_json(lot, stdout);
        else
            print_summary(lot, stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "m2-report: cannot write the summary: %s\n", std::strerror(errno));
            status = 2;
        }
    }
    if (!c.html.empty() && !write_html_report(c.html, lot, error)) {
        std::fprintf(stderr, "m2-report: %s\n", error.c_str());
        status = 2;
    }
    return c.db.empty() ? status : import_files(c, status);
}

} // namespace

int main(int argc, char** argv)
{
    command c;
    if (std::optional<int> status = parse_command_line(argc, argv, c))
        return *status;
    if (!c.init_db.empty())
        return init_db_job(c);
    if (c.serving)
        return serve_job(c);
    if (c.following)
        return follow_job(c);
    return report_job(c);
}
