// A stand-in for the closed inertial RTK library with the calls the receiver
// makes, built as libINSRTK_LIB.so so that the module's loader, its symbol
// look-up and the call table are exercised.  It journals every call with its
// arguments (InsTestLib_Journal) and answers from what it was told.
#include <cstdio>
#include <cstring>

#include "ins/insrtk_lib.h"

namespace {

// Calls are appended here separated by ';'. snprintf truncation keeps the journal within 4096
// bytes, so a long run loses its tail rather than overflowing.
char g_journal[4096];
// Remembered so GetPole_XYforSave can derive the pole offsets from the last rod length.
int g_rod_mm;
double g_pole_x, g_pole_y;
// Returned as the fast-init flag by GetInitFastConfig.
int g_fast;

// Every value travels as a double, so formats use only %f conversions; integer arguments are
// converted on the call, which is why they print with %.0f. An entry is capped at 160 characters,
// and the ';' separator is added only once the journal is non-empty.
void Note(const char *format, double a = 0, double b = 0, double c = 0, double d = 0)
{
    char entry[160];
    std::snprintf(entry, sizeof entry, format, a, b, c, d);
    size_t used = std::strlen(g_journal);
    std::snprintf(g_journal + used, sizeof g_journal - used, "%s%s", used ? ";" : "", entry);
}

}  // namespace

// The library's C names; the receiver's own functions of the same names are
// its C++ wrappers around the call table.
#pragma GCC visibility push(default)
int Lib_CenteringRodConfigure(int millimetres) __asm__("CenteringRodConfigure");
int Lib_RTKConfigforINSRTK(int rate_code, int dynamics) __asm__("RTKConfigforINSRTK");
int Lib_SPAttitudeTHConfigure(double heading, double attitude) __asm__("SPAttitudeTHConfigure");
int Lib_Pole_XYConfig(int valid, int reserved, double x, double y) __asm__("Pole_XYConfig");
int Lib_INSRTKInitFast(int on) __asm__("INSRTKInitFast");
int Lib_INSRTKConfigure(const int32_t words[16]) __asm__("INSRTKConfigure");
int Lib_SINSMain(InsLibResult *result, const InsImuSample *sample, const InsGnssSolution *gnss, int mode, int fake) __asm__("SINSMain");
void Lib_GetInitFastConfig(int *fast_init, double *heading, double *attitude, int *valid) __asm__("GetInitFastConfig");
void Lib_GetPole_XYforSave(int *valid, uint8_t x_record[64], uint8_t y_record[64]) __asm__("GetPole_XYforSave");
int Lib_InsRtk_Reset(int argument) __asm__("InsRtk_Reset");
const char *Lib_GetDRRevision() __asm__("GetDRRevision");
// Declared extern "C" so the tests can find it with dlsym under this plain name.
extern "C" const char *InsTestLib_Journal();
#pragma GCC visibility pop

const char *InsTestLib_Journal() { return g_journal; }

int Lib_CenteringRodConfigure(int millimetres)
{
    g_rod_mm = millimetres;
    Note("rod %.0f", millimetres);
    return 0;
}

int Lib_RTKConfigforINSRTK(int rate_code, int dynamics)
{
    Note("rtk %.0f %.0f", rate_code, dynamics);
    return 0;
}

int Lib_SPAttitudeTHConfigure(double heading, double attitude)
{
    Note("thresholds %.2f %.2f", heading, attitude);
    return 0;
}

int Lib_Pole_XYConfig(int valid, int reserved, double x, double y)
{
    g_pole_x = x;
    g_pole_y = y;
    Note("pole %.0f %.0f %.3f %.3f", valid, reserved, x, y);
    return 0;
}

int Lib_INSRTKInitFast(int on)
{
    g_fast = on;
    Note("fast %.0f", on);
    return 0;
}

int Lib_INSRTKConfigure(const int32_t words[16])
{
    Note("configure %.0f %.0f", words[0], words[14]);
    return 0;
}

int Lib_SINSMain(InsLibResult *result, const InsImuSample *sample,
                                                    const InsGnssSolution *gnss, int mode, int fake)
{
    // A missing sample or solution is journalled as -1, which is how the test tells the two call
    // forms apart.
    Note("main %.0f %.0f %.0f %.0f", mode, fake, sample ? sample->counter : -1.0, gnss ? gnss->week : -1.0);
    std::memset(result, 0, sizeof *result);
    result->state = 5;
    result->step = 1000;
    result->tilt_deg = 12.5;
    // The result's time comes from the solution when one is given, otherwise from the sample;
    // state, step and tilt are fixed values.
    if (gnss) {
        result->week = gnss->week;
        result->ms = gnss->ms;
    } else if (sample) {
        result->week = sample->week;
        result->ms = sample->ms;
    }
    return 0;
}

void Lib_GetInitFastConfig(int *fast_init, double *heading, double *attitude,
                                                              int *valid)
{
    *fast_init = g_fast;
    *heading = 1.25;
    *attitude = 1.5;
    // Only valid may be null; the other three pointers are always written.
    if (valid)
        *valid = 1;
}

void Lib_GetPole_XYforSave(int *valid, uint8_t x_record[64], uint8_t y_record[64])
{
    std::memset(x_record, 0, 64);
    std::memset(y_record, 0, 64);
    // For example, 1800 mm gives x = 1.8 and y = -0.9. Each value is stored as raw double bytes at
    // the start of its 64-byte record, and the remaining bytes stay zero.
    double x = g_rod_mm * 0.001, y = -g_rod_mm * 0.0005;
    std::memcpy(x_record, &x, sizeof x);
    std::memcpy(y_record, &y, sizeof y);
    *valid = 1;
}

int Lib_InsRtk_Reset(int argument)
{
    Note("reset %.0f", argument);
    return 0;
}

const char *Lib_GetDRRevision() { return "INSRTK-TEST-1.0"; }

