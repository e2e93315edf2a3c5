// The dashboard's server. libmicrohttpd parses HTTP and bounds each
// connection (request memory, idle time, the number of connections); a few
// threads share the connections over epoll, so that a slow client holds a
// socket, never a thread. The figures come from a cache that one change of
// the database invalidates; event streams wait suspended, costing nothing,
// until a change or their keep-alive wakes them.
#include "report/serve/serve.h"

#include "report/db/db_import.h"
#include "report/output/export.h"
#include "report/output/html_report.h"
#include "report/serve/assets.h"
#include "report/serve/line_render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <libpq-fe.h>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

using clock_type = std::chrono::steady_clock;

std::string num_text(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

double wall_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Connections the server keeps at once; the descriptors are raised to fit.
constexpr unsigned max_connections = 4000;
// One address may hold this many of them (a browser keeps six to a server;
// a few dozen browsers behind one router): a client that opens thousands
// takes its own share, never the others'.
constexpr unsigned per_address_connections = 64;
constexpr unsigned idle_timeout_s = 20;
// From a connection's start, or the end of its last answer, its next
// request must have come and been answered within this; a client sending a
// byte now and then is closed however busy it keeps its connection. Event
// streams, once answered, are exempt.
constexpr auto request_deadline = std::chrono::seconds(10);
constexpr std::size_t request_memory = 16 * 1024;
constexpr auto keep_alive = std::chrono::seconds(15);
// The pages are told this often to fetch their figures again, which change
// with time alone (a station going idle); the database is not read for it.
constexpr auto tick = std::chrono::seconds(30);
constexpr auto sqlite_check = std::chrono::milliseconds(200);
constexpr auto standby_check = std::chrono::milliseconds(200);
constexpr auto reconnect_wait = std::chrono::seconds(1);
// Figures nobody asked for this long are no longer read.
constexpr auto forget_after = std::chrono::minutes(5);

// The file an SQLite path names now: a file replaced or moved away is
// opened again, not read on through the old one. 0 when there is none.
std::uint64_t file_identity(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_dev) << 40 ^ static_cast<std::uint64_t>(st.st_ino);
}

// ---- the figures, read once per change ----

// The figures are read in the background after each change, and a request
// is answered from the last ones read, so that the time to answer does not
// grow with the database; only the first request for a window or a station
// waits for its figures. What nobody asked for lately is no longer read.
// The alarms take longest to work out (each changed station's newest
// records summarised): they are read by a thread of their
// own, over a connection of their own, so that the other figures follow
// each change at once and the alarms as soon as they are known.
class line_cache {
public:
    line_cache(std::string dest, line_settings settings) : dest_(std::move(dest)), settings_(std::move(settings))
    {
    }

    const line_settings& settings() const { return settings_; }

    // Counts the refreshes, which the event streams announce.
    std::uint64_t generation() const { return generation_; }

    std::optional<line_figures> line(const line_window& w, db_status& st)
    {
        std::optional<line_figures> f =
            get(lines_, window_query(w), w, "", [&](db_backend& db) { return read_line(db, w, settings_); });
        std::lock_guard<std::mutex> lock(m_);
        if (f) {
            attach_alarms(*f, alarms_, alarms_as_of_);
            if (auto p = paretos_.find(window_query(w)); p != paretos_.end()) {
                f->pareto = p->second.items;
                f->pareto_as_of = p->second.as_of;
            }
            at_answer(*f);
        }
        st = status_;
        return f;
    }

    // found false when the database knows no such station.
    std::optional<station_detail> station(const std::string& name, const line_window& w, db_status& st, bool& found)
    {
        auto v = get(stations_, name + '\n' + window_query(w), w, name,
                     [&](db_backend& db) { return read_station(db, name, w, settings_, charts_); });
        found = !v || v->has_value();
        std::lock_guard<std::mutex> lock(m_);
        st = status_;
        if (!v || !*v)
            return std::nullopt;
        station_detail d = std::move(**v);
        // Its alarms are those of its charts, read with them.
        d.alarms_as_of = d.read_wall;
        d.figures.open_alarms = static_cast<int>(d.alarms.size());
        d.now += wall_now() - d.read_wall;
        station_state_at(d.figures, d.now);
        return d;
    }

    // False while the database cannot be read.
    bool up()
    {
        std::lock_guard<std::mutex> lock(m_);
        return status_.up;
    }

    // Tells the streams to fetch their figures again, as of now.
    void tick() { ++generation_; }

    // Reads again what was asked for lately; called after the line changed.
    // The line's windows come first and are announced (published) at once:
    // a station's page, its records summarised, takes longer, and the line
    // page open everywhere need not wait for it.
    void refresh(const std::function<void()>& published)
    {
        std::vector<wanted> windows, stations;
        {
            std::lock_guard<std::mutex> lock(m_);
            forget_unused(lines_, windows);
            forget_unused(stations_, stations);
        }
        bool ok = true;
        for (const wanted& x : windows)
            ok = ok && update(lines_, x.key, x.window, "", [&](db_backend& db) { return read_line(db, x.window, settings_); });
        if (!windows.empty() && !stations.empty()) {
            ++generation_;
            published();
        }
        for (const wanted& x : stations)
            ok = ok && update(stations_, x.key, x.window, x.station,
                              [&](db_backend& db) { return read_station(db, x.station, x.window, settings_, charts_); });
        ++generation_;
        if (ok && !(windows.empty() && stations.empty()))
            want_alarms();
    }

    // The alarms' thread: reads them whenever they are wanted, and tells
    // published when it has.
    void read_alarms_when_wanted(const std::atomic<bool>& stop, const std::function<void()>& published)
    {
        while (!stop) {
            {
                std::unique_lock<std::mutex> lock(alarms_m_);
                alarms_wanted_cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return alarms_wanted_; });
                if (!alarms_wanted_)
                    continue;
                alarms_wanted_ = false;
            }
            std::optional<std::vector<rule_alarm>> a =
                read(alarm_reader_, [&](db_backend& db) { return read_alarms(db, charts_); });
            if (!a)
                continue;
            {
                std::lock_guard<std::mutex> lock(m_);
                alarms_ = std::move(*a);
                alarms_as_of_ = wall_now();
            }
            ++generation_;
            published();
            // Then the Pareto of each window in use, as of the figures read.
            std::vector<std::pair<std::string, window_span>> spans;
            {
                std::lock_guard<std::mutex> lock(m_);
                for (const auto& [key, e] : lines_)
                    if (e.value) {
                        window_span span = window_span_at(e.window, settings_, e.value->now);
                        // A window up to now takes the records imported since it was read, too.
                        if (span.until >= e.value->now)
                            span.until = e.value->now + 86400;
                        spans.emplace_back(key, span);
                    }
            }
            std::map<std::string, pareto_entry> read_now;
            for (const auto& [key, span] : spans) {
                auto p = read(alarm_reader_, [&](db_backend& db) { return read_pareto(db, span.since, span.until); });
                if (p)
                    read_now[key] = {std::move(*p), wall_now()};
            }
            if (read_now.empty())
                continue;
            {
                std::lock_guard<std::mutex> lock(m_);
                for (auto& [key, p] : read_now)
                    paretos_[key] = std::move(p);
                for (auto it = paretos_.begin(); it != paretos_.end();)
                    it = lines_.count(it->first) ? std::next(it) : paretos_.erase(it);
            }
            ++generation_;
            published();
        }
    }

private:
    // The figures as of now: the time since they were read added to the
    // database's clock, and the stations' states at that time.
    static void at_answer(line_figures& f)
    {
        f.now += wall_now() - f.read_wall;
        for (station_figures& s : f.stations)
            station_state_at(s, f.now);
    }

    template <class T> struct entry {
        std::optional<T> value;
        line_window window;
        std::string station;
        clock_type::time_point used = clock_type::now();
    };
    template <class T> using entries = std::map<std::string, entry<T>>;
    // What a refresh reads again.
    struct wanted {
        std::string key;
        line_window window;
        std::string station;
    };
    struct pareto_entry {
        std::vector<failing_item> items;
        double as_of = 0;
    };

    // One connection to the database, one reader at a time.
    struct reader {
        std::mutex m;
        std::unique_ptr<db_backend> db;
        std::uint64_t file = 0;
    };

    void want_alarms()
    {
        std::lock_guard<std::mutex> lock(alarms_m_);
        alarms_wanted_ = true;
        alarms_wanted_cv_.notify_one();
    }

    template <class T, class F>
    std::optional<T> get(entries<T>& all, const std::string& key, const line_window& w, const std::string& station, F read)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (auto it = all.find(key); it != all.end() && it->second.value) {
                it->second.used = clock_type::now();
                return it->second.value;
            }
        }
        // A new window wants its Pareto, and the line its first alarms.
        if (update(all, key, w, station, read))
            want_alarms();
        std::lock_guard<std::mutex> lock(m_);
        return all[key].value;
    }

    template <class T> static void forget_unused(entries<T>& all, std::vector<wanted>& keys)
    {
        for (auto it = all.begin(); it != all.end();) {
            if (clock_type::now() - it->second.used > forget_after) {
                it = all.erase(it);
            } else {
                keys.push_back({it->first, it->second.window, it->second.station});
                ++it;
            }
        }
    }

    // Reads one figure into its entry; false when the database failed, and
    // the entry keeps what it had.
    template <class T, class F>
    bool update(entries<T>& all, const std::string& key, const line_window& w, const std::string& station, F read_one)
    {
        std::optional<T> v = read(figure_reader_, read_one);
        if (!v)
            return false;
        std::lock_guard<std::mutex> lock(m_);
        // Ranges are many: the least used go once there are more than a few dozen.
        if (all.size() >= max_entries && !all.count(key))
            all.erase(std::min_element(all.begin(), all.end(), [](const auto& a, const auto& b) {
                return a.second.used < b.second.used;
            }));
        entry<T>& e = all[key];
        e.value = std::move(v);
        e.window = w;
        e.station = station;
        return true;
    }

    // What read gives, and the database's status; none when it failed. A
    // connection kept from before is tried once more afresh when it fails,
    // since the server may have restarted in between.
    template <class F> auto read(reader& r, F read) -> std::optional<decltype(read(std::declval<db_backend&>()))>
    {
        std::lock_guard<std::mutex> db_lock(r.m);
        for (bool kept = r.db != nullptr;; kept = false) {
            try {
                if (r.db && !r.db->is_postgres() && file_identity(dest_) != r.file)
                    r.db.reset();
                if (!r.db) {
                    r.file = db_is_postgres(dest_) ? 0 : file_identity(dest_);
                    r.db = db_open_read_only(dest_);
                    if (r.db->is_postgres())
                        r.db->exec("SET TIME ZONE 'UTC'");
                }
                auto value = read(*r.db);
                std::lock_guard<std::mutex> lock(m_);
                status_.up = true;
                status_.stale_since = wall_now();
                return value;
            } catch (const std::exception& ex) {
                r.db.reset();
                if (kept)
                    continue;
                std::lock_guard<std::mutex> lock(m_);
                if (status_.up)
                    status_.down_since = wall_now();
                status_.up = false;
                status_.error = ex.what();
                return std::nullopt;
            }
        }
    }

    static constexpr std::size_t max_entries = 64;
    std::string dest_;
    line_settings settings_;
    reader figure_reader_, alarm_reader_;
    std::mutex m_;      // the figures, the alarms and the status
    std::atomic<std::uint64_t> generation_{0};
    db_status status_;
    entries<line_figures> lines_;
    entries<std::optional<station_detail>> stations_;
    std::vector<rule_alarm> alarms_;
    double alarms_as_of_ = 0;
    std::map<std::string, pareto_entry> paretos_;  // by window
    charts_store charts_;  // each station's, summarised by whichever reader came first
    std::mutex alarms_m_;
    std::condition_variable alarms_wanted_cv_;
    bool alarms_wanted_ = false;
};

// ---- event streams ----

class event_hub;

struct event_client {
    event_hub* hub = nullptr;
    MHD_Connection* connection = nullptr;
    std::uint64_t sent = ~std::uint64_t{0};  // the generation last told
    clock_type::time_point last_write = clock_type::now();
    bool suspended = false;
    std::string pending;
    std::size_t at = 0;
};

class event_hub {
public:
    explicit event_hub(line_cache& cache) : cache_(cache) {}

    event_client* add(MHD_Connection* c)
    {
        std::lock_guard<std::mutex> lock(m_);
        auto* e = new event_client;
        e->hub = this;
        e->connection = c;
        e->pending = "retry: 2000\n\n";
        clients_.insert(e);
        return e;
    }

    void remove(event_client* e)
    {
        std::lock_guard<std::mutex> lock(m_);
        clients_.erase(e);
        delete e;
    }

    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m_);
        return clients_.size();
    }

    // Called by libmicrohttpd for the stream's next bytes: a change or a
    // keep-alive when due, else the connection is suspended until there is one.
    ssize_t next(event_client* e, char* buf, std::size_t max)
    {
        std::lock_guard<std::mutex> lock(m_);
        if (closing_)
            return MHD_CONTENT_READER_END_OF_STREAM;
        if (e->at == e->pending.size()) {
            e->pending.clear();
            e->at = 0;
            std::uint64_t g = cache_.generation();
            if (e->sent != g) {
                e->sent = g;
                e->pending = "event: change\ndata: {\"generation\":" + std::to_string(g) + "}\n\n";
            } else if (clock_type::now() - e->last_write >= keep_alive) {
                e->pending = ": keep-alive\n\n";
            } else {
                e->suspended = true;
                MHD_suspend_connection(e->connection);
                return 0;
            }
        }
        std::size_t n = std::min(max, e->pending.size() - e->at);
        std::memcpy(buf, e->pending.data() + e->at, n);
        e->at += n;
        e->last_write = clock_type::now();
        return static_cast<ssize_t>(n);
    }

    // Wakes the streams: all of them after a change, else those due a keep-alive.
    void wake(bool changed)
    {
        std::lock_guard<std::mutex> lock(m_);
        auto now = clock_type::now();
        for (event_client* e : clients_)
            if (e->suspended && (changed || closing_ || now - e->last_write >= keep_alive)) {
                e->suspended = false;
                MHD_resume_connection(e->connection);
            }
    }

    void close()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            closing_ = true;
        }
        wake(true);
    }

private:
    line_cache& cache_;
    std::mutex m_;
    std::set<event_client*> clients_;
    bool closing_ = false;
};

// ---- watching the database for changes ----

class watcher {
public:
    watcher(std::string dest, line_cache& cache, event_hub& hub) : dest_(std::move(dest)), cache_(cache), hub_(hub) {}

    void run(const std::atomic<bool>& stop)
    {
        auto last_tick = clock_type::now(), last_try = last_tick;
        double hour = std::floor(wall_now() / 3600);
        while (!stop) {
            bool changed = db_is_postgres(dest_) ? listen_postgres() : check_sqlite();
            // While the database is down the figures are tried again every
            // second, so that the pages say what fails now.
            if (!cache_.up() && clock_type::now() - last_try >= reconnect_wait) {
                last_try = clock_type::now();
                changed = true;
            }
            // A new hour moves the windows' start.
            if (std::floor(wall_now() / 3600) != hour) {
                hour = std::floor(wall_now() / 3600);
                changed = true;
            }
            bool ticked = clock_type::now() - last_tick >= tick;
            if (changed)
                cache_.refresh([&] { hub_.wake(true); });
            else if (ticked)
                cache_.tick();
            if (changed || ticked)
                last_tick = clock_type::now();
            hub_.wake(changed || ticked);
        }
        PQfinish(pg_);
    }

private:
    // One row of a statement on the watching connection; none when it failed.
    std::optional<std::vector<std::string>> row_of(const char* sql)
    {
        PGresult* r = PQexec(pg_, sql);
        std::optional<std::vector<std::string>> row;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
            row.emplace();
            for (int i = 0; i < PQnfields(r); ++i)
                row->push_back(PQgetisnull(r, 0, i) ? "" : PQgetvalue(r, 0, i));
        }
        PQclear(r);
        return row;
    }

    // Waits up to a second for notifications; true when one came, or when
    // the connection was lost or made again (the figures may have changed).
    // A hot standby takes no LISTEN: there the WAL position it has replayed
    // is asked for a few times a second, and a move is a change.
    bool listen_postgres()
    {
        if (!pg_) {
            const char* keys[] = {"connect_timeout", "dbname", nullptr};
            const char* values[] = {"5", dest_.c_str(), nullptr};
            pg_ = PQconnectdbParams(keys, values, 1);
            // The server's goodbye when it shuts down is no news: the page says the database is down.
            PQsetNoticeProcessor(pg_, [](void*, const char*) {}, nullptr);
            std::optional<std::vector<std::string>> recovery;
            if (PQstatus(pg_) == CONNECTION_OK)
                recovery = row_of("SELECT pg_is_in_recovery(), pg_last_wal_replay_lsn()");
            standby_ = recovery && recovery->at(0) == "t";
            replayed_ = standby_ ? recovery->at(1) : "";
            PGresult* r = recovery && !standby_
                              ? PQexec(pg_, (std::string("LISTEN ") + db_change_channel).c_str())
                              : nullptr;
            bool ok = standby_ || (r && PQresultStatus(r) == PGRES_COMMAND_OK);
            PQclear(r);
            if (!ok) {
                PQfinish(pg_);
                pg_ = nullptr;
                bool was = connected_;
                connected_ = false;
                std::this_thread::sleep_for(reconnect_wait);
                return was;
            }
            connected_ = true;
            return true;
        }
        if (standby_) {
            std::this_thread::sleep_for(standby_check);
            auto now = row_of("SELECT pg_is_in_recovery(), pg_last_wal_replay_lsn()");
            if (!now || now->at(0) != "t") {
                // Lost, or promoted: connected again, to LISTEN where it can.
                PQfinish(pg_);
                pg_ = nullptr;
                connected_ = false;
                return true;
            }
            bool moved = now->at(1) != replayed_;
            replayed_ = now->at(1);
            return moved;
        }
        pollfd p{PQsocket(pg_), POLLIN, 0};
        ::poll(&p, 1, 1000);
        bool changed = false;
        if (PQconsumeInput(pg_) == 0 || PQstatus(pg_) != CONNECTION_OK) {
            PQfinish(pg_);
            pg_ = nullptr;
            connected_ = false;
            return true;
        }
        while (PGnotify* n = PQnotifies(pg_)) {
            changed = true;
            PQfreemem(n);
        }
        return changed;
    }

    // The data version changes with every commit of another connection.
    bool check_sqlite()
    {
        std::this_thread::sleep_for(sqlite_check);
        bool changed = false;
        if (std::uint64_t file = file_identity(dest_); file != file_) {
            sqlite_.reset();
            file_ = file;
            changed = true;
        }
        try {
            if (!sqlite_)
                sqlite_ = db_open_read_only(dest_);
            std::string v = sqlite_->query("PRAGMA data_version").at(0)[0].value_or("");
            // The version is the connection's own: after opening again, compare afresh.
            changed = changed || (!version_.empty() && v != version_);
            version_ = v;
        } catch (const std::exception&) {
            sqlite_.reset();
            version_.clear();
        }
        return changed;
    }

    std::string dest_;
    line_cache& cache_;
    event_hub& hub_;
    PGconn* pg_ = nullptr;
    bool connected_ = false;
    bool standby_ = false;
    std::string replayed_;  // a standby's WAL position replayed, when last asked
    std::unique_ptr<db_backend> sqlite_;
    std::uint64_t file_ = 0;
    std::string version_;
};

// ---- the deadline of a request ----

// Every connection, with the time its pending request started; a thread
// shuts down the socket of one past its deadline, which libmicrohttpd then
// sees closed and cleans up as any other. A connection leaves the set when
// libmicrohttpd closes it, before its descriptor is closed and may be reused.
struct guarded_connection {
    int fd = -1;
    clock_type::time_point since = clock_type::now();
    bool streaming = false, shut = false;
};

class connection_guard {
public:
    void opened(guarded_connection* g)
    {
        std::lock_guard<std::mutex> lock(m_);
        all_.insert(g);
    }
    void closed(guarded_connection* g)
    {
        std::lock_guard<std::mutex> lock(m_);
        all_.erase(g);
    }
    // An answer ended: the next request's time starts.
    void answered(guarded_connection* g)
    {
        std::lock_guard<std::mutex> lock(m_);
        g->since = clock_type::now();
    }
    void streaming(guarded_connection* g)
    {
        std::lock_guard<std::mutex> lock(m_);
        g->streaming = true;
    }
    // Shuts down the connections past their deadline.
    void enforce()
    {
        std::lock_guard<std::mutex> lock(m_);
        auto now = clock_type::now();
        for (guarded_connection* g : all_)
            if (!g->streaming && !g->shut && now - g->since > request_deadline) {
                ::shutdown(g->fd, SHUT_RDWR);
                g->shut = true;
            }
    }

private:
    std::mutex m_;
    std::set<guarded_connection*> all_;
};

void notify_connection(void* cls, MHD_Connection* c, void** socket_context, enum MHD_ConnectionNotificationCode code)
{
    auto& guard = *static_cast<connection_guard*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* g = new guarded_connection;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        g->fd = info ? info->connect_fd : -1;
        *socket_context = g;
        if (g->fd >= 0)
            guard.opened(g);
    } else if (auto* g = static_cast<guarded_connection*>(*socket_context)) {
        guard.closed(g);
        delete g;
        *socket_context = nullptr;
    }
}

guarded_connection* guarded(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<guarded_connection*>(info->socket_context) : nullptr;
}

// ---- HTTP ----

struct drawn_answer;
class answer_cache;

struct server {
    line_cache& cache;
    event_hub& hub;
    connection_guard& guard;
    answer_cache& answers;
    // The script, style sheet and icon, drawn and compressed once.
    std::map<std::string, std::shared_ptr<const drawn_answer>> assets;
    std::atomic<std::uint64_t> requests{0}, errors{0};
};

// A request's own state: its path as it came, before libmicrohttpd
// decoded it (a %00 would end the decoded one early).
struct request_state {
    std::string raw_uri;
};

void* start_request(void*, const char* uri, MHD_Connection*)
{
    return new request_state{uri ? uri : ""};
}

void request_done(void* cls, MHD_Connection* c, void** con_cls, enum MHD_RequestTerminationCode)
{
    delete static_cast<request_state*>(*con_cls);
    *con_cls = nullptr;
    if (guarded_connection* g = guarded(c))
        static_cast<server*>(cls)->guard.answered(g);
}

// ---- answers, drawn once per change and compressed ----

// An answer as it is sent, and gzipped when that is smaller.
struct drawn_answer {
    unsigned status = MHD_HTTP_OK;
    const char* type = "";
    std::string body, gz;
};
using shared_answer = std::shared_ptr<const drawn_answer>;

std::string gzipped(const std::string& text, int level)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    deflateEnd(&z);
    return done && out.size() < text.size() ? out : std::string();
}

// An answer drawn at a change is compressed at zlib's fastest, as a client
// waits for it (a station's page of 580 kB in 1.8 ms rather than 4.1 ms at
// the default, 86 kB rather than 71 kB); an asset, compressed once at
// start, as small as it goes.
shared_answer drawn(unsigned status, const char* type, std::string body, int level = Z_BEST_SPEED)
{
    auto a = std::make_shared<drawn_answer>();
    a->status = status;
    a->type = type;
    a->gz = gzipped(body, level);
    a->body = std::move(body);
    return a;
}

// The pages and their JSON as drawn at a generation of the figures: every
// client asking between two changes gets the same bytes, drawn once.
class answer_cache {
public:
    template <class F> shared_answer get(const std::string& key, std::uint64_t generation, F draw)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (auto it = all_.find(key); it != all_.end() && it->second.first == generation)
                return it->second.second;
        }
        shared_answer a = draw();
        std::lock_guard<std::mutex> lock(m_);
        // Answers of an older generation are dropped once there are many.
        if (all_.size() >= max_answers)
            for (auto it = all_.begin(); it != all_.end();)
                it = it->second.first != generation ? all_.erase(it) : std::next(it);
        if (all_.size() < max_answers)
            all_[key] = {generation, a};
        return a;
    }

private:
    static constexpr std::size_t max_answers = 256;
    std::mutex m_;
    std::map<std::string, std::pair<std::uint64_t, shared_answer>> all_;
};

bool takes_gzip(MHD_Connection* c)
{
    const char* accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    return accept && std::strstr(accept, "gzip");
}

enum MHD_Result send_answer(MHD_Connection* c, const shared_answer& a, server& s)
{
    ++s.requests;
    if (a->status >= 400)
        ++s.errors;
    bool gz = !a->gz.empty() && takes_gzip(c);
    const std::string& bytes = gz ? a->gz : a->body;
    // The response reads the shared bytes in place, holding them until sent.
    auto* hold = new shared_answer(a);
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        bytes.size(), const_cast<char*>(bytes.data()), [](void* cls) { delete static_cast<shared_answer*>(cls); }, hold);
    if (gz)
        MHD_add_response_header(r, "Content-Encoding", "gzip");
    if (!a->gz.empty())
        MHD_add_response_header(r, "Vary", "Accept-Encoding");
    MHD_add_response_header(r, "Content-Type", a->type);
    MHD_add_response_header(r, "Content-Security-Policy", content_security_policy);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    if (a->status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(r, "Allow", "GET, HEAD");
    enum MHD_Result ret = MHD_queue_response(c, a->status, r);
    MHD_destroy_response(r);
    return ret;
}

enum MHD_Result answer(MHD_Connection* c, unsigned status, std::string body, const char* type, server& s)
{
    return send_answer(c, drawn(status, type, std::move(body)), s);
}

const char* html_type = "text/html; charset=utf-8";
const char* json_type = "application/json; charset=utf-8";
const char* text_type = "text/plain; charset=utf-8";

std::string error_json(const std::string& msg)
{
    return "{\"error\":" + json_text(msg) + "}";
}

ssize_t read_events(void* cls, std::uint64_t, char* buf, std::size_t max);
void free_events(void* cls);

enum MHD_Result handle(void* cls, MHD_Connection* c, const char* url_c, const char* method, const char*,
                       const char*, std::size_t*, void** con_cls)
{
    // Answered at the first call, which brings the headers: a body is never read.
    server& s = *static_cast<server*>(cls);
    std::string m = method, url = url_c;
    bool api = url.rfind("/api/", 0) == 0;
    auto fail = [&](unsigned status, const std::string& msg) {
        return api ? answer(c, status, error_json(msg), json_type, s) : answer(c, status, msg + "\n", text_type, s);
    };
    if (m != "GET" && m != "HEAD")
        return fail(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served");
    if (const auto* r = static_cast<request_state*>(*con_cls); r && r->raw_uri.find("%00") != std::string::npos)
        return fail(MHD_HTTP_BAD_REQUEST, "a request may not hold a NUL byte (%00)");
    if (auto it = s.assets.find(url); it != s.assets.end())
        return send_answer(c, it->second, s);
    auto arg = [&](const char* key) { return MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, key); };
    std::string why;
    std::optional<line_window> w = line_window_of(arg("window"), arg("from"), arg("to"), why);
    if (!w)
        return fail(MHD_HTTP_BAD_REQUEST, why);
    const char* wall = arg("wall");
    page_options drawn{*w, s.cache.settings(), wall && std::string(wall) == "1"};

    // What the answer is drawn from, besides the generation of the figures.
    std::string key = url + '?' + window_query(*w) + (drawn.wall ? "&wall=1" : "");
    const line_targets& targets = s.cache.settings().targets;
    if (url == "/" || url == "/api/line")
        return send_answer(c, s.answers.get(key, s.cache.generation(), [&] {
            db_status st;
            std::optional<line_figures> f = s.cache.line(*w, st);
            unsigned status = st.up ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE;
            if (url == "/")
                return ::drawn(status, html_type, line_page(f ? &*f : nullptr, st, drawn));
            // Never read yet: the same document, with nothing in it.
            return ::drawn(status, json_type,
                           line_json(f ? *f : no_figures(*w, s.cache.settings(), wall_now()), st, targets));
        }), s);
    const std::string page_prefix = "/station/", api_prefix = "/api/station/";
    bool page = url.rfind(page_prefix, 0) == 0;
    if (page || url.rfind(api_prefix, 0) == 0) {
        std::string name = url.substr(page ? page_prefix.size() : api_prefix.size());
        // The names a browser would resolve away as a path ("." and "..") come as ?name=.
        if (const char* arg = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "name"); name.empty() && arg)
            name = arg;
        bool found = true;
        shared_answer a = s.answers.get((page ? "page\n" : "api\n") + name + '\n' + key, s.cache.generation(), [&] {
            db_status st;
            std::optional<station_detail> d = s.cache.station(name, *w, st, found);
            unsigned status = st.up ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE;
            if (!found)
                return ::drawn(MHD_HTTP_NOT_FOUND, page ? text_type : json_type,
                               page ? "no station of that name in the database\n"
                                    : error_json("no station of that name in the database"));
            if (page)
                return ::drawn(status, html_type, station_page(d ? &*d : nullptr, name, st, drawn));
            std::optional<line_figures> line = s.cache.line(*w, st);
            if (!d || !line)
                return ::drawn(MHD_HTTP_SERVICE_UNAVAILABLE, json_type,
                               error_json("the database cannot be read: " + st.error));
            return ::drawn(status, json_type, station_json(*d, *line, st, targets));
        });
        return send_answer(c, a, s);
    }
    if (url == "/metrics") {
        db_status st;
        std::optional<line_figures> f = s.cache.line(line_window{"hour"}, st);
        server_counts n{s.requests, s.errors, s.hub.count()};
        return answer(c, MHD_HTTP_OK, metrics_text(st.up && f ? &*f : nullptr, st, n),
                      "text/plain; version=0.0.4; charset=utf-8", s);
    }
    if (url == "/events") {
        if (m == "HEAD")
            return answer(c, MHD_HTTP_OK, "", "text/event-stream", s);
        ++s.requests;
        if (guarded_connection* g = guarded(c))
            s.guard.streaming(g);
        event_client* e = s.hub.add(c);
        MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, read_events, e, free_events);
        MHD_add_response_header(r, "Content-Type", "text/event-stream");
        MHD_add_response_header(r, "Cache-Control", "no-store");
        MHD_add_response_header(r, "Content-Security-Policy", content_security_policy);
        enum MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return ret;
    }
    return fail(MHD_HTTP_NOT_FOUND, "not found: the pages are /, /station/NAME, /api/line, /api/station/NAME, "
                                    "/events and /metrics");
}

ssize_t read_events(void* cls, std::uint64_t, char* buf, std::size_t max)
{
    auto* e = static_cast<event_client*>(cls);
    return e->hub->next(e, buf, max);
}

void free_events(void* cls)
{
    auto* e = static_cast<event_client*>(cls);
    e->hub->remove(e);
}

bool parse_listen(const std::string& text, sockaddr_storage& addr, std::string& error)
{
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        error = "--listen needs HOST:PORT, not \"" + text + "\"";
        return false;
    }
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        error = "--listen " + text + ": " + ::gai_strerror(rc);
        return false;
    }
    std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
    return true;
}

// The line's settings from the environment (serve.conf, for the unit):
// those unset keep their defaults. Empty when all are good, else what is wrong.
std::string settings_from_environment(line_settings& settings)
{
    auto number = [](const char* key, double low, double high, auto& out) -> std::string {
        const char* v = std::getenv(key);
        if (!v || !*v)
            return {};
        char* end = nullptr;
        double x = std::strtod(v, &end);
        if (*end || !(x >= low && x <= high))
            return std::string(key) + " needs a number from " + num_text(low) + " to " + num_text(high) + ", not \"" +
                   v + "\"";
        out = static_cast<std::remove_reference_t<decltype(out)>>(x);
        return {};
    };
    line_targets& t = settings.targets;
    double idle_amber = t.idle_amber / 60, idle_red = t.idle_red / 60;
    for (std::string why : {number("M2_FIRST_PASS_TARGET", 0, 100, t.first_pass),
                            number("M2_FIRST_PASS_RED", 0, 100, t.first_pass_red),
                            number("M2_ALARMS_AMBER", 1, 1e6, t.alarms_amber),
                            number("M2_ALARMS_RED", 1, 1e6, t.alarms_red),
                            number("M2_IDLE_AMBER", 0.1, 1e6, idle_amber), number("M2_IDLE_RED", 0.1, 1e6, idle_red)})
        if (!why.empty())
            return why;
    t.idle_amber = idle_amber * 60;
    t.idle_red = idle_red * 60;
    if (t.first_pass_red > t.first_pass || t.alarms_red < t.alarms_amber || t.idle_red < t.idle_amber)
        return "each red threshold lies beyond its amber one (M2_FIRST_PASS_RED at most M2_FIRST_PASS_TARGET, "
               "M2_ALARMS_RED at least M2_ALARMS_AMBER, M2_IDLE_RED at least M2_IDLE_AMBER)";
    if (const char* v = std::getenv("M2_SHIFTS"); v && *v) {
        std::vector<int> starts;
        std::istringstream in(v);
        std::string word;
        while (in >> word) {
            int hh = 0, mm = 0;
            char colon = 0, extra = 0;
            if (std::sscanf(word.c_str(), "%d%c%d%c", &hh, &colon, &mm, &extra) != 3 || colon != ':' || hh < 0 ||
                hh > 23 || mm < 0 || mm > 59)
                return "M2_SHIFTS needs the shifts' local start times as HH:MM, apart, not \"" + std::string(v) + "\"";
            starts.push_back(hh * 60 + mm);
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        settings.shift_starts = starts;
    }
    return {};
}

void raise_descriptor_limit()
{
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < max_connections + 64) {
        l.rlim_cur = std::min<rlim_t>(l.rlim_max, max_connections + 64);
        ::setrlimit(RLIMIT_NOFILE, &l);
    }
}

} // namespace

int serve(const serve_options& opt)
{
    if (std::string why = db_check(opt.db); !why.empty()) {
        std::fprintf(stderr, "m2-report: database %s: %s\n", db_shown(opt.db).c_str(), why.c_str());
        return 2;
    }
    sockaddr_storage addr{};
    std::string error;
    if (!parse_listen(opt.listen, addr, error)) {
        std::fprintf(stderr, "m2-report: %s\n", error.c_str());
        return 2;
    }
    raise_descriptor_limit();
    // The signals are taken by this thread alone, with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    line_settings settings;
    if (std::string why = settings_from_environment(settings); !why.empty()) {
        std::fprintf(stderr, "m2-report: %s\n", why.c_str());
        return 2;
    }
    line_cache cache(opt.db, settings);
    event_hub hub(cache);
    connection_guard guard;
    answer_cache answers;
    server s{cache, hub, guard, answers, {}};
    const char* script = "text/javascript; charset=utf-8";
    const int once = Z_BEST_COMPRESSION;
    s.assets = {{"/line.js", drawn(MHD_HTTP_OK, script, line_js, once)},
                {"/line-worker.js", drawn(MHD_HTTP_OK, script, line_worker_js, once)},
                {"/line.css", drawn(MHD_HTTP_OK, "text/css; charset=utf-8", std::string(html_report_style) + "\n" + line_css, once)},
                {"/favicon.ico", drawn(MHD_HTTP_OK, "image/svg+xml", favicon_svg, once)},
                {"/favicon.svg", drawn(MHD_HTTP_OK, "image/svg+xml", favicon_svg, once)}};
    MHD_Daemon* d = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, handle, &s,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_THREAD_POOL_SIZE, 4u,
        MHD_OPTION_CONNECTION_LIMIT, max_connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, per_address_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT, request_memory,
        MHD_OPTION_NOTIFY_CONNECTION, notify_connection, &guard, MHD_OPTION_URI_LOG_CALLBACK, start_request, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, request_done, &s, MHD_OPTION_END);
    if (!d) {
        std::fprintf(stderr, "m2-report: cannot listen on %s: %s\n", opt.listen.c_str(), std::strerror(errno));
        return 2;
    }
    std::printf("serve: the line of %s on http://%s/\n", db_shown(opt.db).c_str(), opt.listen.c_str());
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    watcher watch(opt.db, cache, hub);
    std::thread watching([&] { watch.run(stop); });
    std::thread guarding([&] {
        while (!stop) {
            guard.enforce();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    std::atomic<bool> alarms_done{false};
    std::thread alarms([&] {
        cache.read_alarms_when_wanted(stop, [&] { hub.wake(true); });
        alarms_done = true;
    });
    int sig = 0;
    sigwait(&signals, &sig);
    stop = true;
    watching.join();
    guarding.join();
    // Suspended streams must be resumed before the daemon may stop.
    hub.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MHD_stop_daemon(d);
    for (int i = 0; i < 20 && !alarms_done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!alarms_done) {
        // A database that does not answer holds the alarms' read; a server
        // asked to stop does not wait for it.
        std::fflush(stdout);
        std::_Exit(0);
    }
    alarms.join();
    return 0;
}
