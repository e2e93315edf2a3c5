// The station's verdict on one value, recomputed from a data file: the value and
// the limits in single precision, both bounds inclusive, a value above the high
// limit failing before the low limit is looked at (so NaN fails too). Also
// whether the three decimals of the file leave that verdict open.
#pragma once

#include "report/datafile_read.h"

#include <cmath>

inline bool judge_pass(float value, float his, float los)
{
    if (value > his)
        return false;
    return value >= los;
}

// True when the value as printed lies within the rounding of the file's
// decimals of a limit, so the station, which judged the unrounded value, may
// have decided either way.
inline bool judge_open(float value, double value_half, const item_limit& lim)
{
    double v = value;
    return std::fabs(v - lim.his) <= value_half + lim.his_half || std::fabs(v - lim.los) <= value_half + lim.los_half;
}
