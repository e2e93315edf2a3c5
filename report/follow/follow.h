// The follower: watches the stations' data folders and imports every record
// into the database as soon as the station has written it, until SIGTERM.
// The data file stays the station's journal: a database that is down, or a
// follower that was stopped, only delays the import, which goes on from the
// position stored in the database with the records.
#pragma once

#include <string>
#include <vector>

struct follow_options {
    std::vector<std::string> folders;
    std::string dest;      // an SQLite file or a postgresql:// URI
    std::string station;
};

// The exit status: 0 after SIGTERM or SIGINT, 2 when the folders or the
// database cannot be used at all (told on stderr).
int follow(const follow_options& opt);
