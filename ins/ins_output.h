// What the inertial link sends the controller: the tilt-compensation
// parameters (message 12) and the tilt-sensor status (message 177), as
// binary frames in the OEM board's layout, queued at 10 Hz.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ins/insrtk_lib.h"

constexpr int INS_CMPT_ID = 12, INS_M177_ID = 177;
constexpr int INS_CMPT_BODY = 80, INS_M177_BODY = 8;
constexpr int INS_CMPT_FRAME = 28 + INS_CMPT_BODY + 4, INS_M177_FRAME = 28 + INS_M177_BODY + 4;

// Output switches and intervals (seconds), set by the controller's log and
// unlog commands on the command channels.  A message is produced only while
// its switch is 1 and its interval is above zero.
extern std::atomic<int> CmptMsg;
extern std::atomic<int> M177Msg;
extern std::atomic<double> CmptMsgInter;
extern std::atomic<double> M177MsgInter;
// The command channels' way to switch them ("log tiltcompensationparab
// ontime 0.1" → InsRtk_SetOutput(12, 1, 0.1); unlog → (12, 0, 0)).
void InsRtk_SetOutput(int message_id, int on, double interval_s);

// The latest bodies, rebuilt after every library call.
struct InsOutputState {
    uint8_t cmpt_body[INS_CMPT_BODY];
    uint8_t m177_body[INS_M177_BODY];
    uint32_t last_queued_ms;
    int have_queued;
    uint32_t queued_cmpt, queued_m177;
};
extern InsOutputState InsOutput;
void InsOutput_Reset();

// Tilt-compensation body from a library result and the pole length (mm).
void GetImuRtkPara(const InsLibResult *result, int rod_mm, uint8_t body[INS_CMPT_BODY]);
// Status body: switch, calibration state, progress step, error code, angle state.
void GetInforM177(int ins_switch, uint8_t calibration, int step, int error_code, int angle_state,
                  uint8_t body[INS_M177_BODY]);

// Frames: their length (112, 40), or 0 when out_size is too small.
int EncodeTiltCompensationparabInfo(const uint8_t body[INS_CMPT_BODY], uint16_t week, uint32_t ms, uint8_t *out,
                                    size_t out_size);
int EncodeM177Info(const uint8_t body[INS_M177_BODY], uint16_t week, uint32_t ms, uint8_t *out, size_t out_size);

// Queues the current bodies as frames: unless forced, only when ms is the
// previous queued value + 100.  Returns the number of frames queued.
int EncodeMSG2InsBuff(uint16_t week, uint32_t ms, int forced);
