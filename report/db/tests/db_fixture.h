// What the database tests share: a database of their own for each test, an
// SQLite file in a scratch folder or a database on the PostgreSQL server
// that the CTest fixture starts, and a backend that stops at a given commit
// as a killed importer would.
#pragma once

#include "report/db/db_backend.h"
#include "report/read/tests/station_text.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace db_fixture {

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh database of the kind given ("sqlite" or "postgres"), dropped with it.
class test_database {
public:
    test_database(const std::string& kind, const station_text::scratch_dir& dir)
    {
        if (kind == "sqlite") {
            dest = dir.file("line.sqlite");
            return;
        }
        const char* state = std::getenv("M2_TEST_PG_STATE");
        if (!state) {
            skip = "no PostgreSQL server: run through ctest, whose fixture starts one";
            return;
        }
        skip = slurp(std::string(state) + "/skip");
        if (!skip.empty())
            return;
        std::string base = slurp(std::string(state) + "/uri");
        while (!base.empty() && base.back() == '\n')
            base.pop_back();
        if (base.empty()) {
            skip = "the fixture wrote no URI";
            return;
        }
        static std::atomic<int> counter{0};
        name_ = "m2t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        admin_ = db_open_postgres(base);
        admin_->exec("CREATE DATABASE " + name_);
        dest = base.substr(0, base.rfind('/') + 1) + name_;
    }
    ~test_database()
    {
        if (admin_)
            admin_->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
    test_database(const test_database&) = delete;
    test_database& operator=(const test_database&) = delete;

    std::string dest; // empty when skipped
    std::string skip; // why there is none

private:
    std::string name_;
    std::unique_ptr<db_backend> admin_;
};

// Roles belong to the whole PostgreSQL server, which every test process
// shares: a script that makes them runs while holding this lock (a file in
// the fixture's state folder), so that two never race to create one role.
class roles_lock {
public:
    roles_lock()
    {
        const char* state = std::getenv("M2_TEST_PG_STATE");
        fd_ = state ? ::open((std::string(state) + "/roles.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600) : -1;
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~roles_lock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    roles_lock(const roles_lock&) = delete;
    roles_lock& operator=(const roles_lock&) = delete;

private:
    int fd_;
};

// A backend that stops answering at its commit number `commits` (counted
// from 0), as a killed importer would: that commit's transaction is lost.
class stopping_db : public db_backend {
public:
    stopping_db(std::unique_ptr<db_backend> db, int commits) : db_(std::move(db)), left_(commits) {}
    void exec(const std::string& sql) override
    {
        if (sql == "COMMIT" && left_-- == 0)
            throw db_error("stopped", true);
        db_->exec(sql);
    }
    std::vector<db_row> query(const std::string& sql, const std::vector<db_value>& params) override
    {
        return db_->query(sql, params);
    }
    void insert_rows(const std::string& t, const std::vector<std::string>& c, const std::vector<db_value>& v) override
    {
        db_->insert_rows(t, c, v);
    }
    void begin_import(const std::string& station) override { db_->begin_import(station); }
    void begin_schema() override { db_->begin_schema(); }
    bool is_postgres() const override { return db_->is_postgres(); }

private:
    std::unique_ptr<db_backend> db_;
    int left_;
};

} // namespace db_fixture
