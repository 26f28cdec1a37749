/*
 * Assembles cloud platform frames one byte at a time. DecodeZAZFormatMsg watches a three-byte
 * history for the start sequence, then hands each later byte to Collect. Once the 11-byte header
 * is in, Collect reads the type, field and payload length from it, and it reports completion when
 * the count reaches the announced total. Any size failure sends the record back to idle through
 * Drop. Repeated failures are logged as one repeat episode in g_bad_frames.
 */
#include "net/zaz_frame.h"

#include "core/log.h"
#include "gnss/gnss_time.h"

namespace {

LogRepeat g_bad_frames;

void Shift(uint8_t history[3], uint8_t byte)
{
    history[0] = history[1];
    history[1] = history[2];
    history[2] = byte;
}

int Drop(ZAZMessage *record)
{
    record->state = ZAZ_IDLE;
    record->count = 0;
    return -1;
}

int Collect(uint8_t byte, ZAZMessage *record)
{
    // A byte that would land in frame[7199] is refused, so at most 7199 bytes are held, the same
    // limit the total check below allows.
    if (record->count > ZAZ_FRAME_MAX - 2) {
        LOG_ERROR_REPEAT(g_bad_frames, "Decode ZAZ message failed!");
        return Drop(record);
    }
    record->frame[record->count++] = byte;
    if (record->count == ZAZ_HEADER_BYTES) {
        const uint8_t *f = record->frame;
        record->type = f[3];
        record->field = static_cast<uint16_t>((f[4] << 8) | f[5]);
        record->payload_length = static_cast<uint16_t>((f[9] << 8) | f[10]);
        // Header byte 3 counts toward the length: with a payload of 20 and byte 3 equal to 7, the
        // frame is 31 bytes long.
        record->total = record->payload_length + f[3] + 4;
        if (record->total > ZAZ_FRAME_MAX - 1) {
            LOG_ERROR_REPEAT(g_bad_frames, "Decode ZAZ message failed! %d", record->total);
            return Drop(record);
        }
        if (record->total < ZAZ_HEADER_BYTES) {
            LOG_ERROR_REPEAT(g_bad_frames, "Decode ZAZ message failed! %d", record->total);
            return Drop(record);
        }
    }
    // Before the header is complete the total is still 0 from the start sequence, so the first
    // test keeps a short count from matching it.
    if (record->count >= ZAZ_HEADER_BYTES && record->count == record->total) {
        record->state = ZAZ_COMPLETE;
        LOG_REPEAT_END(g_bad_frames);
        record->mark = 2;
        record->complete_time = GetTimestamp();
        return 1;
    }
    return 0;
}

}  // namespace

int DecodeZAZFormatMsg(uint8_t byte, ZAZMessage *record, uint8_t history[3])
{
    if (!record || !history)
        return -1;
    int result = 0;
    if (record->state == ZAZ_COLLECTING) {
        result = Collect(byte, record);
    } else if (byte == 0x12 && history[1] == 0xCC && history[2] == 0x66) {
        record->frame[0] = 0xCC;
        record->frame[1] = 0x66;
        record->frame[2] = 0x12;
        record->count = 3;
        record->total = 0;
        record->mark = 0;
        record->state = ZAZ_COLLECTING;
    }
    // The history moves on with every byte, including collected ones, so a start can follow
    // straight after a finished frame.
    Shift(history, byte);
    return result;
}
