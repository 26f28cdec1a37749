#include "gnss/slot_watch.h"

#include <atomic>

#include "core/counters.h"
#include "core/log.h"
#include "gnss/checksum.h"
#include "gnss/oem_command.h"

static int debug = 0;

namespace {

constexpr int kIds = COUNTER_MESSAGE_IDS;
constexpr int64_t kWeekMs = 604800000;
// A step this long is a board that lost its time or was restarted, not a
// run of skipped slots.
constexpr int64_t kResyncMs = 600000;

// Written by whoever commands port 2; read by the handler thread.  A new
// generation tells the handler to start the message's sequence again.
std::atomic<int32_t> g_period[kIds];
std::atomic<uint32_t> g_generation[kIds];

// Handler thread only.
struct Sequence {
    int64_t last_ms;
    uint32_t generation;
    bool steady;  // one step at the period was seen since the sequence began
};
Sequence g_sequence[kIds];

uint16_t U16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t U32(const uint8_t *p)
{
    return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16);
}

}  // namespace

int32_t GNSS_SlotPeriodMs(int code)
{
    if (code == OEM_CODE_ONCHANGED || code == 0)
        return 0;
    return code > 0 ? 1000 / code : -code * 1000;
}

void GNSS_SlotWatchExpect(uint16_t id, int32_t period_ms)
{
    if (id >= kIds)
        return;
    g_period[id].store(period_ms > 0 ? period_ms : 0, std::memory_order_relaxed);
    g_generation[id].fetch_add(1, std::memory_order_release);
}

void GNSS_SlotWatchClear()
{
    for (int id = 0; id < kIds; ++id)
        GNSS_SlotWatchExpect(static_cast<uint16_t>(id), 0);
}

int GNSS_SlotWatchFrame(const DecodedOEMMsg *msg)
{
    if (!msg || msg->msg_id >= kIds || msg->frame_length < OEM_BINARY_OVERHEAD)
        return 0;
    uint16_t id = msg->msg_id;
    uint32_t generation = g_generation[id].load(std::memory_order_acquire);
    int64_t period = g_period[id].load(std::memory_order_relaxed);
    Sequence &seq = g_sequence[id];
    if (period == 0 && seq.generation == generation)
        return 0;
    // Only an intact frame's time stamp counts.
    if (CalcBinaryMsgCRC(msg) != 0)
        return 0;
    int64_t t = static_cast<int64_t>(U16(msg->frame + 14)) * kWeekMs + U32(msg->frame + 16);
    if (seq.generation != generation || period == 0) {
        seq = Sequence{t, generation, false};
        return 0;
    }
    int64_t step = t - seq.last_ms;
    if (step <= 0 || step > kResyncMs) {
        seq.last_ms = t;
        seq.steady = false;
        return 0;
    }
    seq.last_ms = t;
    // A step shorter than the period is another request's faster rate or the
    // old period's last frame: never a gap.
    if (step * 2 < period * 3) {
        seq.steady = true;
        return 0;
    }
    // Until the first step at the period, the board may still be moving from
    // an old schedule to the new one.
    if (!seq.steady)
        return 0;
    int skipped = static_cast<int>((step + period / 2) / period) - 1;
    if (skipped <= 0)
        return 0;
    Counter_Add(g_counters.board.skipped_slots, static_cast<uint64_t>(skipped));
    LOG_INFO("message %u: %d slot%s of %lld ms skipped by the board", id, skipped, skipped == 1 ? "" : "s",
             static_cast<long long>(period));
    return skipped;
}
