// Instrument queries: fixed command texts to one GPIB instrument, the reply
// read back and converted to a number.
#pragma once

#include <cstdint>

constexpr int16_t CONTROLLER_ADDR = 16;
constexpr int16_t PSU_ADDR = 5;
constexpr int16_t DMM_ADDR = 22;
constexpr int16_t COUNTER_ADDR = 2;

float enter_data(int16_t addr);
float meas_dmm(int16_t meas, uint16_t dly);
float meas_dmm_res(int16_t meas, uint16_t dly);
float meas_dmm_dcvolt(int16_t dmm, uint16_t dly);
float read_dmm(int16_t meas, uint16_t dly);
float meascur_6613c();
float meas_gpib(int16_t meas, int16_t addr);
char* f2gpib(const char* src_ch, float data);
