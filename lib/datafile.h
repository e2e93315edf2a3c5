// The data file: the save dialog at start-up, the file header and one record
// per tested device.
#pragma once

#include "lib/records.h"

void init_data_file();
void save_spec();
void save_test_data(testdata* td);
void save_desc_file();
void file_open(const char* filename);
