#include "net/network_trans.h"

#include <cstring>

#include "core/config_record.h"
#include "core/config_snapshot.h"
#include "core/counters.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/ds_sample.h"
#include "net/tcp_client.h"
#include "net/tcp_server.h"

static int debug = 1;

namespace {

constexpr uint32_t kMinuteMs = 60000;
constexpr int kBinexPadByte = 25;
constexpr uint8_t kBinexMaxPad = 3;

// Reported once per run of refused frames (the uploader may be away for a minute).
bool g_ntrip_ring_full_reported = false;

// The feed runs for every frame in the handler thread: it reads its own
// copies of the outputs' blocks, taken again when the configuration changed.
thread_local ConfigSnapshot<TCPLinkBlock> t_tcp_link[2] = {ConfigSnapshot<TCPLinkBlock>(ITEM_TCP1),
                                                           ConfigSnapshot<TCPLinkBlock>(ITEM_TCP2)};
thread_local ConfigSnapshot<NtripServerBlock> t_ntrip_server(ITEM_NTRIP_SERVER);

// Index of the first selected entry for the message, or -1.
int FindSelected(const DSMsgEntry *group, int capacity, uint16_t id)
{
    if (id == 0)
        return -1;
    for (int i = 0; i < capacity; ++i)
        if (group[i].MsgID == id && group[i].Enable != 0)
            return i;
    return -1;
}

}  // namespace

int NetworkTrans_DataHandle(const DecodedOEMMsg *msg, const NMEASentence *sentence)
{
    if (!msg && !sentence)
        return -1;
    if (!Config_Record(&TolvanConfig))
        return 0;
    for (int n = 0; n < 2; ++n) {
        const TCPLinkBlock *link = t_tcp_link[n].Get();
        if (link && link->DS.hdr.Enable)
            NetworkTrans_TCPHandle(msg, sentence, n + 1);
    }
    if (msg) {
        const NtripServerBlock *server = t_ntrip_server.Get();
        if (server && server->DS.hdr.Enable)
            NetworkTrans_NtripServerHandle(msg, &NtripServerInfo, 1);
    }
    return 0;
}

int NetworkTrans_TCPHandle(const DecodedOEMMsg *msg, const NMEASentence *sentence, int link)
{
    if ((msg == nullptr) == (sentence == nullptr) || link < 1 || link > 2)
        return -1;
    if (!t_tcp_link[link - 1].Get())
        return -1;
    TCPLinkBlock &config = *t_tcp_link[link - 1].Local();
    bool server = config.WorkMode != 1;
    if (server && !TCPServer_LinkHasClient(link - 1))
        return -1;

    int capacity = 0;
    const DSMsgEntry *group = GetCOMOrTCPEnableTransDSMsgPointer(&config.DS, &capacity);
    if (!group)
        return 1;
    uint16_t id = sentence ? sentence->msg_id : msg->msg_id;
    if (FindSelected(group, capacity, id) < 0)
        return -1;

    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    bool whole_frame = false;
    switch (config.DS.hdr.Type) {
    case DS_GROUP_BINEX: {
        // The payload between the header and the CRC, less its padding.
        if (!msg || msg->frame_length < OEM_BINARY_OVERHEAD || msg->frame_length > OEM_FRAME_SIZE)
            return 1;
        uint8_t pad = msg->frame[kBinexPadByte];
        if (pad > kBinexMaxPad)
            return 1;
        bytes = msg->frame + OEM_BINARY_HEADER;
        length = msg->frame_length - OEM_BINARY_OVERHEAD - pad;
        break;
    }
    case DS_GROUP_NMEA:
        if (!sentence)
            return 1;
        bytes = reinterpret_cast<const uint8_t *>(sentence->text);
        length = sentence->length < NMEA_TEXT_SIZE ? sentence->length : NMEA_TEXT_SIZE;
        break;
    default:
        if (msg) {
            if (msg->frame_length > OEM_FRAME_SIZE)
                return 1;
            bytes = msg->frame;
            length = msg->frame_length;
            whole_frame = true;
        } else {
            bytes = reinterpret_cast<const uint8_t *>(sentence->text);
            length = sentence->length < NMEA_TEXT_SIZE ? sentence->length : NMEA_TEXT_SIZE;
        }
        break;
    }
    if (length == 0)
        return 1;
    if (server)
        return TCPServer_LinkAppend(link - 1, bytes, length, whole_frame);
    return TCPClient_LinkAppend(link - 1, bytes, length);
}

int NetworkTrans_NtripServerHandle(const DecodedOEMMsg *msg, NtripServerTransInfo *ring, int)
{
    if (!msg || !ring)
        return -1;
    NtripServerBlock *config = t_ntrip_server.Get() ? t_ntrip_server.Local() : nullptr;
    if (!config)
        return -1;
    int capacity = 0;
    DSMsgEntry *group = GetNtripServerEnableTransDSMsgPointer(&config->DS, &capacity);
    if (!group)
        return 1;
    int entry = FindSelected(group, capacity, msg->msg_id);
    if (entry < 0)
        return -1;
    int8_t interval = group[entry].Interval;
    if (interval == 0)
        return -1;
    // Period and time since the last sample are known here; the board already
    // emits the message at the selected rate, so every message is forwarded.
    uint32_t period = interval > 0 ? 1000u / static_cast<uint32_t>(interval)
                                   : static_cast<uint32_t>(-interval) * 1000u;
    uint32_t last = group[entry].SampleTime;
    uint32_t elapsed = msg->time_tag >= last ? msg->time_tag - last : msg->time_tag + kMinuteMs - last;
    LOG_DETAIL("NTRIP server msg %d: period %u ms, %u ms since the last", msg->msg_id, period, elapsed);
    SetReceiverNtripServerMsgSampleTimestamp(config->DS.hdr.Type, entry, msg->time_tag);
    group[entry].SampleTime = msg->time_tag;

    uint32_t length = msg->frame_length;
    if (length == 0 || length > OEM_FRAME_SIZE)
        return -1;
    pthread_mutex_lock(&ring->mutex);
    uint32_t write = ring->write_index % NTRIP_SERVER_RING_SIZE;
    uint32_t read = ring->read_index % NTRIP_SERVER_RING_SIZE;
    // Room without reaching the reader's position: a frame that does not fit
    // is dropped whole rather than overwriting bytes not yet uploaded.
    uint32_t used = (write + NTRIP_SERVER_RING_SIZE - read) % NTRIP_SERVER_RING_SIZE;
    uint32_t room = NTRIP_SERVER_RING_SIZE - 1 - used;
    if (length > room) {
        Counter_Add(g_counters.output[COUNTER_OUTPUT_NTRIP_SERVER].frames_dropped);
        bool report = !g_ntrip_ring_full_reported;
        g_ntrip_ring_full_reported = true;
        pthread_mutex_unlock(&ring->mutex);
        if (report)
            LOG_ERROR("NTRIP server feed full: message %d (%u bytes) dropped", msg->msg_id, length);
        return -1;
    }
    g_ntrip_ring_full_reported = false;
    uint32_t first = NTRIP_SERVER_RING_SIZE - write;
    if (length < first) {
        std::memcpy(ring->ring + write, msg->frame, length);
        ring->write_index = write + length;
    } else {
        std::memcpy(ring->ring + write, msg->frame, first);
        std::memcpy(ring->ring, msg->frame + first, length - first);
        ring->write_index = length - first;
    }
    NtripServerFeed_NotifyLocked(ring, length);
    pthread_mutex_unlock(&ring->mutex);
    return 0;
}
