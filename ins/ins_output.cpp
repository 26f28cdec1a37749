// Tilt-compensation and tilt-sensor status bodies, frames and queueing.
#include "ins/ins_output.h"

#include <cmath>
#include <cstring>

#include "gnss/checksum.h"
#include "ins/ins_ring.h"

// Written by InsRtk_SetOutput and read by EncodeMSG2InsBuff, possibly from other threads, so each
// is an atomic.
std::atomic<int> CmptMsg{0};
std::atomic<int> M177Msg{0};
std::atomic<double> CmptMsgInter{0.0};
std::atomic<double> M177MsgInter{0.0};
InsOutputState InsOutput;

namespace {

// memcpy stores the double in host byte order and needs no alignment at p.
void PutDouble(uint8_t *p, double v)
{
    std::memcpy(p, &v, sizeof v);
}

// Builds a 28-byte header, then the body, then a CRC-32 over header and body: 28 + 80 + 4 = 112
// bytes for the tilt body, 28 + 8 + 4 = 40 for the status body. The ID and body length are written
// little-endian byte by byte, while week, ms and the CRC are copied in host order.
int Frame(int id, const uint8_t *body, int body_length, uint16_t week, uint32_t ms, uint8_t *out, size_t out_size)
{
    size_t total = 28 + static_cast<size_t>(body_length) + 4;
    if (!out || out_size < total)
        return 0;
    // Header bytes not set below stay zero.
    std::memset(out, 0, 28);
    out[0] = 0xAA;
    out[1] = 0x44;
    out[2] = 0x12;
    out[3] = 28;
    out[4] = static_cast<uint8_t>(id);
    out[5] = static_cast<uint8_t>(id >> 8);
    out[8] = static_cast<uint8_t>(body_length);
    out[9] = static_cast<uint8_t>(body_length >> 8);
    std::memcpy(out + 14, &week, 2);
    std::memcpy(out + 16, &ms, 4);
    out[26] = 3;
    std::memcpy(out + 28, body, static_cast<size_t>(body_length));
    uint32_t crc = CalCRC(out, 28 + static_cast<size_t>(body_length));
    std::memcpy(out + 28 + body_length, &crc, 4);
    return static_cast<int>(total);
}

}  // namespace

void InsRtk_SetOutput(int message_id, int on, double interval_s)
{
    // NaN, infinities and negatives all become 0. The test is false for NaN, so NaN lands here
    // too. A zero interval keeps the message from being queued even while its switch is on.
    if (!(interval_s >= 0 && std::isfinite(interval_s)))
        interval_s = 0;
    if (message_id == INS_CMPT_ID) {
        CmptMsgInter = interval_s;
        CmptMsg = on ? 1 : 0;
    } else if (message_id == INS_M177_ID) {
        M177MsgInter = interval_s;
        M177Msg = on ? 1 : 0;
    }
}

void InsOutput_Reset()
{
    InsOutput = InsOutputState{};
}

void GetImuRtkPara(const InsLibResult *r, int rod_mm, uint8_t body[INS_CMPT_BODY])
{
    std::memset(body, 0, INS_CMPT_BODY);
    // The status word fills bytes 0..3, bytes 4..7 stay zero, and the eight doubles fill bytes
    // 8..71.
    std::memcpy(body, &r->status_word, 4);
    // Horizontal offset in metres: a 2000 mm pole at 30° gives 2000 × 0.5 × 0.001 = 1.0 m.
    double horizontal = rod_mm * std::sin(r->tilt_deg * 3.1415926 / 180) * 0.001;
    const double values[8] = {r->tip[0],  r->tip[1],  r->tip[2],  horizontal,
                              r->tilt_deg, r->tip_sd[0], r->tip_sd[1], r->tip_sd[2]};
    for (int i = 0; i < 8; ++i)
        PutDouble(body + 8 + 8 * i, values[i]);
    // bytes 72..79: the zero word pair
}

void GetInforM177(int ins_switch, uint8_t calibration, int step, int error_code, int angle_state,
                  uint8_t body[INS_M177_BODY])
{
    // body[0] is never set and stays zero.
    std::memset(body, 0, INS_M177_BODY);
    body[1] = static_cast<uint8_t>(ins_switch);
    body[2] = calibration;
    // Progress is clamped to 0..1000 and then sent in tenths as 0..100: 555 gives 55, 1234 gives
    // 100, -3 gives 0.
    int progress = step < 0 ? 0 : (step > 1000 ? 1000 : step);
    body[3] = static_cast<uint8_t>(progress / 10);
    // Only the low 16 bits of the error code are kept.
    uint16_t code = static_cast<uint16_t>(error_code);
    std::memcpy(body + 4, &code, 2);
    body[6] = static_cast<uint8_t>(angle_state);
}

int EncodeTiltCompensationparabInfo(const uint8_t body[INS_CMPT_BODY], uint16_t week, uint32_t ms, uint8_t *out,
                                    size_t out_size)
{
    return Frame(INS_CMPT_ID, body, INS_CMPT_BODY, week, ms, out, out_size);
}

int EncodeM177Info(const uint8_t body[INS_M177_BODY], uint16_t week, uint32_t ms, uint8_t *out, size_t out_size)
{
    return Frame(INS_M177_ID, body, INS_M177_BODY, week, ms, out, out_size);
}

int EncodeMSG2InsBuff(uint16_t week, uint32_t ms, int forced)
{
    if (!forced) {
        // The next slot of the 100 ms grid.  After a gap (lost samples) the
        // grid goes on from the next slot instead of waiting for a forced
        // message; a slot already sent (the GNSS epoch's) is not repeated.
        bool later = !InsOutput.have_queued || ms > InsOutput.last_queued_ms ||
                     InsOutput.last_queued_ms - ms > 302400000u;  // the week turned
        if (ms % 100 != 0 || !later)
            return 0;
    }
    // Forced calls also move the mark, so a grid slot equal to a forced ms is not sent a second
    // time.
    InsOutput.have_queued = 1;
    InsOutput.last_queued_ms = ms;
    int queued = 0;
    // One buffer sized for the larger tilt frame also holds the 40-byte status frame.
    uint8_t frame[INS_CMPT_FRAME];
    if (CmptMsg == 1 && CmptMsgInter > 0) {
        int n = EncodeTiltCompensationparabInfo(InsOutput.cmpt_body, week, ms, frame, sizeof frame);
        // A frame is counted only when the ring took it; if the ring is full, the frame is dropped
        // here without a retry.
        if (n > 0 && write_rbuff(&Insrtk_CMPT, frame, static_cast<uint32_t>(n)) > 0) {
            ++queued;
            ++InsOutput.queued_cmpt;
        }
    }
    if (M177Msg == 1 && M177MsgInter > 0) {
        int n = EncodeM177Info(InsOutput.m177_body, week, ms, frame, sizeof frame);
        if (n > 0 && write_rbuff(&Insrtk_M177, frame, static_cast<uint32_t>(n)) > 0) {
            ++queued;
            ++InsOutput.queued_m177;
        }
    }
    return queued;
}
