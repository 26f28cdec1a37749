// The inertial library's call table and the PC stand-in behind it.
#include "ins/insrtk_lib.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

InsLibState InsLib;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthRadius = 6378137.0;
// Samples in each of the filter's timed states.
constexpr int kStartSamples = 100, kAlignSamples = 100, kFastInitSamples = 50;
// Angular rate that counts as a deliberate motion during calibration.
constexpr double kMotionDps = 20.0;
constexpr int kMotionsNeeded = 6;
// Smoothing of the accelerometer for the tilt.
constexpr double kAccAlpha = 0.2;

// Each free function at the end of this file loads this pointer once per call. InsLib_Use
// therefore affects only calls that start afterwards.
std::atomic<const InsLibOps *> g_ops{&InsLibStandIn};
// The stand-in is called from the worker and from the command threads.
std::mutex g_mutex;
// The smoothed accelerometer vector starts level, pointing straight up, which is tilt 0.
double g_acc[3] = {0, 0, 1};
bool g_acc_set = false;
bool g_in_motion = false;
// Counts the samples since the last SetState. It is the clock of the timed states 1 and 2.
uint64_t g_state_samples = 0;

// Records call names for the tests. A SINSMain directly after another SINSMain is not recorded
// again. Once 64 names are stored, later ones are dropped and journal_count stays at 64.
void Journal(const char *name)
{
    if (InsLib.journal_count > 0 && std::strcmp(name, "SINSMain") == 0 &&
        std::strcmp(InsLib.journal[(InsLib.journal_count - 1) % INSLIB_JOURNAL_SIZE], name) == 0)
        return;
    if (InsLib.journal_count < INSLIB_JOURNAL_SIZE) {
        std::snprintf(InsLib.journal[InsLib.journal_count], sizeof InsLib.journal[0], "%s", name);
        ++InsLib.journal_count;
    }
}

// Every state change restarts the sample count, so each timed state counts from its own entry.
void SetState(int32_t state, int32_t sub_state)
{
    InsLib.state = state;
    InsLib.sub_state = sub_state;
    g_state_samples = 0;
}

int StandInRod(int millimetres)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Journal("CenteringRodConfigure");
    InsLib.rod_mm = millimetres;
    return 0;
}

int StandInRtk(int rate_code, int dynamics)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Journal("RTKConfigforINSRTK");
    InsLib.rate_index = rate_code;
    InsLib.dynamics = dynamics;
    return 0;
}

int StandInThresholds(double heading, double attitude)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Journal("SPAttitudeTHConfigure");
    InsLib.heading_threshold = heading;
    InsLib.attitude_threshold = attitude;
    return 0;
}

int StandInPole(int valid, int, double x, double y)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Journal("Pole_XYConfig");
    InsLib.pole_valid = valid;
    InsLib.pole_x = x;
    InsLib.pole_y = y;
    return 0;
}

int StandInFast(int on)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Journal("INSRTKInitFast");
    InsLib.fast_init = on ? 1 : 0;
    return 0;
}

int StandInConfigure(const int32_t words[16])
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Journal("INSRTKConfigure");
    if (words)
        std::memcpy(InsLib.words, words, sizeof InsLib.words);
    InsLib.configured = 1;
    InsLib.error_code = 0;
    return 0;
}

void TakeSample(const InsImuSample &s)
{
    ++InsLib.samples;
    ++g_state_samples;
    double norm = std::sqrt(s.acc_g[0] * s.acc_g[0] + s.acc_g[1] * s.acc_g[1] + s.acc_g[2] * s.acc_g[2]);
    // A reading whose magnitude lies outside 0.2..5 g leaves the smoothing unchanged. The first
    // accepted reading seeds the vector, and later ones move it a fifth of the way: z at 1.0 with
    // a reading of 0.5 becomes 1.0 + 0.2 × (0.5 − 1.0) = 0.9.
    if (norm > 0.2 && norm < 5.0) {
        for (int i = 0; i < 3; ++i)
            g_acc[i] = g_acc_set ? g_acc[i] + kAccAlpha * (s.acc_g[i] - g_acc[i]) : s.acc_g[i];
        g_acc_set = true;
    }
    double n = std::sqrt(g_acc[0] * g_acc[0] + g_acc[1] * g_acc[1] + g_acc[2] * g_acc[2]);
    double cz = n > 0 ? g_acc[2] / n : 1.0;
    // Rounding can push the ratio just past ±1, where acos would give NaN.
    cz = cz > 1 ? 1 : (cz < -1 ? -1 : cz);
    // Tilt is the angle between the smoothed vector and the z axis: (0, 0.5, 0.866) gives
    // acos(0.866) = 30°.
    InsLib.tilt_deg = std::acos(cz) * 180.0 / kPi;
    InsLib.pitch_deg = std::atan2(-g_acc[0], std::sqrt(g_acc[1] * g_acc[1] + g_acc[2] * g_acc[2])) * 180.0 / kPi;
    InsLib.roll_deg = std::atan2(g_acc[1], g_acc[2]) * 180.0 / kPi;
    // The calibration sums take every raw sample, including those the smoothing rejected.
    for (int i = 0; i < 3; ++i)
        InsLib.acc_sum[i] += s.acc_g[i];
    ++InsLib.acc_count;
}

// One step of the calibration walk after a sample.
void StepAfterSample(const InsImuSample &s)
{
    // The solution counts as fixed only when its type is 4, or when SINSMain was called with fake.
    bool fixed = InsLib.have_gnss && InsLib.last_fix == 4;
    switch (InsLib.state) {
    case 1:
        // Fast path: with fast init on, pole offsets present, a fixed solution and 50 samples in
        // state 1, the walk jumps straight to ready. Without that, 100 samples move it on to
        // alignment.
        if (InsLib.fast_init && InsLib.pole_valid && fixed && g_state_samples >= kFastInitSamples) {
            InsLib.step = 1000;
            InsLib.completed = 1;
            SetState(5, 0);
        } else if (g_state_samples >= kStartSamples) {
            SetState(2, 0);
        }
        break;
    case 2:
        // Alignment progress runs 0..100: 50 of 100 samples give 50.
        InsLib.step = static_cast<int32_t>(g_state_samples * 100 / kAlignSamples);
        if (g_state_samples >= kAlignSamples) {
            InsLib.motions = 0;
            // The sums restart so that the mean used for the offsets covers only the calibration
            // state.
            InsLib.acc_sum[0] = InsLib.acc_sum[1] = InsLib.acc_sum[2] = 0;
            InsLib.acc_count = 0;
            SetState(3, 0);
        }
        break;
    case 3: {
        double horizontal = std::hypot(s.gyro_dps[0], s.gyro_dps[1]);
        double vertical = std::fabs(s.gyro_dps[2]);
        bool moving = horizontal > kMotionDps || vertical > kMotionDps;
        // A motion counts once, on the first sample whose rate exceeds 20 °/s. Staying above that
        // rate adds nothing.
        if (moving && !g_in_motion) {
            ++InsLib.motions;
            InsLib.sub_state = vertical > horizontal ? 2 : 1;
            // One motion gives 100 + 900 / 6 = 250, and six give 1000.
            InsLib.step = 100 + InsLib.motions * 900 / kMotionsNeeded;
        } else {
            // Every sample that does not start a motion sets this, including samples in the middle
            // of one.
            InsLib.sub_state = 4;  // waiting for the next motion
        }
        g_in_motion = moving;
        // Completion needs six motions, a resting sample and a fixed solution all at once. Until
        // then the state stays 3.
        if (InsLib.motions >= kMotionsNeeded && !moving && fixed) {
            // The offsets are where the resting pole's mean tilt puts the tip.
            double rod = InsLib.rod_mm * 0.001;
            double c = InsLib.acc_count ? 1.0 / InsLib.acc_count : 0;
            double ax = InsLib.acc_sum[0] * c, ay = InsLib.acc_sum[1] * c, az = InsLib.acc_sum[2] * c;
            double n = std::sqrt(ax * ax + ay * ay + az * az);
            // The offsets are the horizontal parts of the mean unit gravity vector times the pole
            // length. A 2000 mm pole with mean (0.1, 0, 0.995) gives pole_x ≈ 0.2 m. With no
            // samples, n is 0 and both offsets are 0.
            InsLib.pole_x = n > 0 ? rod * ax / n : 0;
            InsLib.pole_y = n > 0 ? rod * ay / n : 0;
            InsLib.pole_valid = 1;
            InsLib.completed = 1;
            InsLib.step = 1000;
            SetState(5, 0);
        }
        break;
    }
    // States 0, 4 and 5 change nothing here. State 0 is left only on a fixed GNSS solution in
    // StandInMain.
    default:
        break;
    }
}

void FillResult(InsLibResult *r, uint16_t week, uint32_t ms)
{
    std::memset(r, 0, sizeof *r);
    r->week = week;
    r->ms = ms;
    r->state = InsLib.state;
    r->sub_state = InsLib.sub_state;
    r->step = InsLib.step;
    r->error_code = InsLib.error_code;
    // Angle state is 2 when ready, 1 in states 2 to 4, and 0 in states 0 and 1.
    r->angle_state = InsLib.state == 5 ? 2 : (InsLib.state >= 2 ? 1 : 0);
    r->tilt_deg = InsLib.tilt_deg;
    r->pitch_deg = InsLib.pitch_deg;
    r->roll_deg = InsLib.roll_deg;
    // Without any GNSS solution, the status word, heading, tip and deviations all stay zero.
    if (!InsLib.have_gnss)
        return;
    const InsGnssSolution &g = InsLib.last_gnss;
    r->status_word = g.status[0] | (InsLib.state == 5 ? 0x100u : 0u);
    r->heading_deg = g.value[INS_GNSS_HEADING];
    // The tip lies a pole length from the antenna, away from the lean.
    double rod = InsLib.rod_mm * 0.001;
    double tilt = InsLib.tilt_deg * kPi / 180.0;
    // The lean direction comes from roll and pitch in the sensor frame, and the heading turns it
    // into an azimuth from north.
    double lean = std::atan2(std::sin(InsLib.roll_deg * kPi / 180.0), -std::sin(InsLib.pitch_deg * kPi / 180.0));
    double azimuth = g.value[INS_GNSS_HEADING] * kPi / 180.0 + lean;
    double horizontal = rod * std::sin(tilt);
    // The tip moves rod × sin(tilt) against the azimuth, then by the pole offsets. Metres become
    // degrees on a sphere of the equatorial radius, with east divided by cos(latitude).
    double north = -horizontal * std::cos(azimuth) - InsLib.pole_x;
    double east = -horizontal * std::sin(azimuth) - InsLib.pole_y;
    double lat = g.value[INS_GNSS_LAT];
    r->tip[0] = lat + north / kEarthRadius * 180.0 / kPi;
    r->tip[1] = g.value[INS_GNSS_LON] + east / (kEarthRadius * std::cos(lat * kPi / 180.0)) * 180.0 / kPi;
    // Example: a 2 m pole at 0° tilt puts the tip at the antenna's latitude and longitude, shifted
    // only by the pole offsets, and 2 m lower.
    r->tip[2] = g.value[INS_GNSS_HGT] - rod * std::cos(tilt);
    // Deviations grow with tilt: at 30° they are 1 + 0.5 = 1.5 times the GNSS values.
    double grow = 1.0 + std::sin(tilt);
    r->tip_sd[0] = g.value[INS_GNSS_SD_LAT] * grow;
    r->tip_sd[1] = g.value[INS_GNSS_SD_LON] * grow;
    r->tip_sd[2] = g.value[INS_GNSS_SD_HGT] * grow;
}

int StandInMain(InsLibResult *result, const InsImuSample *sample, const InsGnssSolution *gnss, int mode, int fake)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The call is journaled even when result is null.
    Journal("SINSMain");
    if (!result)
        return -1;
    // Error codes 1 and 2 set in this function stay in place until INSRTKConfigure sets 0. Later
    // successful calls do not clear them.
    if (!InsLib.configured) {
        // Called before INSRTKConfigure: nothing is computed.
        InsLib.error_code = 1;
        FillResult(result, 0, 0);
        return -1;
    }
    uint16_t week = 0;
    uint32_t ms = 0;
    // A sample advances the tilt and the calibration walk, and the result carries the sample's
    // header time.
    if ((mode == 66 || mode == 84) && sample) {
        TakeSample(*sample);
        StepAfterSample(*sample);
        week = sample->week;
        ms = sample->ms;
    } else if (mode == 77 && gnss) {
        ++InsLib.solutions;
        InsLib.last_gnss = *gnss;
        InsLib.have_gnss = 1;
        // fake treats the solution as fixed whatever its type, which lets state 0 start and passes
        // the fixed-solution checks.
        InsLib.last_fix = fake ? 4 : gnss->status[0];
        // Only the first fixed solution starts the walk; later ones do not restart it.
        if (InsLib.state == 0 && InsLib.last_fix == 4)
            SetState(1, 0);
        week = gnss->week;
        ms = gnss->ms;
    } else {
        InsLib.error_code = 2;  // unknown mode or missing input
        FillResult(result, week, ms);
        return -1;
    }
    FillResult(result, week, ms);
    return 0;
}

void StandInGetFast(int *fast_init, double *heading, double *attitude, int *valid)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Journal("GetInitFastConfig");
    if (fast_init)
        *fast_init = InsLib.fast_init;
    if (heading)
        *heading = InsLib.heading_threshold;
    if (attitude)
        *attitude = InsLib.attitude_threshold;
    if (valid)
        *valid = InsLib.completed;
}

void StandInGetPole(int *valid, uint8_t x_record[64], uint8_t y_record[64])
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Journal("GetPole_XYforSave");
    if (valid)
        *valid = InsLib.completed && InsLib.pole_valid ? 1 : 0;
    if (x_record) {
        std::memset(x_record, 0, 64);
        std::memcpy(x_record, &InsLib.pole_x, sizeof(double));
    }
    if (y_record) {
        std::memset(y_record, 0, 64);
        std::memcpy(y_record, &InsLib.pole_y, sizeof(double));
    }
}

// Only the calibration walk restarts. Configuration, pole offsets, the smoothed acceleration and
// the last GNSS solution are kept, and the argument is ignored.
int StandInReset(int)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Journal("InsRtk_Reset");
    ++InsLib.resets;
    InsLib.completed = 0;
    InsLib.step = 0;
    InsLib.motions = 0;
    SetState(0, 0);
    return 0;
}

// This entry takes no lock and makes no journal entry.
const char *StandInRevision()
{
    return "host-standin";
}

}  // namespace

// The table is filled by position, so this order must follow the members of InsLibOps.
const InsLibOps InsLibStandIn = {StandInRod,     StandInRtk,     StandInThresholds, StandInPole,
                                 StandInFast,    StandInConfigure, StandInMain,     StandInGetFast,
                                 StandInGetPole, StandInReset,   StandInRevision};

void InsLib_Use(const InsLibOps *ops)
{
    g_ops = ops ? ops : &InsLibStandIn;
}

void InsLib_ResetStandIn()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Everything, including the journal and the counters, goes back to zero before the defaults
    // are set. In the header's table, rate code 2 and dynamics 2 mean 5 Hz and on foot.
    InsLib = InsLibState{};
    InsLib.rate_index = 2;
    InsLib.dynamics = 2;
    InsLib.heading_threshold = 1.0;
    InsLib.attitude_threshold = 1.0;
    // Smoothing restarts from level, and the next accepted sample seeds it.
    g_acc[0] = g_acc[1] = 0;
    g_acc[2] = 1;
    g_acc_set = false;
    g_in_motion = false;
    g_state_samples = 0;
}

namespace {
// Runs InsLib_ResetStandIn during static initialisation, so the defaults are in place before the
// first call.
struct StandInInit {
    StandInInit() { InsLib_ResetStandIn(); }
} g_standin_init;
}  // namespace

// Each wrapper forwards to whichever table g_ops holds at the moment of the call.
int CenteringRodConfigure(int millimetres) { return g_ops.load()->centering_rod(millimetres); }
int RTKConfigforINSRTK(int rate_code, int dynamics) { return g_ops.load()->rtk_config(rate_code, dynamics); }
int SPAttitudeTHConfigure(double heading, double attitude)
{
    return g_ops.load()->attitude_thresholds(heading, attitude);
}
int Pole_XYConfig(int valid, int reserved, double x, double y) { return g_ops.load()->pole_xy(valid, reserved, x, y); }
int INSRTKInitFast(int on) { return g_ops.load()->init_fast(on); }
int INSRTKConfigure(const int32_t words[16]) { return g_ops.load()->configure(words); }
int SINSMain(InsLibResult *result, const InsImuSample *sample, const InsGnssSolution *gnss, int mode, int fake)
{
    return g_ops.load()->sins_main(result, sample, gnss, mode, fake);
}
void GetInitFastConfig(int *fast_init, double *heading, double *attitude, int *valid)
{
    g_ops.load()->get_init_fast(fast_init, heading, attitude, valid);
}
void GetPole_XYforSave(int *valid, uint8_t x_record[64], uint8_t y_record[64])
{
    g_ops.load()->get_pole_xy(valid, x_record, y_record);
}
int InsRtk_Reset(int argument) { return g_ops.load()->reset(argument); }
const char *GetDRRevision() { return g_ops.load()->revision(); }
