// The station screen: its 22 regions and every element drawn in them.
#pragma once

#include <cstdint>

// Blanks the verdict region, where 0 shows FAIL and 1 shows GOOD.
constexpr uint16_t BIN_CLEAR = 999;

// A number outside 1 to 22 leaves the current window and colours unchanged.
void screen(uint16_t s);
void multi_print(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, uint16_t color, const char* mulchar);

void hmenu();
void testmessage();
// Row y counts from 1 inside the column; clear = 1 wipes the whole column first, earlier rows
// included.
void display_screen_test_no(uint16_t clear, uint16_t y, int16_t testnum);
void display_screen_test_des(uint16_t clear, uint16_t y, const char* str_desc);
void display_screen_test_unit(uint16_t clear, uint16_t y, const char* str_unit);
void display_screen_test_data(uint16_t clear, uint16_t y, float data);
void display_screen_test_lol(uint16_t clear, uint16_t y, float los);
void display_screen_test_hil(uint16_t clear, uint16_t y, float his);
void display_screen_test_bin(uint16_t clear, uint16_t y, const char* str_bin);
void display_screen_device_bin(uint16_t device_bin);
void display_screen_devicenum_title();
void display_screen_devicenum(uint16_t devicenum);
void display_screen_basemenu_waitmode();
void display_screen_basemenu_runmode();
// Writes at the current window's cursor, then blocks until a key arrives.
void on_err(const char* errmessage);
