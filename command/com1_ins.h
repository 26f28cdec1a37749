// Inertial RTK settings and switches held by the command set.
#pragma once

#include <atomic>
#include <cstdint>

#include "ins/inrtk.h"
#include "ins/ins_decode.h"
#include "ins/insrtk_lib.h"

extern std::atomic<int> rtk_freq;  // 0..4: RTK output rate 1, 2, 5, 10, 20 Hz
extern std::atomic<int> rtk_dyn;   // 2 foot, 4 air
extern std::atomic<int> INSRTK_DEBUG_SW;
extern std::atomic<int> INSRTK_DebugOut;
extern std::atomic<int> INSFake;
extern std::atomic<int> ins_debug;
extern std::atomic<uint32_t> IMUUsingStat;
extern int insrtk_debug_fd;             // open inertial debug file, -1 when none

// Rate index for an "set rtkfreq" argument by open intervals; -1 for none.
int Com1_RtkRateIndex(double f);
// How long "insrtk debug on" waits for a valid time before giving up.
extern int Com1_InsDebugTimeWaitMs;
