// Station core: judging of one reading, command keys and the frame of a test
// cycle, over the records and globals of records.h.
#pragma once

#include "lib/records.h"

#include <cstdint>

void test_judge(uint16_t clear, int16_t t, float tdata);

void scan_fkey(uint16_t& fkey, uint16_t& fkey_status);
void menu(uint16_t& key);
void reset_key();

void test_message();
void eot_routine();
