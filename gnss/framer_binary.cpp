/*
 * Frames binary logs byte by byte from their three-byte sync. While the inertial switch is on, it
 * also gathers every byte outside a frame into one file-wide pass-through buffer. BTbuff_put fills
 * that buffer, and DecodeNovatelFormatMsg flushes it through BTbuff_send when a sync completes.
 * The two Put functions then forward a finished frame to the inertial callback or to the
 * controller.
 */
#include "core/share_memory.h"
#include "gnss/framers.h"
#include "gnss/gnss_time.h"
#include "gnss/outputs.h"

namespace {

struct PassThrough {
    uint8_t bytes[BT_PASSTHROUGH_SIZE];
    int length;
};
PassThrough passthrough;

void SendToController(const uint8_t *data, int length)
{
    // Zero or negative lengths come from a keep_back larger than what was collected, and they are
    // dropped here.
    if (length <= 0)
        return;
    Gnss_SendToController(data, length);
}

}  // namespace

void GNSS_InertialPut(const DecodedOEMMsg *msg)
{
    // The inertial callback may be unset, so it is checked before the call.
    if (GNSS_InsSwitch() && GnssOut.inertial)
        GnssOut.inertial(msg->frame, msg->frame_length);
}

void GNSS_ControllerPut(const DecodedOEMMsg *msg)
{
    if (GNSS_InsSwitch())
        SendToController(msg->frame, msg->frame_length);
}

void BTbuff_put(uint8_t byte)
{
    if (!GNSS_InsSwitch())
        return;
    if (passthrough.length == BT_PASSTHROUGH_SIZE) {
        // Full: send all but the last two bytes, which may begin a binary sync.
        SendToController(passthrough.bytes, passthrough.length - 2);
        // Keeping the last two bytes lets a later BTbuff_send(2) still strip an 0xAA 0x44 that
        // straddles the flush: a full 2048-byte buffer sends 2046 bytes and restarts at length 2.
        passthrough.bytes[0] = passthrough.bytes[passthrough.length - 2];
        passthrough.bytes[1] = passthrough.bytes[passthrough.length - 1];
        passthrough.length = 2;
    }
    passthrough.bytes[passthrough.length++] = byte;
}

void BTbuff_send(int keep_back)
{
    int length = passthrough.length - keep_back;
    if (length > 0)
        SendToController(passthrough.bytes, length);
    passthrough.length = 0;
}

int BTbuff_length()
{
    return passthrough.length;
}

// Binary logs: sync 0xAA 0x44 0x12, 28-byte header (ID at 4, body length at
// 8), body, CRC-32.  sync[SYNC_BINARY] is 1 while a frame is being stored.
int DecodeNovatelFormatMsg(uint8_t byte, DecodedOEMMsg *msg, uint8_t *sync, const uint8_t *history)
{
    if (!msg || !sync || !history)
        return -1;
    uint8_t &active = sync[SYNC_BINARY];
    if (!active) {
        // history[2] is the byte just before this one, so the sync is matched only when its 0x12
        // arrives.
        if (byte == 0x12 && history[1] == 0xAA && history[2] == 0x44) {
            BTbuff_send(2);
            active = 1;
            msg->frame[0] = 0xAA;
            msg->frame[1] = 0x44;
            msg->frame[2] = 0x12;
            msg->count = 3;
            return 0;
        }
        BTbuff_put(byte);
        return 0;
    }
    if (msg->count >= OEM_BINARY_MAX_FRAME)
        return -1;
    msg->frame[msg->count++] = byte;
    // At ten bytes both the ID and the body length are stored, so the total frame length is fixed
    // here and checked against the buffer.
    if (msg->count == 10) {
        msg->msg_id = OEM_U16(msg->frame + 4);
        msg->body_length = OEM_U16(msg->frame + 8);
        msg->header_byte9 = msg->frame[9];
        uint32_t length = static_cast<uint32_t>(msg->body_length) + OEM_BINARY_OVERHEAD;
        if (length > OEM_BINARY_MAX_FRAME)
            return -1;
        msg->frame_length = static_cast<uint16_t>(length);
    }
    if (msg->count > 10 && msg->count == msg->frame_length) {
        msg->complete = 1;
        msg->ready = 1;
        msg->time_tag = GetTimestamp();
    }
    return 0;
}
