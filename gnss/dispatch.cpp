#include "gnss/dispatch.h"

#include <bit>
#include <cstring>

#include "core/counters.h"
#include "core/log.h"
#include "gnss/checksum.h"
#include "gnss/frame_handlers.h"
#include "gnss/framers.h"

// The counters are indexed by frame kind.
static_assert(int{GNSS_FRAME_BINARY} == int{COUNTER_FRAMER_BINARY} && int{GNSS_FRAME_RTCM3} == int{COUNTER_FRAMER_RTCM3} &&
              int{GNSS_FRAME_RTCM2} == int{COUNTER_FRAMER_RTCM2} && int{GNSS_FRAME_CMR} == int{COUNTER_FRAMER_CMR} &&
              int{GNSS_FRAME_ASCII} == int{COUNTER_FRAMER_ASCII});

void OEMMsg_Clear(DecodedOEMMsg *msg)
{
    msg->header_byte9 = 0;
    msg->sub_type = 0;
    msg->msg_id = 0;
    msg->body_length = 0;
    std::memset(msg->work, 0, sizeof msg->work);
    msg->frame_length = 0;
    msg->complete = 0;
    msg->count = 0;
    msg->time_tag = 0;
    msg->ready = 0;
}

void NMEASentence_Clear(NMEASentence *sentence)
{
    sentence->text[0] = '\0';
    std::memset(sentence->comma_index, 0, sizeof sentence->comma_index);
    sentence->length = 0;
    sentence->msg_id = 0;
    sentence->time_tag = 0;
    sentence->complete = 0;
}

namespace {

LogRepeat g_binary_failures;

void ClearSync(GNSSFramerState *s)
{
    std::memset(s->sync, 0, sizeof s->sync);
}

void Tap(GNSSFramerState *s, int kind, const DecodedOEMMsg *msg, const NMEASentence *sentence)
{
    if (s->tap)
        s->tap(s->tap_context, kind, msg, sentence);
}

// The handler thread is the only writer of the frame counts: a plain
// increment of the relaxed value, no locked read-modify-write per frame.
template <typename T>
void Bump(std::atomic<T> &counter, T amount = 1)
{
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// A frame of `length` bytes ends with the current byte: the bytes since the
// end of the previous frame that are not part of it were discarded.
void CountFrame(GNSSFramerState *s, int kind, uint32_t length)
{
    uint64_t start = s->position >= length ? s->position - length : 0;
    if (start > s->accounted)
        Bump<uint64_t>(g_counters.framer[s->gap_kind].discarded_bytes, start - s->accounted);
    if (s->position > s->accounted)
        s->accounted = s->position;
    s->gap_kind = GNSS_FRAME_BINARY;
    Bump<uint64_t>(g_counters.framer[kind].frames);
}

void CountById(std::atomic<uint32_t> *table, uint16_t id)
{
    if (id < COUNTER_MESSAGE_IDS)
        Bump<uint32_t>(table[id]);
}

// Runs one of the correction framers on the byte; true when its frame
// completed (and was handed on).
template <int Kind>
bool RunCorrectionFramer(GNSSFramerState *s, uint8_t byte)
{
    constexpr int sync_index = Kind == GNSS_FRAME_RTCM3 ? SYNC_RTCM3 : Kind == GNSS_FRAME_RTCM2 ? SYNC_RTCM2 : SYNC_CMR;
    DecodedOEMMsg *msg = Kind == GNSS_FRAME_RTCM3 ? &s->rtcm3 : Kind == GNSS_FRAME_RTCM2 ? &s->rtcm2 : &s->cmr;
    bool was_idle = s->sync[sync_index] == 0;
    int result;
    if constexpr (Kind == GNSS_FRAME_RTCM3)
        result = DecodeRTCM3XFormatMsg(byte, msg, s->sync);
    else if constexpr (Kind == GNSS_FRAME_RTCM2)
        result = DecodeRTCM2XFormatMsg(byte, msg, s->sync);
    else
        result = DecodeCMRFormatMsg(byte, msg, s->sync, s->history);
    if (result < 0) {
        if (msg->count || s->sync[sync_index]) {
            OEMMsg_Clear(msg);
            s->gap_kind = Kind;
        }
        s->sync[sync_index] = 0;
        return false;
    }
    if constexpr (Kind != GNSS_FRAME_RTCM2) {
        // Their start bytes never occur in text: a sentence in progress is
        // broken, and text-like payload must not complete a sentence.
        if (was_idle && s->sync[sync_index]) {
            NMEASentence_Clear(&s->sentence);
            s->sync[SYNC_ASCII] = 0;
        }
    }
    if (!msg->complete)
        return false;
    CountFrame(s, Kind, msg->frame_length);
    if constexpr (Kind == GNSS_FRAME_RTCM3)
        CountById(g_counters.rtcm3_by_type, msg->msg_id);
    Tap(s, Kind, msg, nullptr);
    if constexpr (Kind == GNSS_FRAME_RTCM3)
        DecodeTolvanRTCM3XMsg(msg);
    else if constexpr (Kind == GNSS_FRAME_RTCM2)
        DecodeTolvanRTCM2XMsg(msg);
    else
        DecodeTolvanCMRMsg(msg);
    OEMMsg_Clear(msg);
    ClearSync(s);
    return true;
}

enum ReplyState : uint8_t {
    REPLY_IDLE = 0,
    REPLY_LINE,        // "<" and printable text
    REPLY_LINE_CR,     // the line's CR seen
    REPLY_PROMPT,      // "[" and the port name
    REPLY_PROMPT_END,  // "]" seen: a CR LF may follow
    REPLY_PROMPT_CR,
};
constexpr uint16_t kReplyLineMax = 160, kPromptMax = 10;

// The reply's bytes end with the current byte: the bytes before it that are
// part of nothing are discarded, the reply's own are counted as such.
void CountReply(GNSSFramerState *s, uint16_t length, bool is_reply)
{
    uint64_t start = s->position >= length ? s->position - length : 0;
    if (start > s->accounted)
        Bump<uint64_t>(g_counters.framer[s->gap_kind].discarded_bytes, start - s->accounted);
    if (s->position > s->accounted) {
        Bump<uint64_t>(g_counters.board.reply_bytes, s->position - (start > s->accounted ? start : s->accounted));
        s->accounted = s->position;
    }
    s->gap_kind = GNSS_FRAME_BINARY;
    if (is_reply)
        Bump<uint64_t>(g_counters.board.replies);
}

// A reply starts at a line start or right behind a frame or another reply.
void ReplyStart(GNSSFramerState *s, uint8_t byte, uint8_t previous)
{
    s->reply_state = REPLY_IDLE;
    s->reply_length = 0;
    bool at_start = previous == '\n' || s->position - 1 == s->accounted;
    if (!at_start || (byte != '<' && byte != '['))
        return;
    s->reply_state = byte == '<' ? REPLY_LINE : REPLY_PROMPT;
    s->reply_length = 1;
}

void ReplyByte(GNSSFramerState *s, uint8_t byte, uint8_t previous)
{
    switch (s->reply_state) {
    case REPLY_LINE:
        if (byte == '\r') {
            s->reply_state = REPLY_LINE_CR;
            ++s->reply_length;
        } else if (byte >= 0x20 && byte < 0x7F && s->reply_length < kReplyLineMax) {
            ++s->reply_length;
        } else {
            ReplyStart(s, byte, previous);
        }
        return;
    case REPLY_LINE_CR:
        if (byte == '\n') {
            CountReply(s, static_cast<uint16_t>(s->reply_length + 1), true);
            s->reply_state = REPLY_IDLE;
        } else {
            ReplyStart(s, byte, previous);
        }
        return;
    case REPLY_PROMPT:
        if (byte == ']' && s->reply_length >= 3) {
            CountReply(s, static_cast<uint16_t>(s->reply_length + 1), false);
            s->reply_state = REPLY_PROMPT_END;
        } else if (((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) && s->reply_length < kPromptMax) {
            ++s->reply_length;
        } else {
            ReplyStart(s, byte, previous);
        }
        return;
    case REPLY_PROMPT_END:
        if (byte == '\r')
            s->reply_state = REPLY_PROMPT_CR;
        else
            ReplyStart(s, byte, previous);
        return;
    case REPLY_PROMPT_CR:
        if (byte == '\n') {
            CountReply(s, 2, false);
            s->reply_state = REPLY_IDLE;
        } else {
            ReplyStart(s, byte, previous);
        }
        return;
    default:
        ReplyStart(s, byte, previous);
        return;
    }
}

void ShiftHistory(GNSSFramerState *s, uint8_t byte)
{
    static_assert(std::endian::native == std::endian::little);
    uint32_t h;
    std::memcpy(&h, s->history, sizeof h);
    h = ((h >> 8) & 0xFFFFu) | (static_cast<uint32_t>(byte) << 16);
    std::memcpy(s->history, &h, sizeof h);
}

}  // namespace

void GNSS_FramerInit(GNSSFramerState *state)
{
    std::memset(state, 0, sizeof *state);
    state->mask = DECODE_ALL;
}

void GNSS_DispatchByte(GNSSFramerState *s, uint8_t byte)
{
    ++s->position;
    uint8_t *sync = s->sync;
    bool binary_took_byte = false;

    bool binary_was_active = sync[SYNC_BINARY] != 0;
    int binary_result = 0;
    // Outside a frame the binary framer only looks for the sync's last byte
    // and, with the inertial switch on, collects the pass-through bytes.
    if (binary_was_active || byte == 0x12 || GNSS_InsSwitch())
        binary_result = DecodeNovatelFormatMsg(byte, &s->binary, sync, s->history);
    if (sync[SYNC_BINARY] && !binary_was_active) {
        // A binary start discards a sentence, RTCM 2 or CMR frame in progress.
        NMEASentence_Clear(&s->sentence);
        OEMMsg_Clear(&s->rtcm2);
        OEMMsg_Clear(&s->cmr);
        sync[SYNC_ASCII] = 0;
        sync[SYNC_RTCM2] = 0;
        sync[SYNC_CMR] = 0;
    }
    bool in_correction_frame = sync[SYNC_RTCM3] || sync[SYNC_CMR];
    if (!sync[SYNC_BINARY]) {
        if ((s->mask & DECODE_RTCM3) &&
            (sync[SYNC_RTCM3] || (byte == 0xD3 && !sync[SYNC_RTCM2] && !sync[SYNC_CMR]))) {
            RunCorrectionFramer<GNSS_FRAME_RTCM3>(s, byte);
        } else if ((s->mask & DECODE_RTCM2) && !sync[SYNC_CMR] &&
                   (sync[SYNC_RTCM2] || (byte >= 0x40 && byte <= 0x7F))) {
            // A byte outside the six-of-eight range breaks an RTCM 2 frame.
            RunCorrectionFramer<GNSS_FRAME_RTCM2>(s, byte);
        } else if ((s->mask & DECODE_CMR) && !sync[SYNC_RTCM2]) {
            RunCorrectionFramer<GNSS_FRAME_CMR>(s, byte);
        }
    } else {
        binary_took_byte = true;
        // A binary sync met inside an RTCM 3 frame: the RTCM 3 framer keeps
        // its bytes until one of the two frames proves itself by its checksum.
        bool contested = sync[SYNC_RTCM3] != 0 && (s->mask & DECODE_RTCM3);
        if (contested && RunCorrectionFramer<GNSS_FRAME_RTCM3>(s, byte)) {
            OEMMsg_Clear(&s->binary);  // the binary "sync" was RTCM 3 payload
        } else if (binary_result < 0) {
            LOG_ERROR_REPEAT(g_binary_failures, "Decode Novatel message failed!");
            OEMMsg_Clear(&s->binary);
            sync[SYNC_BINARY] = 0;
            s->gap_kind = GNSS_FRAME_BINARY;
        } else if (s->binary.complete) {
            if (sync[SYNC_RTCM3] && CalcBinaryMsgCRC(&s->binary) != 0) {
                OEMMsg_Clear(&s->binary);  // RTCM 3 goes on
                sync[SYNC_BINARY] = 0;
            } else {
                CountFrame(s, GNSS_FRAME_BINARY, s->binary.frame_length);
                LOG_REPEAT_END(g_binary_failures);
                CountById(g_counters.binary_by_id, s->binary.msg_id);
                Tap(s, GNSS_FRAME_BINARY, &s->binary, nullptr);
                DecodeTolvanBinaryMsg(&s->binary);
                OEMMsg_Clear(&s->binary);
                ClearSync(s);
            }
        }
    }

    // An inactive ASCII framer only starts behind one of its prefixes, all of
    // which begin with '$', '#' or 'F'.
    uint8_t lead = s->history[0];
    // Bytes of an RTCM 3 or CMR frame, its last one included, are not text.
    in_correction_frame = in_correction_frame || sync[SYNC_RTCM3] || sync[SYNC_CMR];
    if (!sync[SYNC_BINARY] && !binary_took_byte && !in_correction_frame &&
        (sync[SYNC_ASCII] || lead == '$' || lead == '#' || lead == 'F')) {
        int result = DecodeNMEAFormatMsg(byte, &s->sentence, sync, s->history);
        if (result < 0) {
            NMEASentence_Clear(&s->sentence);
            sync[SYNC_ASCII] = 0;
            s->gap_kind = GNSS_FRAME_ASCII;
        } else if (s->sentence.complete) {
            Tap(s, GNSS_FRAME_ASCII, nullptr, &s->sentence);
            uint16_t length = s->sentence.length;
            // Only a failed checksum makes the decoder refuse a sentence.
            if (DecodeNMEAMessageInfo(&s->sentence) < 0) {
                Counter_Add(g_counters.framer[COUNTER_FRAMER_ASCII].crc_errors);
                s->gap_kind = GNSS_FRAME_ASCII;
            } else {
                CountFrame(s, GNSS_FRAME_ASCII, length);
            }
            NMEASentence_Clear(&s->sentence);
            ClearSync(s);
        }
    }

    bool in_frame = binary_took_byte || in_correction_frame || sync[SYNC_BINARY] || sync[SYNC_ASCII];
    if (in_frame)
        s->reply_state = REPLY_IDLE;
    else if (s->reply_state != REPLY_IDLE || byte == '<' || byte == '[')
        ReplyByte(s, byte, s->history[FRAMER_HISTORY - 1]);

    ShiftHistory(s, byte);
}

void GNSS_DispatchBytes(GNSSFramerState *s, const uint8_t *data, size_t length)
{
    size_t i = 0;
    while (i < length) {
        DecodedOEMMsg &binary = s->binary;
        // Inside a binary frame of known length, with no RTCM 3 frame
        // contesting it, every byte but the last is only stored.
        if (s->sync[SYNC_BINARY] && !s->sync[SYNC_RTCM3] && binary.count >= 10 &&
            binary.count + 1 < binary.frame_length) {
            size_t run = static_cast<size_t>(binary.frame_length - binary.count - 1);
            if (run > length - i)
                run = length - i;
            std::memcpy(binary.frame + binary.count, data + i, run);
            binary.count = static_cast<uint16_t>(binary.count + run);
            s->position += run;
            for (size_t k = run > FRAMER_HISTORY ? run - FRAMER_HISTORY : 0; k < run; ++k)
                ShiftHistory(s, data[i + k]);
            i += run;
            continue;
        }
        GNSS_DispatchByte(s, data[i++]);
    }
}
