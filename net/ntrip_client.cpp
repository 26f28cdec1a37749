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
#include <string>

#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/status_decoders.h"
#include "net/cloud_state.h"
#include "net/ntrip_thread.h"
#include "platform/platform.h"

static int debug = 0;

pthread_t NtripClient_Thread = 0;
std::atomic<int> flag_reconnect_ntrip_client{0};
std::atomic<int> isNcTransOk{0};
std::atomic<int> flag_reconnect{0};
NtripClientTiming NtripClientTimes;

namespace {

NtripThreadControl control;

constexpr int kItemNtripClient = 47;
constexpr int kOperateSourceTable = 44;
constexpr int kReceiveSize = 999;
// A source table larger than this is not ours to keep.
constexpr long kSourceTableMaxBytes = 1L << 20;

enum class Outcome {
    FAILED,       // no connection, a bad response or no corrections: retry after a pause
    ENDED,        // the stream delivered corrections and then ended: retry at once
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
        LOG_ERROR("connect to %s:%d failed", s.server, s.config.CasterPort);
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

Outcome Stream(int fd)
{
    uint8_t block[kReceiveSize];
    bool header_seen = false;
    bool chunked = false;
    bool delivered = false;
    NtripChunkParser parser;
    int empty_polls = 0;
    while (!control.stop_requested()) {
        ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            control.wait(NtripClientTimes.poll_sleep_ms);
            if (++empty_polls >= NtripClientTimes.empty_poll_limit) {
                empty_polls = 0;
                LOG_ERROR("no corrections for a while: asking for a reconnect");
                flag_reconnect_ntrip_client = 1;
            }
            control.wait(1);
            continue;
        }
        if (n <= 0) {
            LOG_ERROR("caster closed the connection");
            return delivered ? Outcome::ENDED : Outcome::FAILED;
        }
        isNcTransOk = 1;
        empty_polls = 0;
        flag_reconnect = 2;
        int length = static_cast<int>(n);
        if (!header_seen) {
            header_seen = true;
            int response = NtripClient_CheckResponse(block, length);
            if (response == NTRIP_RESPONSE_NOT_OK)
                Err_Code = CLOUD_ERR_RESPONSE_NOT_OK;
            SendGGA(fd);
            if (response < 0)
                return Outcome::FAILED;
            if (response != NTRIP_RESPONSE_CHUNKED) {
                // Corrections may share the block with the response header:
                // pass on everything behind it.
                int end = NtripClient_PlainHeaderEnd(block, length);
                if (end > 0 && end < length) {
                    if (package_cors_send(block + end, length - end) < 0)
                        return Outcome::STOP_CLIENT;
                    delivered = true;
                }
            }
            if (response == NTRIP_RESPONSE_CHUNKED) {
                // The first chunk may share the block with the header; without
                // it the decoder would lose its place in the coding.
                chunked = true;
                int end = NtripClient_HeaderEnd(block, length);
                if (end > 0 && end < length) {
                    int r = NtripChunk_Feed(&parser, block + end, length - end, CorrectionSink, nullptr);
                    if (r == -2)
                        return Outcome::STOP_CLIENT;
                    if (r < 0)
                        return Outcome::FAILED;
                    delivered = true;
                }
            }
        } else if (chunked) {
            int r = NtripChunk_Feed(&parser, block, length, CorrectionSink, nullptr);
            if (r == -2)
                return Outcome::STOP_CLIENT;
            if (r < 0)
                return delivered ? Outcome::ENDED : Outcome::FAILED;
            delivered = true;
        } else {
            if (package_cors_send(block, length) < 0)
                return Outcome::STOP_CLIENT;
            SendGGA(fd);
            delivered = true;
        }
        control.wait(1);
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

Outcome Attempt(const Session &s)
{
    int fd = ConnectToCaster(s);
    if (fd < 0)
        return Outcome::FAILED;
    char request[1100];
    int length = NtripClient_BuildRequest(&s.config, s.source_table_request, request, sizeof request);
    if (length < 0)
        return Outcome::STOP_CLIENT;
    if (::send(fd, request, static_cast<size_t>(length), MSG_NOSIGNAL) != length) {
        LOG_ERROR("request not sent whole");
        return Outcome::FAILED;
    }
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
    s.source_table_request = operate[0] == kOperateSourceTable;
    s.source_mode = s.source_table_request || s.config.MountPoint[0] == '%';
    std::snprintf(s.server, sizeof s.server, "%d.%d.%d.%d", s.config.CasterIP[0], s.config.CasterIP[1],
                  s.config.CasterIP[2], s.config.CasterIP[3]);
    LOG_INFO("NTRIP client to %s:%d mount point \"%s\"%s", s.server, s.config.CasterPort, s.config.MountPoint,
             s.source_mode ? " (source table)" : "");

    int pause_ms = NtripClientTimes.retry_first_ms;
    while (!control.stop_requested()) {
        Outcome outcome = Attempt(s);
        if (outcome == Outcome::DONE)
            return nullptr;  // stopped and detached itself; its records may be a new client's now
        control.close_socket();
        if (outcome == Outcome::STOP_CLIENT) {
            // Ended by itself, even when a stop request comes in meanwhile.
            LOG_ERROR("NTRIP client stops");
            return nullptr;
        }
        if (outcome == Outcome::ENDED) {
            pause_ms = NtripClientTimes.retry_first_ms;
            continue;
        }
        LOG_INFO("next connection attempt in %d ms", pause_ms);
        control.wait(pause_ms);
        pause_ms = std::min(pause_ms * 2, NtripClientTimes.retry_max_ms);
    }
    control.close_socket();
    return control.stop_requested() ? NtripThreadControl::StoppedOnRequest() : nullptr;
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
    GetReceiverConfigParaFromShareMemory(kItemNtripClient, &block);
    block.Enable = 0;
    SetReceiverConfigParaToShareMemory(kItemNtripClient, &block);
}
