// The NTRIP client thread: connection attempts, the correction stream and
// the source-table fetch.
#include "net/ntrip_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/counters.h"
#include "core/items.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/status_decoders.h"
#include "net/cloud_state.h"
#include "net/link_backoff.h"
#include "net/ntrip_thread.h"
#include "platform/platform.h"

static int debug = 0;

pthread_t NtripClient_Thread = 0;
std::atomic<int> flag_reconnect_ntrip_client{0};
std::atomic<int> isNcTransOk{0};
std::atomic<int> flag_reconnect{0};
NtripClientTiming NtripClientTimes;

namespace {

LogRepeat g_connect_failures;
LogRepeat g_request_failures;
LogRepeat g_silences;
LogRepeat g_hang_ups;  // ends with a quiet spell

NtripThreadControl control;

constexpr int kReceiveSize = 999;
// A source table larger than this is not ours to keep.
constexpr long kSourceTableMaxBytes = 1L << 20;

enum class Outcome {
    GOING,        // (inside a connection) carry on
    FAILED,       // the connection failed or ended: retry, at once only when it had lasted
    STOP_CLIENT,  // the client stops
    DONE,         // source table fetched; the client has stopped itself
};

struct Session {
    NtripClientBlock config;
    char server[64];
    bool source_table_request;
    bool source_mode;
};

int ConnectToCaster(const Session &s)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char port[16];
    std::snprintf(port, sizeof port, "%d", s.config.CasterPort);
    addrinfo *found = nullptr;
    int fd = -1;
    if (getaddrinfo(s.server, port, &hints, &found) != 0 || !found ||
        (fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
        std::printf("Server name lookup failed for '%s'.\n", s.server);
        if (found)
            freeaddrinfo(found);
        Err_Code = CLOUD_ERR_CASTER_UNREACHABLE;
        return -1;
    }
    control.set_socket(fd);
    timeval timeout = {NtripClientTimes.receive_timeout_ms / 1000, (NtripClientTimes.receive_timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // Connect without blocking so that a stop request is seen while a dead
    // caster keeps us waiting.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (r != 0 && errno == EINPROGRESS) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(NtripClientTimes.connect_timeout_ms);
        r = -1;
        while (!control.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd = {fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 10) > 0) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                r = error == 0 ? 0 : -1;
                break;
            }
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    if (r != 0) {
        LOG_ERROR_REPEAT(g_connect_failures, "connect to %s:%d failed", s.server, s.config.CasterPort);
        Err_Code = CLOUD_ERR_CASTER_UNREACHABLE;
        control.close_socket();
        return -1;
    }
    return fd;
}

void SendGGA(int fd)
{
    char gga[129] = {};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA_TEXT, gga);
    size_t length = strnlen(gga, 128);
    if (length > 0)
        ::send(fd, gga, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int CorrectionSink(const uint8_t *data, int length, void *)
{
    return package_cors_send(data, length);
}

// Passes data to the board, plain or through the chunk decoder.
Outcome Deliver(const uint8_t *data, int length, bool chunked, NtripChunkParser *parser)
{
    if (length <= 0)
        return Outcome::GOING;
    if (!chunked)
        return package_cors_send(data, length) < 0 ? Outcome::STOP_CLIENT : Outcome::GOING;
    int r = NtripChunk_Feed(parser, data, length, CorrectionSink, nullptr);
    if (r == -2)
        return Outcome::STOP_CLIENT;
    return r < 0 ? Outcome::FAILED : Outcome::GOING;
}

class StreamingMark {
public:
    StreamingMark() { g_counters.output[COUNTER_OUTPUT_NTRIP_CLIENT].clients.store(1, std::memory_order_relaxed); }
    ~StreamingMark() { g_counters.output[COUNTER_OUTPUT_NTRIP_CLIENT].clients.store(0, std::memory_order_relaxed); }
};

Outcome Stream(int fd)
{
    uint8_t block[kReceiveSize];
    auto reader = std::make_unique<NtripResponseReader>();
    NtripResponse_Init(reader.get());
    bool header_done = false;
    bool chunked = false;
    NtripChunkParser parser;
    std::unique_ptr<StreamingMark> streaming;
    auto last_data = std::chrono::steady_clock::now();
    while (!control.stop_requested()) {
        auto quiet = std::chrono::steady_clock::now() - last_data;
        auto left = std::chrono::milliseconds(NtripClientTimes.silence_ms) -
                    std::chrono::duration_cast<std::chrono::milliseconds>(quiet);
        pollfd p = {fd, POLLIN, 0};
        int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready == 0) {
            LOG_ERROR_REPEAT(g_silences, "no corrections for a while: asking for a reconnect");
            flag_reconnect_ntrip_client = 1;
            Config_NoteChange();  // the network manager restarts the client now
            last_data = std::chrono::steady_clock::now();
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Outcome::FAILED;
        }
        ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0) {
            if (!control.stop_requested())
                LOG_ERROR_REPEAT(g_hang_ups, "caster closed the connection");
            if (!header_done && NtripResponse_Finish(reader.get()) == NTRIP_HEADER_DONE)
                Deliver(reinterpret_cast<const uint8_t *>(reader->head) + reader->body_start,
                        reader->length - reader->body_start, false, &parser);
            return Outcome::FAILED;
        }
        last_data = std::chrono::steady_clock::now();
        flag_reconnect = 2;
        LOG_REPEAT_END(g_silences);
        int length = static_cast<int>(n);
        bool gga_sent = false;
        int from = 0;
        if (!header_done) {
            bool status_before = reader->status_seen;
            int state = NtripResponse_Feed(reader.get(), block, length, &from);
            if (reader->status_seen && !status_before) {
                // Casters that compute corrections for our position wait for it.
                SendGGA(fd);
                gga_sent = true;
                if (reader->status_ok)
                    isNcTransOk = 1;
            }
            if (state == NTRIP_HEADER_MORE)
                continue;
            header_done = true;
            if (reader->result < 0) {
                NtripResponse_Report(reader.get());
                if (reader->result != NTRIP_RESPONSE_NOT_GNSS_DATA)
                    Err_Code = CLOUD_ERR_RESPONSE_NOT_OK;
                isNcTransOk = 0;
                return Outcome::FAILED;
            }
            streaming = std::make_unique<StreamingMark>();
            chunked = reader->result == NTRIP_RESPONSE_CHUNKED;
            int held = reader->length - reader->body_start;
            Outcome o = Deliver(reinterpret_cast<const uint8_t *>(reader->head) + reader->body_start, held, chunked,
                                &parser);
            if (o != Outcome::GOING)
                return o;
            if (held == 0 && from >= length)
                continue;
        }
        isNcTransOk = 1;
        Outcome o = Deliver(block + from, length - from, chunked, &parser);
        if (o != Outcome::GOING)
            return o;
        if (!chunked && !gga_sent)
            SendGGA(fd);
    }
    return Outcome::FAILED;
}

Outcome FetchSourceTable(int fd)
{
    std::string path = Platform_Path(SOURCE_TABLE_FILE);
    FILE *file = std::fopen(path.c_str(), "w+");
    if (!file)
        LOG_ERROR("cannot create %s", path.c_str());
    long stored = 0;
    uint8_t block[kReceiveSize];
    while (file && !control.stop_requested()) {
        ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (stored + n > kSourceTableMaxBytes) {
            LOG_ERROR("source table too large; keeping the first %ld bytes", stored);
            break;
        }
        std::fwrite(block, 1, static_cast<size_t>(n), file);
        stored += n;
    }
    if (file)
        std::fclose(file);
    // The socket goes before the client stops itself: a client started right
    // after uses the same records.
    control.close_socket();
    if (control.stop_requested())
        return Outcome::FAILED;
    NtripClient_PublishSourceTable();
    if (!file || GetSourceTableList() < 0)
        DestroyNtripClientThread();
    return Outcome::DONE;
}

// A client that stops by itself keeps its handle until the manager or a
// command stops it; meanwhile the web page must not show it running.
void StopItself()
{
    uint8_t state = 0;
    SetMonitorParaToShareMemory(MONITOR_NTRIP_CLIENT_STATE, &state);
    control.mark_ended();
}

Outcome Attempt(const Session &s, LinkBackoff *backoff)
{
    int fd = ConnectToCaster(s);
    if (fd < 0)
        return Outcome::FAILED;
    LOG_REPEAT_END(g_connect_failures);
    LinkBackoff_Up(backoff);
    char request[1100];
    int length = NtripClient_BuildRequest(&s.config, s.source_table_request, request, sizeof request);
    if (length < 0)
        return Outcome::STOP_CLIENT;
    if (::send(fd, request, static_cast<size_t>(length), MSG_NOSIGNAL) != length) {
        LOG_ERROR_REPEAT(g_request_failures, "request not sent whole");
        return Outcome::FAILED;
    }
    LOG_REPEAT_END(g_request_failures);
    return s.source_mode ? FetchSourceTable(fd) : Stream(fd);
}

}  // namespace

void *NtripClientTrans_Thread(void *config)
{
    if (!config)
        return nullptr;
    Session s{};
    std::memcpy(&s.config, config, sizeof s.config);
    s.config.User[sizeof s.config.User - 1] = '\0';
    s.config.Password[sizeof s.config.Password - 1] = '\0';
    s.config.MountPoint[sizeof s.config.MountPoint - 1] = '\0';
    uint8_t running = 1;
    SetMonitorParaToShareMemory(MONITOR_NTRIP_CLIENT_STATE, &running);
    uint8_t operate[2] = {};
    GetMonitorOperate(operate);
    // Both are read: a channel's request must not depend on the operation
    // still being pending when the manager gets round to starting the thread.
    bool asked = NtripClient_TakeSourceTableRequest();
    s.source_table_request = operate[0] == OP_OPERATE_VALUE || asked;
    s.source_mode = s.source_table_request || s.config.MountPoint[0] == '%';
    std::snprintf(s.server, sizeof s.server, "%d.%d.%d.%d", s.config.CasterIP[0], s.config.CasterIP[1],
                  s.config.CasterIP[2], s.config.CasterIP[3]);
    LOG_INFO("NTRIP client to %s:%d mount point \"%s\"%s", s.server, s.config.CasterPort, s.config.MountPoint,
             s.source_mode ? " (source table)" : "");

    if (!s.source_table_request && NtripClient_CheckSettings(&s.config) < 0) {
        StopItself();
        return nullptr;
    }
    // A caster that takes the request and hangs up at once is not asked
    // again and again.
    LinkBackoff backoff;
    LinkBackoff_Init(&backoff, NtripClientTimes.retry_first_ms, NtripClientTimes.retry_max_ms,
                     NtripClientTimes.lasting_ms);
    while (!control.stop_requested()) {
        Outcome outcome = Attempt(s, &backoff);
        if (outcome == Outcome::DONE)
            return nullptr;  // stopped and detached itself; its records may be a new client's now
        control.close_socket();
        if (outcome == Outcome::STOP_CLIENT) {
            // Ended by itself, even when a stop request comes in meanwhile.
            LOG_INFO("NTRIP client stops");
            return nullptr;
        }
        if (control.stop_requested())
            break;
        int pause_ms = LinkBackoff_Down(&backoff);
        if (pause_ms > 0) {
            LOG_INFO("next connection attempt in %d ms", pause_ms);
            control.wait(pause_ms);
        }
    }
    control.close_socket();
    if (control.stop_requested())
        return NtripThreadControl::StoppedOnRequest();
    StopItself();
    return nullptr;
}

bool NtripClient_Ended()
{
    return NtripClient_Thread != 0 && control.ended();
}

void DestroyNtripClientThread()
{
    switch (control.stop_thread(&NtripClient_Thread)) {
    case NtripThreadControl::NOT_RUNNING:
    case NtripThreadControl::BUSY:
        return;
    case NtripThreadControl::STOPPED_ON_REQUEST:
    case NtripThreadControl::SELF:
        isNcTransOk = 0;
        std::printf("NtripClientThread cancel success!\n");
        break;
    case NtripThreadControl::ENDED_BY_ITSELF:
        std::printf("NtripClientThread cancel failed!\n");
        break;
    }
    uint8_t state = 0;
    SetMonitorParaToShareMemory(MONITOR_NTRIP_CLIENT_STATE, &state);
    NtripClientBlock block;
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &block);
    block.Enable = 0;
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_CLIENT, &block);
}
