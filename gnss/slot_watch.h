// Slots the board left out: for every binary log this system asked for on
// port 2 at a known period, the time stamps of the frames that arrive must
// follow one another by that period.  A longer step means the board skipped
// slots; they are counted in g_counters.board.skipped_slots.
#pragma once

#include <cstdint>

#include "gnss/oem_msg.h"

// The board was asked for message `id` every `period_ms` (0: no longer, or no
// fixed period).  The next frames of the message start a new sequence.
void GNSS_SlotWatchExpect(uint16_t id, int32_t period_ms);
// Forgets every period (the board lost its logs).
void GNSS_SlotWatchClear();
// The period of an interval code: 1000/n ms for n > 0, |n| s for n <= 0;
// 0 for the on-change code and for code 0.
int32_t GNSS_SlotPeriodMs(int code);
// Handler thread: a complete binary frame.  Returns the slots counted as
// skipped before it.
int GNSS_SlotWatchFrame(const DecodedOEMMsg *msg);
