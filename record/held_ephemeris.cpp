// The held ephemerides: one fixed slot per recorded ephemeris log and
// satellite number, each with the last intact frame the board sent.
#include "record/held_ephemeris.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "gnss/oem_msg.h"
#include "record/raw_data.h"

static int debug = 1;

namespace {

// The recorded ephemeris logs: GPS raw subframes (41) and decoded (712),
// BeiDou decoded (71) and raw words (412), GLONASS decoded (723) and raw
// strings (792), Galileo decoded (1122).
constexpr uint16_t kHeldLogs[] = {41, 71, 412, 712, 723, 792, 1122};
constexpr int kHeldLogCount = sizeof kHeldLogs / sizeof kHeldLogs[0];

struct HeldFrame {
    uint16_t Length;  // 0: none held
    uint8_t Frame[HELD_EPHEMERIS_FRAME_SIZE];
};

// Filled by the message producer, read by a record thread opening a set.
HeldFrame g_held[kHeldLogCount][HELD_EPHEMERIS_SATS];
int g_held_count;
std::mutex g_held_mutex;
// Logs whose frame was too long to hold, reported once each.
std::atomic<uint32_t> g_too_long_reported{0};

int LogIndex(uint16_t id)
{
    for (int i = 0; i < kHeldLogCount; ++i)
        if (kHeldLogs[i] == id)
            return i;
    return -1;
}

uint32_t U32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Satellite number of an ephemeris body, 1..63, or -1.  The GLONASS logs
// begin with the satellite ID as a USHORT (slot + 37); the others with the
// PRN as a ULONG.
int SatelliteOf(uint16_t id, const uint8_t *body, size_t bodyLength)
{
    if (bodyLength < 4)
        return -1;
    long sat;
    if (id == 723 || id == 792)
        sat = static_cast<long>(body[0] | (body[1] << 8)) - 37;
    else
        sat = static_cast<long>(U32(body));
    return sat >= 1 && sat < HELD_EPHEMERIS_SATS ? static_cast<int>(sat) : -1;
}

}  // namespace

bool Record_IsHeldEphemerisMsg(uint16_t id)
{
    return LogIndex(id) >= 0;
}

int Record_HoldEphemeris(const uint8_t *frame, size_t length)
{
    if (!frame || length < OEM_BINARY_OVERHEAD || frame[0] != 0xAA || frame[1] != 0x44 || frame[2] != 0x12)
        return 0;
    uint16_t id = static_cast<uint16_t>(frame[4] | (frame[5] << 8));
    size_t body = static_cast<size_t>(frame[8] | (frame[9] << 8));
    int log = LogIndex(id);
    if (log < 0 || OEM_BINARY_OVERHEAD + body != length)
        return 0;
    if (length > HELD_EPHEMERIS_FRAME_SIZE) {
        uint32_t bit = 1u << log;
        if ((g_too_long_reported.fetch_or(bit) & bit) == 0)
            LOG_ERROR("ephemeris message %u of %zu bytes is too long to hold for new file sets", id, length);
        return 0;
    }
    int sat = SatelliteOf(id, frame + OEM_BINARY_HEADER, body);
    if (sat < 0)
        return 0;
    std::lock_guard<std::mutex> held(g_held_mutex);
    HeldFrame &slot = g_held[log][sat];
    if (slot.Length == 0)
        ++g_held_count;
    std::memcpy(slot.Frame, frame, length);
    slot.Length = static_cast<uint16_t>(length);
    return 1;
}

int Record_PutHeldEphemerides(RecordConfig *rec, int user)
{
    int put = 0, dropped = 0;
    std::lock_guard<std::mutex> held(g_held_mutex);
    for (auto &log : g_held) {
        for (HeldFrame &slot : log) {
            if (slot.Length == 0)
                continue;
            bool full = false;
            int r = Record_PutFrame(slot.Frame, slot.Length, rec, &full);
            put += r > 0;
            dropped += r < 0;
        }
    }
    if (put > 0)
        LOG_INFO("REC%d: the new file set begins with %d held ephemerides", user, put);
    if (dropped > 0)
        LOG_ERROR("REC%d: %d held ephemerides found no room in the new file set", user, dropped);
    return put;
}

int Record_HeldEphemerisCount()
{
    std::lock_guard<std::mutex> held(g_held_mutex);
    return g_held_count;
}

void Record_ClearHeldEphemerides()
{
    std::lock_guard<std::mutex> held(g_held_mutex);
    for (auto &log : g_held)
        for (HeldFrame &slot : log)
            slot.Length = 0;
    g_held_count = 0;
}
