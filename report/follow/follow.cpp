// The follower's loop: inotify on each folder (and on the target of each data
// file that is a link) tells which data files changed, a signalfd tells when
// to stop, and each changed file goes through the same import as after the
// fact, which goes on from the place the database holds. Only regular files
// are followed. Files wait while the database is in a passing state (down,
// starting up, out of slots or disk); the retry backs off, and each outage is
// told once with its end, as is each file's trouble and each unreadable line.
#include "report/follow/follow.h"

#include "report/db/db_import.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <vector>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

constexpr auto first_retry = std::chrono::milliseconds(250);
constexpr auto last_retry = std::chrono::seconds(2);
// A record imported within this time of the change that brought it counts as
// imported live: its imported_at is the time of its test.
constexpr auto live_window = std::chrono::seconds(1);

void tell(std::FILE* out, const std::string& text)
{
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

bool is_data_file(const std::string& name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0;
}

// What a file was when it was last imported or refused: a change that
// brings nothing new to read gives the same, and the file is not read again.
struct file_mark {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{}, ctime{};
    bool headerless = false;  // refused for what it begins with
    std::uint64_t start_hash = 0; // of its first bytes then, up to start_bytes
    off_t start_bytes = 0;
};

// The bytes a refusal for the file's beginning is judged on: its header
// lies within them (a line is at most this long).
constexpr off_t start_checked = 64 * 1024;

std::uint64_t start_hash(int fd, off_t bytes)
{
    std::vector<char> buf(static_cast<std::size_t>(bytes));
    ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
    std::uint64_t h = 1469598103934665603ull;
    for (ssize_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(buf[static_cast<std::size_t>(i)])) * 1099511628211ull;
    return h;
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct file_state {
    bool pending = false;
    bool seen_change = false;   // pending because of a change, not the start-up scan
    steady::time_point since{}; // when it became pending
    std::string last;           // the last message told about it
    long told_line = 0;         // unreadable lines up to this one are told
    int link_watch = -1;        // the watch on a link's target
    std::optional<file_mark> mark; // as last imported or refused
};

// The file as it is now, to hold against its mark.
std::optional<file_mark> mark_of(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    file_mark m;
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    m.size = st.st_size;
    m.mtime = st.st_mtim;
    m.ctime = st.st_ctim;
    return m;
}

// Nothing to read that was not read: the file is as it was, or it was
// refused for what it begins with and has only grown since (its first bytes
// as they were), which cannot make it readable.
bool unchanged(const std::string& path, const file_mark& was, const file_mark& now)
{
    if (was.dev != now.dev || was.ino != now.ino)
        return false;
    if (was.size == now.size && same_time(was.mtime, now.mtime) && same_time(was.ctime, now.ctime))
        return true;
    if (!was.headerless || now.size < was.size)
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool same = start_hash(fd, was.start_bytes) == was.start_hash;
    ::close(fd);
    return same;
}

// The first line of a database's message: its detail and hint lines add
// nothing to a notice that the records wait.
std::string first_line(const std::string& s)
{
    return s.substr(0, s.find('\n'));
}

class follower {
public:
    explicit follower(const follow_options& opt) : opt_(opt), shown_(db_shown(opt.dest)) {}
    ~follower()
    {
        if (inotify_ >= 0)
            ::close(inotify_);
        if (signals_ >= 0)
            ::close(signals_);
    }

    int run();

private:
    bool check_folders();
    bool watch();
    void scan(const std::string& folder);
    bool connect();
    void import_pending();
    void changed(const std::string& path);
    bool read_events();
    void lost(const db_error& e);
    bool followed(const std::string& path);

    const follow_options& opt_;
    std::string shown_;
    int inotify_ = -1, signals_ = -1;
    std::map<int, std::string> watches_;
    std::map<int, std::string> link_watches_; // a link's target: the link's path
    std::map<std::string, file_state> files_;
    std::unique_ptr<db_backend> db_;
    bool down_told_ = false;
    steady::duration retry_ = first_retry;
    int status_ = -1; // set when the follower must end
};

bool follower::check_folders()
{
    for (const std::string& f : opt_.folders) {
        struct stat st;
        std::string why;
        if (::stat(f.c_str(), &st) != 0)
            why = std::strerror(errno);
        else if (!S_ISDIR(st.st_mode))
            why = "not a folder";
        else if (DIR* d = ::opendir(f.c_str()))
            ::closedir(d);
        else
            why = std::string("cannot be read: ") + std::strerror(errno);
        if (!why.empty()) {
            tell(stderr, "m2-report: data folder " + f + ": " + why);
            return false;
        }
    }
    return true;
}

bool follower::watch()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (signals_ < 0 || inotify_ < 0) {
        tell(stderr, std::string("m2-report: cannot watch the folders: ") + std::strerror(errno));
        return false;
    }
    for (const std::string& f : opt_.folders) {
        int wd = ::inotify_add_watch(inotify_, f.c_str(),
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF);
        if (wd < 0) {
            tell(stderr, "m2-report: data folder " + f + ": cannot be watched: " + std::strerror(errno));
            return false;
        }
        watches_[wd] = f;
    }
    return true;
}

// A regular file, or a link to one, whose target is then watched too, since
// its changes land in another folder. Told once when it is neither.
bool follower::followed(const std::string& path)
{
    file_state& f = files_[path];
    struct stat st, lst;
    bool found = ::stat(path.c_str(), &st) == 0;
    if (!found || !S_ISREG(st.st_mode)) {
        std::string msg = path + ": not followed: not a regular file (a folder, FIFO, device or socket, or a "
                                 "link to one)";
        if (found && msg != f.last)
            tell(stderr, msg);
        f.last = msg;
        return false;
    }
    if (f.link_watch < 0 && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        f.link_watch = ::inotify_add_watch(inotify_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
        if (f.link_watch >= 0)
            link_watches_[f.link_watch] = path;
    }
    return true;
}

void follower::scan(const std::string& folder)
{
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        std::string path = folder + "/" + e->d_name;
        if (is_data_file(e->d_name) && followed(path)) {
            file_state& f = files_[path];
            if (!f.pending) {
                f.pending = true;
                f.seen_change = false;
                f.since = steady::now();
            }
        }
    }
    ::closedir(d);
}

void follower::changed(const std::string& path)
{
    if (!followed(path))
        return;
    file_state& f = files_[path];
    if (!f.pending) {
        f.pending = true;
        f.seen_change = true;
        f.since = steady::now();
    }
}

// False when the database cannot be used at all.
bool follower::connect()
{
    try {
        db_ = db_open(opt_.dest);
        if (std::string notice = db_create_schema(*db_); !notice.empty())
            tell(stderr, "m2-report: database " + shown_ + ": " + notice);
    } catch (const db_error& e) {
        db_.reset();
        if (!e.passing) {
            tell(stderr, "m2-report: database " + shown_ + ": " + e.what());
            return false;
        }
        lost(e);
        return true;
    }
    return true;
}

void follower::lost(const db_error& e)
{
    db_.reset();
    if (!down_told_)
        tell(stderr, "m2-report: database " + shown_ + " cannot be reached (" + first_line(e.what()) +
                         "); the records wait in the files, trying again");
    down_told_ = true;
    retry_ = std::min<steady::duration>(retry_ * 2, last_retry);
}

void follower::import_pending()
{
    using outcome = db_file_result::outcome;
    for (auto& [path, f] : files_) {
        if (!f.pending)
            continue;
        std::optional<file_mark> now = mark_of(path);
        if (now && f.mark && unchanged(path, *f.mark, *now)) {
            f.pending = false;
            continue;
        }
        db_import_options io{opt_.station, f.seen_change && steady::now() - f.since < live_window};
        try {
            db_file_result r = db_import_file(*db_, path, io);
            f.pending = false;
            retry_ = first_retry;
            f.mark = now;
            if (r.what == outcome::refused && f.mark && r.headerless) {
                int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (fd >= 0) {
                    f.mark->headerless = true;
                    f.mark->start_bytes = std::min(f.mark->size, start_checked);
                    f.mark->start_hash = start_hash(fd, f.mark->start_bytes);
                    ::close(fd);
                }
            }
            bool news = r.what == outcome::imported || r.what == outcome::added;
            if (!r.notice.empty())
                tell(stdout, r.notice);
            for (const db_line_problem& p : r.problems) {
                if (p.line > f.told_line)
                    tell(stderr, path + ": line " + std::to_string(p.line) + ": " + p.message);
                f.told_line = std::max(f.told_line, p.line);
            }
            if (news || r.message != f.last)
                tell(r.what == outcome::refused ? stderr : stdout, r.message);
            f.last = r.message;
        } catch (const db_error& e) {
            if (e.busy) {
                // The station's other importer has its turn: soon again, unsaid.
                retry_ = first_retry;
                continue;
            }
            if (e.passing) {
                lost(e);
                return;
            }
            std::string msg = path + ": not imported: " + first_line(e.what()) + "; trying again";
            if (msg != f.last)
                tell(stderr, msg);
            f.last = msg;
            retry_ = std::min<steady::duration>(retry_ * 2, last_retry);
        }
    }
}

// False when the follower must end.
bool follower::read_events()
{
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                for (const std::string& f : opt_.folders)
                    scan(f);
                continue;
            }
            if (auto l = link_watches_.find(ev->wd); l != link_watches_.end()) {
                if (ev->mask & IN_IGNORED) {
                    files_[l->second].link_watch = -1;
                    link_watches_.erase(l);
                } else {
                    changed(l->second);
                }
                continue;
            }
            auto w = watches_.find(ev->wd);
            if (w == watches_.end())
                continue;
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                tell(stderr, "m2-report: data folder " + w->second + " is gone (removed, moved or unmounted)");
                status_ = 2;
                return false;
            }
            if (ev->len && !(ev->mask & IN_ISDIR) && is_data_file(ev->name))
                changed(w->second + "/" + ev->name);
        }
    }
}

int follower::run()
{
    if (std::string why = db_check(opt_.dest); !why.empty()) {
        tell(stderr, "m2-report: database " + shown_ + ": " + why);
        return 2;
    }
    // Watching starts before the first look, so that no change falls between.
    if (!check_folders() || !watch())
        return 2;
    for (const std::string& f : opt_.folders)
        scan(f);
    for (;;) {
        if (!db_ && !connect())
            return 2;
        if (db_) {
            import_pending();
            // The outage ends once the database takes what waited: a server
            // that lets one connect may still fail every write (a full disk).
            if (db_ && down_told_) {
                tell(stderr, "m2-report: database " + shown_ + " reachable again; importing what waited");
                down_told_ = false;
            }
        }
        bool waiting = !db_ || std::any_of(files_.begin(), files_.end(), [](const auto& f) { return f.second.pending; });
        pollfd fds[2] = {{signals_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        int timeout = waiting ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(retry_).count()) : -1;
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            tell(stderr, std::string("m2-report: poll: ") + std::strerror(errno));
            return 2;
        }
        if (fds[0].revents & POLLIN)
            return 0;
        if ((fds[1].revents & POLLIN) && !read_events())
            return status_;
    }
}

} // namespace

int follow(const follow_options& opt)
{
    follower f(opt);
    return f.run();
}
