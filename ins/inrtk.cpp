// The inertial RTK worker and output thread.
#include "ins/inrtk.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/config_record.h"
#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "core/thread_registry.h"
#include "core/threads.h"
#include "core/device_table.h"
#include "gnss/checksum.h"
#include "gnss/oem_command.h"
#include "gnss/outputs.h"
#include "ins/ins_decode.h"
#include "ins/ins_output.h"
#include "ins/ins_ring.h"
#include "ins/insrtk_load.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"

// Index 2 starts at 255, the "not available" calibration code; index 1 mirrors the switch and is
// refreshed after each library call.
std::atomic<uint8_t> IMUSenSt[8] = {0, 0, 255, 0, 0, 0, 0, 0};
// rtk_freq indexes kRates; its default of 2 selects 5 Hz.
std::atomic<int> rtk_freq{2};
std::atomic<int> rtk_dyn{2};
std::atomic<int> INSRTK_DEBUG_SW{0};
std::atomic<int> INSRTK_DebugOut{0};
std::atomic<int> INSFake{0};
std::atomic<int> ins_debug{0};
std::atomic<uint32_t> IMUUsingStat{0};
int insrtk_debug_fd = -1;

namespace {

// The file holds two 64-byte blocks, X at offset 0 and Y at offset 64; only the first 8 bytes of
// each are read as a double.
constexpr const char *kPoleFile = "/app/Pole_XY.ini";
constexpr int kRates[5] = {1, 2, 5, 10, 20};

struct InsItem {
    int32_t sw;
    int32_t rod;
};

std::atomic<int> g_lib_ready{0};
std::atomic<int> g_initialised{0};
std::atomic<InsSendFunction> g_sender{nullptr};
// Configuration words for INSRTKConfigure; only [0] and [14] are set in InsRtk_Start, and the rest
// stay zero.
int32_t g_words[16];
int g_rod_mm = 0;

// Calibration walk kept between results.
struct CalibrationWalk {
    int shakes, rotations;
    int save_armed;  // a completion may save the offsets
    int completion_done;
};
// The save starts armed, so the first completion after process start may save the offsets.
CalibrationWalk g_walk = {0, 0, 1, 0};

InsLibResult g_result;
// High nibble of the last sample's status; it is reused for library calls that carry only a GNSS
// solution.
uint8_t g_last_status_high = 0;
uint32_t g_samples_seen = 0;

std::mutex g_debug_mutex;
int g_debug_fd = -1;
uint32_t g_debug_frames = 0;

InsItem ReadItem()
{
    InsItem item{};
    GetReceiverConfigParaFromShareMemory(ITEM_INS_RTK, &item);
    return item;
}

int SwitchOn()
{
    // The switch is the InsRTKSW field of the shared configuration record; a null record reads as
    // off.
    const auto *config = static_cast<const ConfigRecord *>(TolvanConfig.data);
    return config && config->InsRTKSW ? 1 : 0;
}

void ToBoard(const char *text)
{
    GNSS_WriteCMDToOEM(&GNSSUartInfo, text, static_cast<int>(std::strlen(text)));
}

void DebugRecord(const uint8_t *frame, int length)
{
    if (!INSRTK_DEBUG_SW)
        return;
    // The lock keeps the descriptor from being detached during a write. Partial writes continue
    // until the whole frame is written, and any failed write abandons the rest of that frame.
    std::lock_guard<std::mutex> lock(g_debug_mutex);
    if (g_debug_fd < 0)
        return;
    int done = 0;
    while (done < length) {
        ssize_t n = ::write(g_debug_fd, frame + done, static_cast<size_t>(length - done));
        if (n <= 0) {
            LOG_ERROR("insrtk debug write failed");
            return;
        }
        done += static_cast<int>(n);
    }
    // The filesystem is synced once every 500 recorded frames rather than after each frame.
    if (++g_debug_frames % 500 == 0 && Platform_Sync() != 0)
        LOG_ERROR("insrtk debug: sync failed");
}

void PrintSample(const InsImuSample &s)
{
    int level = ins_debug.load();
    // Level 1 prints every 100th sample; level 2 prints a single sample and then turns itself off;
    // other levels print nothing.
    if (level == 1 && g_samples_seen % 100 != 0)
        return;
    if (level != 1 && level != 2)
        return;
    std::printf("$IMU:%d, %13.2f, %.7f, %.7f, %.7f, %.7f, %.7f, %.7f\r\n", static_cast<int>(s.counter), s.time_s,
                s.acc_g[0], s.acc_g[1], s.acc_g[2], s.gyro_dps[0], s.gyro_dps[1], s.gyro_dps[2]);
    std::fflush(stdout);
    if (level == 2)
        ins_debug = 0;
}

void SaveOffsets()
{
    int valid = 0;
    uint8_t x[64], y[64];
    // The offsets are written only when the library reports them valid (1).
    GetPole_XYforSave(&valid, x, y);
    if (valid != 1) {
        std::printf("write Pole_XY_valid err:%d------", valid);
        std::fflush(stdout);
        return;
    }
    int fd = ::open(Platform_Path(kPoleFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Both 64-byte blocks must be written in full; a short or failed write leaves ok false, and
    // nothing is synced.
    bool ok = fd >= 0 && ::pwrite(fd, x, 64, 0) == 64 && ::pwrite(fd, y, 64, 64) == 64;
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        LOG_ERROR("cannot write %s", kPoleFile);
        return;
    }
    // Sync runs twice. A failure of either is logged, but the file still counts as written.
    int unsynced = Platform_Sync() != 0;
    unsynced += Platform_Sync() != 0;
    if (unsynced)
        LOG_ERROR("%s written, but sync failed", kPoleFile);
    double px, py;
    std::memcpy(&px, x, sizeof px);
    std::memcpy(&py, y, sizeof py);
    std::printf("write GetPole_X :%lf GetPole_Y;%lf", px, py);
    std::fflush(stdout);
}

void Completion()
{
    int code = rtk_freq.load();
    char command[32];
    // A code outside 0..4 sends rate 0. Example: code 3 sends "set rtkfreq 10".
    std::snprintf(command, sizeof command, "set rtkfreq %d\r\n", code >= 0 && code <= 4 ? kRates[code] : 0);
    ToBoard(command);
    RTKConfigforINSRTK(code, rtk_dyn);
    int fast = 0, valid = 0;
    double heading = 0, attitude = 0;
    // The offsets are saved at most once per armed period: save_armed is cleared here and set
    // again only when configColibState sees state 0 while in use.
    GetInitFastConfig(&fast, &heading, &attitude, &valid);
    if (valid && g_walk.save_armed) {
        g_walk.save_armed = 0;
        SaveOffsets();
    }
}

void RefreshAfterLibrary()
{
    // in_use needs both a configured library and the switch on. The calibration code is computed
    // before the bodies are built, so GetInforM177 receives the new value.
    int in_use = g_lib_ready && SwitchOn();
    uint8_t calibration = configColibState(in_use, g_result.state, g_result.sub_state);
    IMUSenSt[1] = static_cast<uint8_t>(SwitchOn());
    IMUSenSt[2] = calibration;
    GetImuRtkPara(&g_result, g_rod_mm, InsOutput.cmpt_body);
    GetInforM177(SwitchOn(), calibration, g_result.step, g_result.error_code, g_result.angle_state,
                 InsOutput.m177_body);
}

int DefaultSend(const void *data, int length)
{
    return Gnss_SendToController(data, length);
}

}  // namespace

// Maps the library's state and sub_state to the calibration code shown to the controller and
// updates g_walk; unlisted states keep the previous code.
uint8_t configColibState(int in_use, int state, int sub_state)
{
    uint8_t previous = IMUSenSt[2];
    // When not in use or at state 0, the code shown is 255; state 0 while in use also re-arms the
    // offset save.
    if (!in_use || state == 0) {
        if (in_use)
            g_walk.save_armed = 1;
        g_walk.completion_done = 0;
        return 255;
    }
    switch (state) {
    case 1:
        g_walk.completion_done = 0;
        return 0;
    case 2:
        g_walk.completion_done = 0;
        return 3;
    case 3:
        g_walk.completion_done = 0;
        // Sub_state 0 restarts the counts; each shake (1) and rotation (2) is counted, and 3 is
        // shown only when they alternate. Example: after one shake (1 vs 0) 3 is shown; a second
        // shake without a rotation (2 vs 0) keeps the previous code.
        if (sub_state == 0) {
            g_walk.shakes = g_walk.rotations = 0;
            return 2;
        }
        if (sub_state == 1) {
            ++g_walk.shakes;
            return g_walk.shakes == g_walk.rotations + 1 ? 3 : previous;
        }
        if (sub_state == 2) {
            ++g_walk.rotations;
            return g_walk.rotations == g_walk.shakes ? 3 : previous;
        }
        return previous;
    case 5:
        g_initialised = 1;
        // Completion runs only on the first state-5 result after any other state, because every
        // other state clears completion_done.
        if (!g_walk.completion_done) {
            g_walk.completion_done = 1;
            Completion();
        }
        return 4;
    default:
        return previous;
    }
}

int InsRtk_LibReady()
{
    return g_lib_ready.load();
}

void InsRtk_PutImuFrame(const uint8_t *frame, uint32_t length)
{
    // Frames are dropped until InsRtk_Start has configured the library.
    if (InsRtk_LibReady())
        write_rbuff(&InsrtkImu, frame, length);
}

int InsRtk_Initialised()
{
    return g_initialised.load();
}

uint32_t InsRtk_SampleCount()
{
    return InsDecode.last_counter;
}

int InsRtk_Start()
{
    InsItem item = ReadItem();
    g_rod_mm = item.rod;
    CenteringRodConfigure(item.rod);
    RTKConfigforINSRTK(2, rtk_dyn);

    g_words[0] = 16;
    const DeviceModel &model = DevTable_Current();
    g_words[14] = model.ins_board;
    // The attitude thresholds depend on whether the device model has panel keys.
    if (model.panel_keys)
        SPAttitudeTHConfigure(1.25, 1.5);
    else
        SPAttitudeTHConfigure(1.3, 1.5);

    // O_CREAT turns a missing file into an empty one; the full read then fails, and fast
    // initialisation is turned off.
    int fd = ::open(Platform_Path(kPoleFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    uint8_t x[64] = {}, y[64] = {};
    bool whole = fd >= 0 && ::pread(fd, x, 64, 0) == 64 && ::pread(fd, y, 64, 64) == 64;
    double px = 0, py = 0;
    std::memcpy(&px, x, sizeof px);
    std::memcpy(&py, y, sizeof py);
    if (!whole) {
        LOG_ERROR("get Pole_X&Pole_Y err!!!");
        INSRTKInitFast(0);
    } else if (!std::isfinite(px) || !std::isfinite(py)) {
        // A damaged file must not reach the library as offsets.
        LOG_ERROR("Pole_XY.ini holds no numbers, no fast initialisation");
        INSRTKInitFast(0);
    } else if (px > -1e-6 && px < 1e-6 && py > -1e-6 && py < 1e-6) {
        INSRTKInitFast(0);
    } else {
        std::printf("Pole_X:%lf\r\n", px);
        std::printf("Pole_Y:%lf\r\n", py);
        std::fflush(stdout);
        Pole_XYConfig(1, 0, px, py);
        INSRTKInitFast(1);
    }
    if (fd >= 0)
        ::close(fd);
    INSRTKConfigure(g_words);
    // Set last, so InsRtk_PutImuFrame starts queueing only after the library has been configured.
    g_lib_ready = 1;
    return 0;
}

int InsRtk_HandleFrame(const uint8_t *frame, int length)
{
    // Frames shorter than 10 bytes, longer than a ring slot, or null are ignored. The message id
    // is the little-endian 16-bit value at bytes 4 and 5.
    if (!frame || length < 10 || length > INS_RING_SLOT_SIZE)
        return 0;
    int id = frame[4] | frame[5] << 8;
    if (id == 2364) {
        InsImuSample sample;
        if (MSG2InsrtkImu(frame, static_cast<size_t>(length), &sample) != 0)
            return 0;
        ++g_samples_seen;
        g_last_status_high = sample.status & 0xF0;
        PrintSample(sample);
        if (INSRTK_DEBUG_SW) {
            // The recorded frame carries the marks the receiver added.
            uint8_t copy[INS_RING_SLOT_SIZE];
            std::memcpy(copy, frame, static_cast<size_t>(length));
            // The copy carries the status with marks applied. Its CRC is computed over all but the
            // last four bytes and written there in host byte order.
            copy[28] = sample.status;
            uint32_t crc = CalCRC(copy, static_cast<size_t>(length) - 4);
            std::memcpy(copy + length - 4, &crc, 4);
            DebugRecord(copy, length);
        }
        // Samples of kinds other than 1 and 2 are still counted, printed and recorded, but never
        // reach the library.
        int kind = sample.status & 0x0F;
        if (kind != 1 && kind != 2)
            return 0;
        SINSMain(&g_result, &sample, nullptr, kind == 1 ? 66 : 84, INSFake);
        RefreshAfterLibrary();
        // A result from an inertial sample is queued only on a whole 100 ms; a result from a GNSS
        // solution is always queued.
        if (g_result.ms % 100 == 0)
            EncodeMSG2InsBuff(g_result.week, g_result.ms, 0);
        return 1;
    }
    if (id == 2365) {
        InsGnssSolution solution;
        if (MSG2InsrtkGnss(frame, static_cast<size_t>(length), &solution) != 0)
            return 0;
        DebugRecord(frame, length);
        InsImuSample empty{};
        // A GNSS solution is passed with an empty sample that carries only the previous high
        // status nibble.
        empty.status = g_last_status_high;
        SINSMain(&g_result, &empty, &solution, 77, INSFake);
        RefreshAfterLibrary();
        EncodeMSG2InsBuff(g_result.week, g_result.ms, 1);
        return 1;
    }
    return 0;
}

int InsRtk_SendPass()
{
    InsSendFunction send = g_sender.load();
    if (!send)
        send = DefaultSend;
    uint8_t frame[INS_RING_SLOT_SIZE];
    int sent = 0;
    struct {
        InsRingBuffer *ring;
        const std::atomic<int> *on;
    } outputs[2] = {{&Insrtk_CMPT, &CmptMsg}, {&Insrtk_M177, &M177Msg}};
    for (auto &o : outputs) {
        // When a message's switch is off, its ring is read through read_rbuff_latest and the frame
        // discarded, so that output sends nothing.
        if (*o.on != 1) {
            // Frames queued before the controller unlogged the message are stale.
            if (InsRing_Count(o.ring) > 0)
                read_rbuff_latest(o.ring, frame, nullptr);
            continue;
        }
        int n = read_rbuff(o.ring, frame);
        // A 0 from read_rbuff while frames remain marks a damaged frame; it is skipped so the
        // frames behind it can be read.
        if (n == 0 && InsRing_Count(o.ring) > 0) {
            InsRing_Skip(o.ring);  // a damaged frame must not stop the output
            continue;
        }
        if (n > 0) {
            send(frame, n);
            ++sent;
        }
    }
    return sent;
}

void InsRtk_SetSender(InsSendFunction send)
{
    g_sender = send;
}

namespace {

// While the switch is off the loops wait for a configuration change (every
// change is announced); a loop that can be stopped looks at its flag each
// second, the process's own threads wait without bound.
std::atomic<int> g_switch_wait_ms{1000};

}  // namespace

void InsRtk_OutputLoop(const volatile int *running)
{
    // seen holds the configuration change counter, so Config_WaitChange returns on a newer change
    // or on timeout.
    uint32_t seen = Config_ChangeCount();
    while (*running) {
        if (!SwitchOn()) {
            seen = Config_WaitChange(seen, g_switch_wait_ms);
            continue;
        }
        // Waits for the next queued frame (10 per second at most per ring),
        // then keeps the 950 µs pace between frames to the controller.
        if (!InsRing_WaitAny(&Insrtk_CMPT, &Insrtk_M177, 200))
            continue;
        InsRtk_SendPass();
        std::this_thread::sleep_for(std::chrono::microseconds(950));
    }
}

void *Msg2BT(void *)
{
    // Static, so the pointer stays valid for the thread's lifetime; the loop never ends.
    static const volatile int forever = 1;
    InsRtk_OutputLoop(&forever);
    return nullptr;
}

void InsRtk_WorkLoop(const volatile int *running)
{
    uint8_t frame[INS_RING_SLOT_SIZE];
    uint32_t seen = Config_ChangeCount();
    while (*running) {
        if (!SwitchOn()) {
            seen = Config_WaitChange(seen, g_switch_wait_ms);
            continue;
        }
        // A 0 with an empty ring means there is nothing to do, and the loop waits up to 200 ms for
        // a frame.
        int n = read_rbuff(&InsrtkImu, frame);
        if (n == 0) {
            if (InsRing_Count(&InsrtkImu) > 0) {
                InsRing_Skip(&InsrtkImu);  // damaged frame: the next ones still count
                continue;
            }
            InsRing_Wait(&InsrtkImu, 200);
            continue;
        }
        InsRtk_HandleFrame(frame, n);
    }
}

namespace {

std::atomic<bool> g_prepared{false};  // the controller's start-up ran InsRtk_Prepare

}  // namespace

void InsRtk_Prepare()
{
    // g_switch_wait_ms of -1 makes the switch-off waits unbounded from now on. The input ring is
    // cleared, and the switch is forced off, before the library is loaded and started.
    g_prepared = true;
    g_switch_wait_ms = -1;
    InsRing_Clear(&InsrtkImu);
    {
        // The board streams only after "tst insrtk on", sent by the command
        // that switches the function on; until then the switch is off.
        InsItem item = ReadItem();
        item.sw = 0;
        SetReceiverConfigParaToShareMemory(ITEM_INS_RTK, &item);
    }
    InsLib_LoadInstalled();
    InsRtk_Start();
}

void *INRTK_Manage_Thread(void *)
{
    pthread_t output;
    if (Thread_Start(&output, Msg2BT, nullptr, 256 * 1024, "ins-output") != 0)
        LOG_ERROR("ins: the output thread could not be started");
    static const volatile int forever = 1;
    InsRtk_WorkLoop(&forever);
    return nullptr;
}

void InsRtk_StartWhenSwitchedOn()
{
    static std::mutex mutex;
    static bool started = false;
    // The cheap checks run before the lock is taken. started holds the result of Thread_Register,
    // so a failed registration is tried again on the next call.
    if (!g_prepared || !SwitchOn())
        return;
    std::lock_guard<std::mutex> hold(mutex);
    if (!started)
        started = Thread_Register("inrtk", INRTK_Manage_Thread, nullptr, 256 * 1024);
}

int InsRtk_Init()
{
    // The stage counter is captured only the first time; later inits keep it until SampleRecord is
    // cleared.
    if (SampleRecord == 0) {
        SampleStageCounter = InsRtk_SampleCount();
        SampleRecord = 1;
    }
    ToBoard("set rtkfreq 5\r\n");
    RTKConfigforINSRTK(2, rtk_dyn);
    // InsRtk_Initialised reports 0 until the next state-5 result.
    g_initialised = 0;
    return 0;
}

int insrtk_reset(int argument)
{
    InsRtk_Reset(argument);
    g_initialised = 0;
    // The displayed calibration code goes back to 255 at once, before the next library result
    // arrives.
    IMUSenSt[2] = 255;
    ToBoard("set rtkfreq 5\r\n");
    RTKConfigforINSRTK(2, rtk_dyn);
    return 0;
}

void InsDebug_Attach(int fd)
{
    std::lock_guard<std::mutex> lock(g_debug_mutex);
    g_debug_fd = fd;
    // The frame count restarts, so the sync every 500 frames counts from this attach.
    g_debug_frames = 0;
}

void InsDebug_Detach()
{
    std::lock_guard<std::mutex> lock(g_debug_mutex);
    // Taking the lock makes a write in progress finish before this returns, so the caller can
    // close the descriptor afterwards.
    g_debug_fd = -1;
}

void InsRtk_ResetForTest()
{
    g_lib_ready = 0;
    g_initialised = 0;
    g_sender = nullptr;
    std::memset(g_words, 0, sizeof g_words);
    g_rod_mm = 0;
    // The walk is restored with the save armed, as at process start.
    g_walk = CalibrationWalk{0, 0, 1, 0};
    std::memset(&g_result, 0, sizeof g_result);
    g_last_status_high = 0;
    g_samples_seen = 0;
    IMUSenSt[2] = 255;
    InsRing_Clear(&InsrtkImu);
    InsRing_Clear(&Insrtk_CMPT);
    InsRing_Clear(&Insrtk_M177);
    InsDecode_Reset();
    InsOutput_Reset();
    CmptMsg = 0;
    M177Msg = 0;
    CmptMsgInter = 0.0;
    M177MsgInter = 0.0;
    SampleRecord = 0;
    SampleMode = 0;
    SampleStageCounter = 0;
    SampleCounterMark = 0;
    InsDebug_Detach();
    InsLib_ResetStandIn();
}
