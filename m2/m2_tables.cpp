// The M2 limit tables, one per test mode, and the loader that copies the
// chosen one into the active test table. The tables are constants: the
// station only ever changes its copy in td.
#include "m2/m2.h"

namespace {

void copy_table(testdata* td, const testdata (&tdx)[TEST_ITEMS])
{
    for (int i = 0; i < TEST_ITEMS; ++i)
        td[i] = tdx[i];
}

} // namespace

void spec_m2_prod(testdata* td)
{
    static const testdata tdx[TEST_ITEMS] = {
        {1, "Supply Voltage    ", " V ", 0, 24.8f, 24.6f, "", 1, 0},
        {2, "Input Current     ", "mA", 0, 4.5f, 3, "", 1000, -0.11f},
        {3, "DC Voltage        ", " V ", 0, 11, 6, "", 1, -0.35f},
        {4, "DC Voltage        ", " V ", 0, 3.3f, 2.3f, "", 1, -0.2f},
        {5, "Osc Frequency     ", "MHZ", 0, 450, 430, "", 1e-06f, 2.6f},
        {6, "Signal            ", "mV", 0, 50, 20, "", 1000, 6.45f},
    };
    copy_table(td, tdx);
}

void spec_m2_qc(testdata* td)
{
    static const testdata tdx[TEST_ITEMS] = {
        {1, "Supply Voltage    ", " V ", 0, 25, 24.4f, "", 1, 0},
        {2, "Input Current     ", "mA", 0, 4.45f, 3.05f, "", 1000, 0},
        {3, "DC Voltage        ", " V ", 0, 10.7f, 6.3f, "", 1, 0},
        {4, "DC Voltage        ", " V ", 0, 3.2f, 2.4f, "", 1, 0.24f},
        {5, "Osc Frequency     ", "MHZ", 0, 447, 433, "", 1e-06f, -1},
        {6, "Signal            ", "mV", 0, 47, 22, "", 1000, 7.4f},
    };
    copy_table(td, tdx);
}

void spec_m2_sam(testdata* td)
{
    // The QC values; item 1's description is one space shorter.
    static const testdata tdx[TEST_ITEMS] = {
        {1, "Supply Voltage   ", " V ", 0, 25, 24.4f, "", 1, 0},
        {2, "Input Current     ", "mA", 0, 4.45f, 3.05f, "", 1000, 0},
        {3, "DC Voltage        ", " V ", 0, 10.7f, 6.3f, "", 1, 0},
        {4, "DC Voltage        ", " V ", 0, 3.2f, 2.4f, "", 1, 0.24f},
        {5, "Osc Frequency     ", "MHZ", 0, 447, 433, "", 1e-06f, -1},
        {6, "Signal            ", "mV", 0, 47, 22, "", 1000, 7.4f},
    };
    copy_table(td, tdx);
}

void load_spec(testdata* td)
{
    const uint16_t item = ts.itestitem;
    const uint16_t mode = ts.itestmode;
    if (item != DEVICE_M2)
        return;
    switch (mode) {
    case MODE_PROD:
        spec_m2_prod(td);
        break;
    case MODE_QC:
        spec_m2_qc(td);
        break;
    case MODE_SAM:
        spec_m2_sam(td);
        break;
    default:
        break;
    }
}
