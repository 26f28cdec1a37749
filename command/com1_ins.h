// Inertial RTK commands of the command set.
#pragma once

#include <atomic>
#include <cstdint>

#include "ins/inrtk.h"
#include "ins/ins_decode.h"
#include "ins/insrtk_lib.h"

// The settings and switches themselves are the inertial link's (ins/inrtk.h).

// Rate index for an "set rtkfreq" argument by open intervals; -1 for none.
int Com1_RtkRateIndex(double f);
// How long "insrtk debug on" waits for a valid time before giving up.
extern int Com1_InsDebugTimeWaitMs;
