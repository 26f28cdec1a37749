// The closed inertial RTK library, seen through one table of calls.  The
// receiver calls the free functions below; they go to the implementation the
// table points at.  On a PC (and until a module build binds the real
// library into the table) that is a deterministic stand-in: it keeps the
// configuration it was given, takes the tilt from the accelerometer, puts
// the pole tip under the antenna along the tilt, and walks the calibration
// states from the GNSS solutions and the samples it is fed.
#pragma once

#include <cstddef>
#include <cstdint>

// One inertial sample as the receiver decodes it from message 2364.
struct InsImuSample {
    uint8_t status;        // low nibble: kind (1, 2); bits 4-5 sampling mark; 6-7 static stage
    uint32_t counter;      // sensor counter
    double value_a, value_b;
    double acc_g[3];       // acceleration, g
    double acc_temp_c;
    double gyro_dps[3];    // angular rate, degrees per second
    double gyro_temp_c;
    double time_s;         // sensor time
    uint32_t interval_ns;  // 0 when the message does not carry it
    uint16_t week;         // header week and milliseconds
    uint32_t ms;
};

// One GNSS solution for the inertial filter, message 2365.
constexpr int INS_GNSS_VALUES = 15;
enum InsGnssValue {
    INS_GNSS_LAT = 0, INS_GNSS_LON, INS_GNSS_HGT,    // degrees, degrees, metres
    INS_GNSS_VN, INS_GNSS_VE, INS_GNSS_VU,           // m/s
    INS_GNSS_SD_LAT, INS_GNSS_SD_LON, INS_GNSS_SD_HGT,  // variances in, standard deviations out (m)
    INS_GNSS_SD_VN, INS_GNSS_SD_VE, INS_GNSS_SD_VU,
    INS_GNSS_HEADING, INS_GNSS_AGE, INS_GNSS_UNDULATION,
};
struct InsGnssSolution {
    uint16_t week;
    uint32_t ms;
    uint8_t status[2];   // [0] solution type (4 fixed, 5 float, 1 single, 0 none), [1] satellites
    uint32_t counter;    // sensor counter of the solution's epoch
    double time_s;
    double value[INS_GNSS_VALUES];
};

// The library's result record (840 bytes); its layout is this receiver's.
struct InsLibResult {
    uint16_t week;
    uint16_t reserved0;
    uint32_t ms;
    int32_t state;         // 0 idle, 1 started, 2 aligning, 3 calibrating (sub-state), 5 ready
    int32_t sub_state;     // in state 3: 0 begin, 1 shake, 2 rotation
    int32_t step;          // calibration progress 0..1000
    int32_t error_code;
    int32_t angle_state;   // angle calibration state
    uint32_t status_word;  // solution type in the low byte, tilt valid in bit 8
    double tip[3];         // pole tip latitude, longitude (degrees), height (m)
    double tilt_deg;
    double heading_deg;
    double pitch_deg;
    double roll_deg;
    double tip_sd[3];      // standard deviations of the tip (m)
    uint8_t reserved[840 - 112];
};
static_assert(sizeof(InsLibResult) == 840);

// The calls, in the form the receiver makes them.
struct InsLibOps {
    int (*centering_rod)(int millimetres);
    int (*rtk_config)(int rate_code, int dynamics);
    int (*attitude_thresholds)(double heading, double attitude);
    int (*pole_xy)(int valid, int reserved, double x, double y);
    int (*init_fast)(int on);
    int (*configure)(const int32_t words[16]);
    int (*sins_main)(InsLibResult *result, const InsImuSample *sample, const InsGnssSolution *gnss, int mode,
                     int fake);
    void (*get_init_fast)(int *fast_init, double *heading, double *attitude, int *valid);
    void (*get_pole_xy)(int *valid, uint8_t x_record[64], uint8_t y_record[64]);
    int (*reset)(int argument);
    const char *(*revision)();
};
// Points the calls at an implementation (nullptr: the stand-in).
void InsLib_Use(const InsLibOps *ops);
extern const InsLibOps InsLibStandIn;

int CenteringRodConfigure(int millimetres);
// RTK output rate code (0..4 for 1, 2, 5, 10, 20 Hz) and dynamics (2 foot, 4 air).
int RTKConfigforINSRTK(int rate_code, int dynamics);
// Heading and attitude thresholds of the fast initialisation, degrees.
int SPAttitudeTHConfigure(double heading, double attitude);
int Pole_XYConfig(int valid, int reserved, double x, double y);
int INSRTKInitFast(int on);
int INSRTKConfigure(const int32_t words[16]);
// Mode 66 and 84: an inertial sample of kind 1 or 2; 77: a GNSS solution.
int SINSMain(InsLibResult *result, const InsImuSample *sample, const InsGnssSolution *gnss, int mode, int fake);
void GetInitFastConfig(int *fast_init, double *heading, double *attitude, int *valid = nullptr);
// valid: 1 when the calibration produced pole offsets; each record begins
// with the offset as a double, the rest zero.
void GetPole_XYforSave(int *valid, uint8_t x_record[64], uint8_t y_record[64]);
int InsRtk_Reset(int argument);
const char *GetDRRevision();

// What the stand-in was told and has seen (tests read it).
constexpr int INSLIB_JOURNAL_SIZE = 64;
struct InsLibState {
    int rod_mm;
    int rate_index;
    int dynamics;
    double heading_threshold;
    double attitude_threshold;
    int fast_init;
    int resets;
    int configured;          // INSRTKConfigure was called
    int32_t words[16];
    int pole_valid;
    double pole_x, pole_y;
    // Calls in order, by name ("SINSMain" only the first of a run of them).
    char journal[INSLIB_JOURNAL_SIZE][32];
    int journal_count;
    uint64_t samples, solutions;
    // Filter state.
    int32_t state, sub_state, step;
    int32_t error_code;
    int motions;             // shakes and rotations seen in state 3
    int completed;           // offsets are available for saving
    double acc_sum[3];
    uint32_t acc_count;
    double pitch_deg, roll_deg, tilt_deg;
    uint8_t last_fix;
    InsGnssSolution last_gnss;
    int have_gnss;
};
extern InsLibState InsLib;
// Back to the state of a freshly loaded library.
void InsLib_ResetStandIn();
