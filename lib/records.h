// The test records and the three globals every part of the station shares by
// name: the active test table td, the station state ts and the data-file
// stream fp.
#pragma once

#include <cstdint>
#include <cstdio>

// One test item: a row of a limit table and of the result table.
struct testdata {
    int16_t testnum;
    const char* desc;
    const char* unit;
    float data;
    float his;
    float los;
    const char* bin;
    float cal_mul;
    float cal_sum;
};

struct st_teststate {
    uint16_t itestitem;
    char stestitem[15];
    char datafile[30];
    char descfile[30];
    uint16_t itestmode;
    char stestmode[15];
    uint16_t savemode;
    uint16_t dnum;
    uint16_t result;
    uint16_t tnum;
    char testprogram[15];
    uint16_t revno;
};

constexpr uint16_t DEVICE_M2 = 101;
constexpr uint16_t MODE_PROD = 201;
constexpr uint16_t MODE_QC = 202;
constexpr uint16_t MODE_SAM = 203;

constexpr int TEST_ITEMS = 6;

extern testdata td[TEST_ITEMS];
extern st_teststate ts;
extern FILE* fp;
