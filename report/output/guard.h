// The outputs' guard: a page, a CSV file or the summary on stdout never goes
// over one of the inputs or over any file that reads as a station data file.
// Checked for every output before any input is read, so that a mistyped
// command loses nothing.
#pragma once

#include <string>
#include <vector>

// Empty when out may be written; else why not, naming the file. out need
// not exist; an input that names it, or the same file by another name or
// link, counts.
std::string output_refused(const std::string& out, const std::vector<std::string>& inputs);
// The same for the file that stdout is, when it is a file (">> input").
std::string stdout_refused(const std::vector<std::string>& inputs);
