// Names for the keystrokes of the keyboard queue and for the command codes the
// station reads from them. A keystroke is scan code << 8 | character code (US
// layout, set 1 scan codes); function, cursor and Alt keys carry character
// code 0. A command code is the scan code of a function key or of Alt+S and
// the character code of Esc or Enter.
//
// curses defines some KEY_ names (KEY_UP, KEY_ENTER, ...) as macros: the
// curses front end does not include this header.
#pragma once

#include <cstdint>

constexpr uint16_t KEY_ESC = 0x011B;
constexpr uint16_t KEY_BACKSPACE = 0x0E08;
constexpr uint16_t KEY_TAB = 0x0F09;
constexpr uint16_t KEY_SHIFT_TAB = 0x0F00;
constexpr uint16_t KEY_ENTER = 0x1C0D;
constexpr uint16_t KEY_SPACE = 0x3920;

// A terminal sends these as Enter and Esc; the keyboard has them apart.
constexpr uint16_t KEY_CTRL_M = 0x320D;
constexpr uint16_t KEY_CTRL_LEFT_BRACKET = 0x1A1B;

constexpr uint16_t KEY_ALT_S = 0x1F00;
constexpr uint16_t KEY_ALT_1 = 0x7800;
constexpr uint16_t KEY_ALT_2 = 0x7900;

constexpr uint16_t KEY_F1 = 0x3B00;
constexpr uint16_t KEY_F2 = 0x3C00;
constexpr uint16_t KEY_F3 = 0x3D00;
constexpr uint16_t KEY_F4 = 0x3E00;
constexpr uint16_t KEY_F5 = 0x3F00;
constexpr uint16_t KEY_F6 = 0x4000;
constexpr uint16_t KEY_F7 = 0x4100;
constexpr uint16_t KEY_F8 = 0x4200;
constexpr uint16_t KEY_F9 = 0x4300;
constexpr uint16_t KEY_F10 = 0x4400;
constexpr uint16_t KEY_F11 = 0x8500;
constexpr uint16_t KEY_F12 = 0x8600;

// The two scan codes after F10; the station takes them as commands too.
constexpr uint16_t KEY_NUMLOCK = 0x4500;
constexpr uint16_t KEY_SCROLLLOCK = 0x4600;

constexpr uint16_t KEY_SHIFT_F1 = 0x5400;
constexpr uint16_t KEY_SHIFT_F4 = 0x5700;
constexpr uint16_t KEY_SHIFT_F5 = 0x5800;
constexpr uint16_t KEY_SHIFT_F6 = 0x5900;
constexpr uint16_t KEY_SHIFT_F10 = 0x5D00;
constexpr uint16_t KEY_CTRL_F1 = 0x5E00;
constexpr uint16_t KEY_CTRL_F5 = 0x6200;
constexpr uint16_t KEY_CTRL_F9 = 0x6600;
constexpr uint16_t KEY_CTRL_F10 = 0x6700;
constexpr uint16_t KEY_CTRL_F12 = 0x8A00;
constexpr uint16_t KEY_ALT_F1 = 0x6800;
constexpr uint16_t KEY_ALT_F4 = 0x6B00;
constexpr uint16_t KEY_ALT_F8 = 0x6F00;
constexpr uint16_t KEY_ALT_F9 = 0x7000;
constexpr uint16_t KEY_ALT_F10 = 0x7100;

constexpr uint16_t KEY_HOME = 0x4700;
constexpr uint16_t KEY_UP = 0x4800;
constexpr uint16_t KEY_PGUP = 0x4900;
constexpr uint16_t KEY_LEFT = 0x4B00;
constexpr uint16_t KEY_RIGHT = 0x4D00;
constexpr uint16_t KEY_END = 0x4F00;
constexpr uint16_t KEY_DOWN = 0x5000;
constexpr uint16_t KEY_PGDN = 0x5100;
constexpr uint16_t KEY_INS = 0x5200;
constexpr uint16_t KEY_DEL = 0x5300;
constexpr uint16_t KEY_CTRL_LEFT = 0x7300;

constexpr uint16_t CMD_F1 = KEY_F1 >> 8;
constexpr uint16_t CMD_F2 = KEY_F2 >> 8;
constexpr uint16_t CMD_F3 = KEY_F3 >> 8;
constexpr uint16_t CMD_F4 = KEY_F4 >> 8;
constexpr uint16_t CMD_F5 = KEY_F5 >> 8;
constexpr uint16_t CMD_F6 = KEY_F6 >> 8;
constexpr uint16_t CMD_F7 = KEY_F7 >> 8;
constexpr uint16_t CMD_F8 = KEY_F8 >> 8;
constexpr uint16_t CMD_F9 = KEY_F9 >> 8;
constexpr uint16_t CMD_F10 = KEY_F10 >> 8;
constexpr uint16_t CMD_NUMLOCK = KEY_NUMLOCK >> 8;
constexpr uint16_t CMD_SCROLLLOCK = KEY_SCROLLLOCK >> 8;
constexpr uint16_t CMD_ESC = KEY_ESC & 0xFF;
constexpr uint16_t CMD_ENTER = KEY_ENTER & 0xFF;
constexpr uint16_t CMD_ALT_S = KEY_ALT_S >> 8;
