// The numbers of the VXI-11 core channel that both ends use: the device error
// codes of every reply, the operation flags, the reasons a read ended and the
// docmd commands. One list for the gateway client and the bench's server.
#pragma once

constexpr int VXI11_ERR_NONE = 0;
constexpr int VXI11_ERR_SYNTAX = 1;
constexpr int VXI11_ERR_NOT_ACCESSIBLE = 3;
constexpr int VXI11_ERR_INVALID_LINK = 4;
constexpr int VXI11_ERR_NO_CHANNEL = 6;
constexpr int VXI11_ERR_NOT_SUPPORTED = 8;
constexpr int VXI11_ERR_OUT_OF_RESOURCES = 9;
constexpr int VXI11_ERR_LOCKED = 11;
constexpr int VXI11_ERR_NO_LOCK = 12;
constexpr int VXI11_ERR_IO_TIMEOUT = 15;
constexpr int VXI11_ERR_IO = 17;
constexpr int VXI11_ERR_INVALID_ADDRESS = 21;

constexpr int VXI11_FLAG_WAITLOCK = 0x01;
constexpr int VXI11_FLAG_END = 0x08;
constexpr int VXI11_FLAG_TERMCHRSET = 0x80;

constexpr int VXI11_REASON_REQCNT = 1;
constexpr int VXI11_REASON_CHR = 2;
constexpr int VXI11_REASON_END = 4;

constexpr int VXI11_CMD_IFC = 0x020010;
constexpr int VXI11_CMD_REN = 0x020003;
