// Imports data files into a database for the whole line: the file, the runs
// it holds with their limit tables, its devices, their records and every
// measurement. A file is known by its content, not its name: importing it
// again adds nothing, and a file that has grown adds only its new records.
#pragma once

#include "report/db_backend.h"

#include <functional>
#include <string>
#include <vector>

// Creates the tables when they are missing.
void db_create_schema(db_backend& db);

struct db_import_result {
    std::size_t files_imported = 0;
    std::size_t files_failed = 0;
    std::uint64_t new_records = 0;
};

// Imports each file in its own transaction; a file that fails is rolled back,
// told through say, and the next one goes on. Throws db_error when the
// database cannot be opened or set up.
db_import_result db_import(db_backend& db, const std::vector<std::string>& paths,
                           const std::function<void(const std::string&)>& say);
