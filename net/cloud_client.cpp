#include "net/cloud_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "core/threads.h"
#include "gnss/oem_command.h"
#include "net/cloud_protocol.h"
#include "platform/platform.h"
#include "serial/uart.h"
#include "net/domain_ip.h"

pthread_t TCPThread[2] = {0, 0};
pthread_t TCPClient_id = 0;
pthread_t TCPClient_id2 = 0;
std::atomic<uint32_t> ErrCode_Timer{0};
ZAZMessage zaz_rec_msg;
TCPClientRecord CloudClientInfo[2] = {
    {{}, 0, -1, {}, {}, 0, 0, PTHREAD_MUTEX_INITIALIZER, 0, -1},
    {{}, 0, -1, {}, {}, 0, 0, PTHREAD_MUTEX_INITIALIZER, 0, -1},
};

namespace {

constexpr size_t kThreadStack = 512 * 1024;

// Stop request of the cloud connection and its helpers: the descriptor stays
// readable from the request until the next start, so every wait sees it.
struct CloudControl {
    std::atomic<bool> stop{false};
    int stop_fd = -1;
    std::once_flag once;
    pthread_cond_t ring_changed = PTHREAD_COND_INITIALIZER;
    unsigned generation = 0;  // of the cloud socket, under the record's mutex
};
CloudControl g_cloud;

void InitControl()
{
    std::call_once(g_cloud.once, [] {
        g_cloud.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (g_cloud.stop_fd < 0)
            LOG_ERROR("eventfd for the cloud connection failed: %s", std::strerror(errno));
    });
}

bool Stopping()
{
    return g_cloud.stop.load();
}

// Waits `ms`; true when a stop was requested.
bool CloudWait(int ms)
{
    if (Stopping())
        return true;
    if (ms <= 0)
        return false;
    pollfd pfd = {g_cloud.stop_fd, POLLIN, 0};
    ::poll(&pfd, g_cloud.stop_fd >= 0 ? 1 : 0, ms);
    return Stopping();
}

void RequestStop(TCPClientRecord *record)
{
    g_cloud.stop = true;
    if (g_cloud.stop_fd >= 0) {
        uint64_t one = 1;
        ssize_t rc = ::write(g_cloud.stop_fd, &one, sizeof one);
        (void)rc;
    }
    pthread_mutex_lock(&record->mutex);
    pthread_cond_broadcast(&g_cloud.ring_changed);
    pthread_mutex_unlock(&record->mutex);
}

void ClearStop()
{
    if (g_cloud.stop_fd >= 0) {
        uint64_t value;
        ssize_t rc = ::read(g_cloud.stop_fd, &value, sizeof value);
        (void)rc;
    }
    g_cloud.stop = false;
}

int OpenSocket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return fd;
}

// One connection attempt that a stop request cuts short.
bool ConnectOnce(int fd, const TCPClientRecord *record)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", record->server_ip[0], record->server_ip[1], record->server_ip[2],
                  record->server_ip[3]);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(record->server_port));
    if (::inet_pton(AF_INET, text, &address.sin_addr) != 1)
        return false;
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd pfds[2] = {{fd, POLLOUT, 0}, {g_cloud.stop_fd, POLLIN, 0}};
        if (::poll(pfds, 2, CloudTimes.connect_timeout_ms) > 0 && (pfds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            rc = error == 0 ? 0 : -1;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return rc == 0;
}

// A connected socket, retrying every `retry_ms`; -1 on a stop request.
int ConnectRetrying(const TCPClientRecord *record, int retry_ms)
{
    while (!Stopping()) {
        int fd = OpenSocket();
        if (fd < 0) {
            LOG_ERROR("cloud socket creation failed: %s", std::strerror(errno));
            if (CloudWait(1000))
                return -1;
            continue;
        }
        if (ConnectOnce(fd, record))
            return fd;
        ::close(fd);
        flag_tcp = 0;
        if (CloudWait(retry_ms))
            return -1;
    }
    return -1;
}

void SetSocket(TCPClientRecord *record, int fd)
{
    pthread_mutex_lock(&record->mutex);
    int old = record->cloud_socket;
    if (old >= 0) {
        ::shutdown(old, SHUT_RDWR);
        ::close(old);
    }
    record->cloud_socket = fd;
    ++g_cloud.generation;
    pthread_mutex_unlock(&record->mutex);
    if (fd >= 0) {
        timeval timeout{CloudTimes.receive_timeout_ms / 1000, (CloudTimes.receive_timeout_ms % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
}

// After a failed send: a new connection in place of the old one; the
// receiver and the dispatcher go on with it.  False on a stop request.
bool Reconnect(TCPClientRecord *record)
{
    flag_tcp = 0;
    SetSocket(record, -1);
    int fd = ConnectRetrying(record, CloudTimes.reconnect_retry_ms);
    if (fd < 0)
        return false;
    SetSocket(record, fd);
    if (CloudWait(CloudTimes.reconnected_wait_ms))
        return false;
    flag_tcp = 1;
    stepByStep = CLOUD_STEP_LOGIN;
    Smart_base_Cmd();
    Err_Code = 0;
    ErrCodeTimer_Start();
    return true;
}

bool ResolveServer(TCPClientRecord *record)
{
    std::string host = Platform_CloudHost(CLOUD_HOST_NAME);
    for (;;) {
        const char *address = domain_to_ip(host.c_str());
        in_addr parsed{};
        if (address && ::inet_pton(AF_INET, address, &parsed) == 1) {
            uint32_t value = ntohl(parsed.s_addr);
            for (int i = 0; i < 4; ++i)
                record->server_ip[i] = static_cast<int32_t>((value >> (24 - 8 * i)) & 0xff);
            record->server_port = Platform_Port(CLOUD_PORT);
            std::printf("*** IP:%s;Port:%d ***\n", address, record->server_port);
            return true;
        }
        if (CloudWait(CloudTimes.resolve_retry_ms))
            return false;
    }
}

void JoinHelper(pthread_t *thread)
{
    if (*thread) {
        pthread_join(*thread, nullptr);
        *thread = 0;
    }
}

// Copies into the ring as room allows; false on a stop request.
bool RingPut(TCPClientRecord *record, const uint8_t *bytes, int count)
{
    pthread_mutex_lock(&record->mutex);
    while (count > 0 && !Stopping()) {
        uint32_t used = (record->write_index + TCP_CLIENT_RING_SIZE - record->read_index) % TCP_CLIENT_RING_SIZE;
        int room = TCP_CLIENT_RING_SIZE - 1 - static_cast<int>(used);
        if (room <= 0) {
            pthread_cond_wait(&g_cloud.ring_changed, &record->mutex);
            continue;
        }
        int part = count < room ? count : room;
        Net_ReceiveData_WriteBuf(record, bytes, part);
        bytes += part;
        count -= part;
        pthread_cond_broadcast(&g_cloud.ring_changed);
    }
    pthread_mutex_unlock(&record->mutex);
    return !Stopping();
}

}  // namespace

int Net_ReceiveData_WriteBuf(TCPClientRecord *record, const uint8_t *bytes, int count)
{
    if (!record || !bytes || count < 0 || count > TCP_CLIENT_RING_SIZE)
        return -1;
    uint32_t at = record->write_index;
    if (at + count < TCP_CLIENT_RING_SIZE) {
        std::memcpy(record->ring + at, bytes, static_cast<size_t>(count));
        record->write_index = at + count;
    } else if (at + count == TCP_CLIENT_RING_SIZE) {
        std::memcpy(record->ring + at, bytes, static_cast<size_t>(count));
        record->write_index = 0;
    } else {
        uint32_t first = TCP_CLIENT_RING_SIZE - at;
        std::memcpy(record->ring + at, bytes, first);
        std::memcpy(record->ring, bytes + first, count - first);
        record->write_index = count - first;
    }
    return count;
}

int tcpClient_read(int socket, uint8_t *buffer, int size)
{
    ssize_t n = ::recv(socket, buffer, static_cast<size_t>(size), 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

void *pthread_rec(void *arg)
{
    auto *record = static_cast<TCPClientRecord *>(arg);
    int mine = -1;
    unsigned generation = ~0u;
    uint8_t buffer[TCP_CLIENT_RING_SIZE];
    while (!Stopping()) {
        // Its own duplicate of the socket, so a reconnect can close the old
        // one while this thread still waits on it.
        pthread_mutex_lock(&record->mutex);
        if (generation != g_cloud.generation) {
            if (mine >= 0)
                ::close(mine);
            mine = record->cloud_socket >= 0 ? ::fcntl(record->cloud_socket, F_DUPFD_CLOEXEC, 0) : -1;
            generation = g_cloud.generation;
        }
        pthread_mutex_unlock(&record->mutex);
        if (mine < 0) {
            CloudWait(CloudTimes.peer_closed_wait_ms);
            continue;
        }
        pollfd pfds[2] = {{mine, POLLIN, 0}, {g_cloud.stop_fd, POLLIN, 0}};
        if (::poll(pfds, 2, CloudTimes.receive_timeout_ms) <= 0 || Stopping())
            continue;
        int n = tcpClient_read(mine, buffer, sizeof buffer);
        if (n > 0)
            RingPut(record, buffer, n);
        else if (n == 0)
            CloudWait(CloudTimes.peer_closed_wait_ms);
    }
    if (mine >= 0)
        ::close(mine);
    return nullptr;
}

void Net_MessageHandle(TCPClientRecord *record)
{
    uint8_t history[3] = {};
    std::memset(&zaz_rec_msg, 0, sizeof zaz_rec_msg);
    pthread_mutex_lock(&record->mutex);
    while (!Stopping()) {
        if (record->read_index == record->write_index) {
            pthread_cond_wait(&g_cloud.ring_changed, &record->mutex);
            continue;
        }
        uint8_t byte = record->ring[record->read_index];
        record->read_index = (record->read_index + 1) % TCP_CLIENT_RING_SIZE;
        pthread_cond_broadcast(&g_cloud.ring_changed);
        pthread_mutex_unlock(&record->mutex);
        DecodeZAZFormatMsg(byte, &zaz_rec_msg, history);
        if (zaz_rec_msg.mark == 2) {
            ZAZ_Command_Parsing(&zaz_rec_msg);
            zaz_rec_msg.state = ZAZ_IDLE;
            zaz_rec_msg.count = 0;
            zaz_rec_msg.mark = 0;
        }
        pthread_mutex_lock(&record->mutex);
    }
    pthread_mutex_unlock(&record->mutex);
}

void *pthread_rec_handle(void *arg)
{
    Net_MessageHandle(static_cast<TCPClientRecord *>(arg));
    return nullptr;
}

int Smart_base_Cmd()
{
    GNSS_UnlogAll();
    static const char kAutoBaseOff[] = "set autotobase off\r\n";
    static const char kFixNone[] = "fix none\r\n";
    GNSS_WriteCMDToOEM(&GNSSUartInfo, kAutoBaseOff, sizeof kAutoBaseOff - 1);
    GNSS_WriteCMDToOEM(&GNSSUartInfo, kFixNone, sizeof kFixNone - 1);
    return OEM_DEFAULT_CMD();
}

void *TCPClient_Thread(void *arg)
{
    auto *record = static_cast<TCPClientRecord *>(arg);
    InitControl();
    stepByStep = CLOUD_STEP_IDLE;
    if (CloudWait(CloudTimes.start_wait_ms))
        return nullptr;
    Smart_base_Cmd();
    pTCPClientInfo = record;
    record->connected = 0;
    if (!ResolveServer(record))
        return nullptr;
    int fd = ConnectRetrying(record, CloudTimes.connect_retry_ms);
    if (fd < 0)
        return nullptr;
    pthread_mutex_lock(&record->mutex);
    record->read_index = record->write_index = 0;
    pthread_mutex_unlock(&record->mutex);
    SetSocket(record, fd);
    flag_tcp = 1;
    stepByStep = CLOUD_STEP_LOGIN;
    Cloud_ResetPasses();
    if (Thread_Start(&TCPClient_id, pthread_rec, record, kThreadStack, "cloud-recv", THREAD_JOINABLE) != 0 ||
        Thread_Start(&TCPClient_id2, pthread_rec_handle, record, kThreadStack, "cloud-dispatch", THREAD_JOINABLE) != 0)
        std::printf("create thread error\n");
    record->connected = 1;

    int last = 1;
    while (!Stopping()) {
        int wait_ms = 0;
        last = Cloud_StepPass(last, &wait_ms);
        if (CloudWait(wait_ms))
            break;
        if (last > 0) {
            CloudWait(CloudTimes.pass_wait_ms);
            continue;
        }
        if (!Reconnect(record))
            break;
        last = 1;
    }
    return nullptr;
}

void DestroyTCPClientThread(int slot)
{
    if (slot != 1 && slot != 2) {
        LOG_ERROR("no cloud client slot %d", slot);
        return;
    }
    InitControl();
    TCPClientRecord *record = &CloudClientInfo[slot - 1];
    pthread_t &thread = TCPThread[slot - 1];
    if (thread || TCPClient_id || TCPClient_id2) {
        RequestStop(record);
        // The connection thread first: once it has ended it starts no more
        // helpers, so the handles below are the last ones.
        JoinHelper(&thread);
        JoinHelper(&TCPClient_id);
        JoinHelper(&TCPClient_id2);
        SetSocket(record, -1);
        record->connected = 0;
        flag_tcp = 0;
        ClearStop();
    }
    uint8_t zero = 0;
    SetMonitorParaToShareMemory(slot == 1 ? 4 : 5, &zero);
}

void ErrCodeTimer_Start()
{
    uint32_t now = ec20_timer.load();
    ErrCode_Timer = now != 0 ? now : 1;
}

void ErrCodeTimer_Stop()
{
    ErrCode_Timer = 0;
}
