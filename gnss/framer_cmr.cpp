#include "core/counters.h"
#include "gnss/framers.h"
#include "gnss/gnss_time.h"

// CMR: STX 0x02, status 0x00, type 0x93, length, data, checksum (low byte of
// the sum of status, type, length and data), ETX 0x03.  State in
// sync[SYNC_CMR]: 0 idle, 3 length, 4 data, 5 checksum, 6 ETX.
// work[0] holds the running checksum.
int DecodeCMRFormatMsg(uint8_t byte, DecodedOEMMsg *msg, uint8_t *sync, const uint8_t *history)
{
    if (!msg || !sync || !history)
        return -1;
    uint8_t &state = sync[SYNC_CMR];
    switch (state) {
    case 0:
        if (byte != 0x93)
            return -1;
        if (history[1] != 0x02 || history[2] != 0x00)
            return 0;
        msg->frame[0] = 0x02;
        msg->frame[1] = 0x00;
        msg->frame[2] = 0x93;
        msg->count = 3;
        msg->msg_id = OEM_MSG_ID_CMR;
        msg->work[0] = 0x93;
        state = 3;
        return 0;
    case 3:
        msg->work[0] = static_cast<uint8_t>(msg->work[0] + byte);
        msg->frame[msg->count++] = byte;
        msg->body_length = byte;
        state = byte == 0 ? 5 : 4;
        return 0;
    case 4:
        if (msg->count >= OEM_RTCM_CMR_MAX_COUNT)
            return -1;
        msg->work[0] = static_cast<uint8_t>(msg->work[0] + byte);
        msg->frame[msg->count++] = byte;
        if (msg->count - msg->body_length == 4)
            state = 5;
        return 0;
    case 5:
        msg->frame[msg->count++] = byte;
        if (byte != msg->work[0]) {
            Counter_Add(g_counters.framer[COUNTER_FRAMER_CMR].crc_errors);
            return -1;
        }
        state = 6;
        return 0;
    case 6:
        msg->frame[msg->count++] = byte;
        if (byte != 0x03)
            return -1;
        msg->frame_length = msg->count;
        msg->time_tag = GetTimestamp();
        msg->complete = 1;
        return 0;
    default:
        state = 0;
        return -1;
    }
}
