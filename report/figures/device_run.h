// Where a run of the station starts, for counting devices per run: with each
// header's first record, and where the device number falls back to 0 or 1
// from more than one above it (one step down is the operator's F2 before a
// test; 65535 to 0 is the counter wrapping). The summary and the line
// database count devices by this one rule.
#pragma once

inline bool starts_device_run(bool first_after_header, unsigned before, unsigned dnum)
{
    return first_after_header || (dnum <= 1 && before > dnum + 1);
}
