/*
 * Runs TCP_CLIENT_LINKS outbound TCP links. Each link's thread connects to the address set by
 * TcpClientTrans_SetServer, sends what TCPClient_LinkAppend queued in tc_web_info, and returns
 * when the connection ends. Unless stopped, it then sets flag_tcpclient_reconnect and calls
 * Config_NoteChange to get a new thread started. g_control keeps per link a stop flag, an eventfd
 * that cuts polls short, and backoff state that outlives each thread, so pauses grow across failed
 * connections. TcpClientTrans_Start creates the eventfds once before the first thread starts.
 */
#include "net/tcp_client.h"

#include "core/threads.h"
#include "core/share_memory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/counters.h"
#include "core/log.h"
#include "net/link_backoff.h"

static int debug = 1;

// Per-link transmit buffer, guarded by its own mutex. fill counts queued bytes, frames counts
// appends since the last take, and connected is 1 while SendLoop runs.
TCPClientTransInfo tc_web_info[TCP_CLIENT_LINKS] = {
    {PTHREAD_MUTEX_INITIALIZER, {}, 0, 0, 0},
    {PTHREAD_MUTEX_INITIALIZER, {}, 0, 0, 0},
};
TCPClientRecord TCPClientInfo[TCP_CLIENT_LINKS] = {
    {{}, 0, -1, {}, {}, 0, 0, PTHREAD_MUTEX_INITIALIZER, 0, -1},
    {{}, 0, -1, {}, {}, 0, 0, PTHREAD_MUTEX_INITIALIZER, 0, -1},
};

// 0 means no thread. TcpClientTrans_Start refuses to start a link with a nonzero handle, and
// TcpClientTrans_Stop ignores a zero one.
pthread_t TcpClient_Thread[TCP_CLIENT_LINKS] = {0, 0};
std::atomic<int> tcpclient_flag[TCP_CLIENT_LINKS] = {0, 0};
std::atomic<int> flag_tcpclient_reconnect[TCP_CLIENT_LINKS] = {0, 0};
TcpClientTiming TcpClientTimes;

namespace {

// After a partial or refused send, the next attempt waits this long unless poll reports POLLOUT
// first.
constexpr int kSendPeriodMs = 20;
constexpr int kIdlePollMs = 1000;
// When a pending connect is neither done nor failed by then, the attempt counts as ETIMEDOUT.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kSendBuffer = 32 * 1024;
constexpr size_t kThreadStack = 512 * 1024;

struct LinkControl {
    std::atomic<int> stop{0};
    std::atomic<int> wake_fd{-1};
    // The pauses outlive the link's thread, which the manager restarts after
    // each connection; only the link's thread or the manager between two
    // threads touches them.
    LinkBackoff backoff;
    LogRepeat connect_failures;
    bool backoff_ready = false;
    int pause_ms = 0;  // before the next thread's first attempt
};
LinkControl g_control[TCP_CLIENT_LINKS];
// What the link's thread took from the transmit buffer and has not sent yet.
uint8_t g_pending[TCP_CLIENT_LINKS][TCP_CLIENT_BUFFER_SIZE];
std::once_flag g_init_once;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class BufferLock {
public:
    explicit BufferLock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~BufferLock() { pthread_mutex_unlock(mutex_); }
    BufferLock(const BufferLock &) = delete;
    BufferLock &operator=(const BufferLock &) = delete;

private:
    pthread_mutex_t *mutex_;
};

// An eventfd write adds to its counter, so several wakes before one drain cost a single poll
// wakeup. A failed write is ignored.
void Wake(int link)
{
    int fd = g_control[link].wake_fd.load();
    if (fd < 0)
        return;
    uint64_t one = 1;
    ssize_t rc = ::write(fd, &one, sizeof one);
    (void)rc;
}

// The eventfd is non-blocking, so the loop ends at EAGAIN instead of blocking once the counter is
// empty.
void DrainWake(int fd)
{
    uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

bool Stopping(int link)
{
    return g_control[link].stop.load() != 0;
}

// Waits up to ms, returning early (true) only for a stop request.
bool WaitOrStop(int link, int ms)
{
    int64_t deadline = NowMs() + ms;
    int fd = g_control[link].wake_fd.load();
    while (!Stopping(link)) {
        int64_t left = deadline - NowMs();
        if (left <= 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(left)) > 0)
            DrainWake(fd);
    }
    return true;
}

OutputCounters &LinkCounters(int link)
{
    return g_counters.output[COUNTER_OUTPUT_TCP_CLIENT1 + link];
}

// Mirrors the state into the link's counters so the clients figure follows connects and
// disconnects.
void SetConnected(int link, uint32_t value)
{
    BufferLock hold(&tc_web_info[link].mutex);
    tc_web_info[link].connected = value;
    LinkCounters(link).clients.store(static_cast<int32_t>(value), std::memory_order_relaxed);
}

// The pause after a failed attempt or a connection's end, logged.
int NextPause(int link)
{
    // A pause of 0 is returned without a log line.
    int pause = LinkBackoff_Down(&g_control[link].backoff);
    if (pause > 0)
        LOG_INFO("client-%d: next connection attempt in %d ms", link + 1, pause);
    return pause;
}

// Connects, retrying after growing pauses; -1 on a stop request or when no
// socket can be created.
int Connect(int link, const sockaddr_in &server, const char *ip, int port)
{
    while (!Stopping(link)) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            LOG_ERROR("client-%d socket creation failed", link + 1);
            g_control[link].pause_ms = NextPause(link);
            return -1;
        }
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A bounded kernel queue: a server that stops reading is soon seen.
        int size = kSendBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        int error = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) < 0) {
            error = errno;
            if (error == EINPROGRESS) {
                int64_t deadline = NowMs() + kConnectTimeoutMs;
                int wake = g_control[link].wake_fd.load();
                // Preset so that leaving the loop at the deadline or on a stop, without the socket
                // becoming ready, counts as a failure.
                error = ETIMEDOUT;
                while (!Stopping(link) && NowMs() < deadline) {
                    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
                    int ready = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(deadline - NowMs()));
                    if (ready > 0 && wake >= 0 && (p[1].revents & POLLIN))
                        DrainWake(wake);
                    // Any event on the socket, POLLERR and POLLHUP included, is resolved through
                    // SO_ERROR, which is 0 on success.
                    if (ready > 0 && p[0].revents) {
                        socklen_t length = sizeof error;
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                        break;
                    }
                }
            }
        }
        if (error == 0) {
            LOG_INFO("server-%s::%d connected", ip, port);
            LOG_REPEAT_END(g_control[link].connect_failures);
            // A successful connect goes to the backoff before the function returns.
            LinkBackoff_Up(&g_control[link].backoff);
            return fd;
        }
        ::close(fd);
        if (Stopping(link))
            break;
        LOG_ERROR_REPEAT(g_control[link].connect_failures,
                         "::connection failed.Reason:the server-%s::%d is unavailable (error = %d)", ip, port, error);
        if (WaitOrStop(link, NextPause(link)))
            break;
    }
    return -1;
}

// Sends the link's data until the connection fails or a stop is asked for.
// What a send does not take stays at the front and goes first next time, so
// the server only ever gets whole frames.
void SendLoop(int link, int fd)
{
    TCPClientTransInfo &info = tc_web_info[link];
    uint8_t *pending = g_pending[link];
    uint32_t pending_length = 0, pending_sent = 0, pending_frames = 0;
    OutputCounters &counters = LinkCounters(link);
    {
        // Data queued before the connection came up is not sent.
        BufferLock hold(&info.mutex);
        // Data queued while unconnected is discarded here and counted in frames_dropped, so the
        // first batch holds only data appended after the connect.
        Counter_Add(counters.frames_dropped, info.frames);
        info.fill = 0;
        info.frames = 0;
        info.connected = 1;
        counters.clients.store(1, std::memory_order_relaxed);
    }
    // What the connection's end leaves unsent is lost.
    struct LostAtEnd {
        OutputCounters &counters;
        uint32_t &frames;
        ~LostAtEnd() { Counter_Add(counters.frames_dropped, frames); }
    } lost_at_end{counters, pending_frames};
    int wake = g_control[link].wake_fd.load();
    int failures = 0;
    bool try_send = true;
    int64_t next_try = 0;
    while (!Stopping(link)) {
        // A new batch is taken only once the last one is fully sent, and the whole buffer is
        // emptied into it. Example: three frames of 100 bytes form one 300-byte batch. If send
        // takes 200, the remaining 100 go after 20 ms or on POLLOUT, while new appends wait in
        // info.buffer.
        if (pending_sent == pending_length) {
            BufferLock hold(&info.mutex);
            pending_length = info.fill;
            pending_frames = info.frames;
            pending_sent = 0;
            if (pending_length > 0)
                std::memcpy(pending, info.buffer, pending_length);
            info.fill = 0;
            info.frames = 0;
        }
        bool has_pending = pending_sent < pending_length;
        if (has_pending && try_send) {
            ssize_t sent = ::send(fd, pending + pending_sent, pending_length - pending_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                pending_sent += static_cast<uint32_t>(sent);
                failures = 0;
                Counter_Add(counters.bytes_sent, static_cast<uint64_t>(sent));
                LOG_DETAIL("send len:%d", static_cast<int>(sent));
                if (pending_sent == pending_length) {
                    Counter_Add(counters.frames_sent, pending_frames);
                    pending_frames = 0;
                    // Loops straight back to take the next batch without polling, since data may
                    // already be queued.
                    continue;
                }
                try_send = false;
                next_try = NowMs() + kSendPeriodMs;
            } else if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS) {
                if (++failures > TCP_CLIENT_FAILURE_LIMIT) {
                    LOG_ERROR("client-%d: %d sends in a row failed", link + 1, failures);
                    return;
                }
                try_send = false;
                next_try = NowMs() + kSendPeriodMs;
            } else {
                LOG_ERROR("client-%d send error[%d]:%s", link + 1, errno, std::strerror(errno));
                return;
            }
        }
        has_pending = pending_sent < pending_length;
        // Only a deferred batch makes poll watch POLLOUT and use the retry time. Otherwise the
        // poll waits up to kIdlePollMs for server data or an append's wake.
        bool waiting = has_pending && !try_send;
        int timeout = kIdlePollMs;
        if (waiting) {
            int64_t left = next_try - NowMs();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p[2] = {{fd, static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0}, {wake, POLLIN, 0}};
        int ready = ::poll(p, wake >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) {
            LOG_ERROR("client-%d poll: %s", link + 1, std::strerror(errno));
            return;
        }
        // POLLHUP and POLLERR reach recv too, whose 0 or hard error ends the link. Data the server
        // sends is read and dropped so it does not keep waking the poll.
        if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            // The server sends nothing we use; its end of the stream ends the link.
            uint8_t discard[512];
            ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                LOG_ERROR("client-%d: server closed the connection", link + 1);
                return;
            }
        }
        if (ready > 0 && (p[0].revents & POLLOUT))
            try_send = true;
        if (ready > 0 && wake >= 0 && (p[1].revents & POLLIN))
            DrainWake(wake);
        // The retry time having passed re-enables sending even when poll saw no POLLOUT.
        if (waiting && NowMs() >= next_try)
            try_send = true;
    }
}

}  // namespace

void NetworkTrans_InitTCPClientTransInfo()
{
    // Runs once per process. An eventfd that fails stays -1; the link's waits then run to their
    // timeouts before a stop is seen, and Wake does nothing.
    std::call_once(g_init_once, [] {
        for (auto &control : g_control) {
            control.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (control.wake_fd < 0)
                LOG_ERROR("eventfd for a TCP link client failed: %s", std::strerror(errno));
        }
    });
}

// The running thread copied the address when it started, so a change takes effect with the link's
// next thread.
void TcpClientTrans_SetServer(int link, const int32_t ip[4], int32_t port)
{
    if (link < 0 || link >= TCP_CLIENT_LINKS)
        return;
    BufferLock hold(&TCPClientInfo[link].mutex);
    std::memcpy(TCPClientInfo[link].server_ip, ip, sizeof TCPClientInfo[link].server_ip);
    TCPClientInfo[link].server_port = port;
}

void *TcpClientTrans_Thread(void *arg)
{
    // The link index arrives packed into the pointer argument, as TcpClientTrans_Start passes it.
    int link = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    if (link < 0 || link >= TCP_CLIENT_LINKS)
        return nullptr;
    LOG_INFO("(int)arg:%d", link);
    SetConnected(link, 0);
    int32_t parts[4];
    int32_t port;
    {
        BufferLock hold(&TCPClientInfo[link].mutex);
        std::memcpy(parts, TCPClientInfo[link].server_ip, sizeof parts);
        port = TCPClientInfo[link].server_port;
    }
    char ip[48];
    std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    LOG_INFO("IP:%s;Port:%d", ip, port);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    int fd = -1;
    LinkControl &control = g_control[link];
    // The stored pause is taken and cleared, so it delays exactly one thread start. A stop during
    // it skips the connection.
    int pause = control.pause_ms;
    control.pause_ms = 0;
    bool stopped = pause > 0 && WaitOrStop(link, pause);
    if (!stopped && (::inet_pton(AF_INET, ip, &server.sin_addr) != 1 || port <= 0 || port > 65535)) {
        LOG_ERROR("client-%d: no usable server address %s port %d", link + 1, ip, port);
        control.pause_ms = NextPause(link);
    } else if (!stopped) {
        fd = Connect(link, server, ip, port);
    }
    if (fd >= 0) {
        TCPClientInfo[link].link_socket = fd;
        SendLoop(link, fd);
        // A stop ends the link without growing the pause.
        if (!Stopping(link))
            control.pause_ms = NextPause(link);
    }
    SetConnected(link, 0);
    if (fd >= 0) {
        TCPClientInfo[link].link_socket = -1;
        ::close(fd);
    }
    // On a stop the manager is not asked to restart the link.
    if (!Stopping(link)) {
        flag_tcpclient_reconnect[link] = 1;
        Config_NoteChange();  // the network manager restarts the link now
    }
    return nullptr;
}

int TcpClientTrans_Start(int link)
{
    if (link < 0 || link >= TCP_CLIENT_LINKS || TcpClient_Thread[link])
        return -1;
    NetworkTrans_InitTCPClientTransInfo();
    g_control[link].stop = 0;
    // The backoff is set up from TcpClientTimes only on the first start or after
    // TcpClientTrans_ResetBackoff, so pauses keep growing across restarts.
    if (!g_control[link].backoff_ready) {
        LinkBackoff_Init(&g_control[link].backoff, TcpClientTimes.retry_first_ms, TcpClientTimes.retry_max_ms,
                         TcpClientTimes.lasting_ms);
        g_control[link].pause_ms = 0;
        g_control[link].backoff_ready = true;
    }
    static const char *const kNames[] = {"tcp-client1", "tcp-client2", "tcp-client3", "tcp-client4"};
    // Links beyond the four named ones share one thread name.
    const char *name = link < 4 ? kNames[link] : "tcp-client";
    return Thread_Start(&TcpClient_Thread[link], TcpClientTrans_Thread,
                        reinterpret_cast<void *>(static_cast<intptr_t>(link)), kThreadStack, name, THREAD_JOINABLE) == 0
               ? 0
               : -1;
}

void TcpClientTrans_Stop(int link)
{
    if (link < 0 || link >= TCP_CLIENT_LINKS || !TcpClient_Thread[link])
        return;
    // The stop flag is set before the wake, so the woken poll sees it. It is cleared after the
    // join, ready for the next start.
    g_control[link].stop = 1;
    Wake(link);
    pthread_join(TcpClient_Thread[link], nullptr);
    TcpClient_Thread[link] = 0;
    g_control[link].stop = 0;
}

void TcpClientTrans_ResetBackoff(int link)
{
    // Refused while a thread runs, since that thread uses the backoff state. The next start
    // rebuilds it from the current TcpClientTimes.
    if (link < 0 || link >= TCP_CLIENT_LINKS || TcpClient_Thread[link])
        return;
    g_control[link].backoff_ready = false;
    g_control[link].pause_ms = 0;
}

int TCPClient_LinkAppend(int link, const uint8_t *bytes, uint32_t length)
{
    if (link < 0 || link >= TCP_CLIENT_LINKS || !bytes || length == 0)
        return -1;
    TCPClientTransInfo &info = tc_web_info[link];
    bool was_empty;
    {
        BufferLock hold(&info.mutex);
        // A frame goes in whole or not at all, and fill must stay below the buffer size. Example:
        // with fill at TCP_CLIENT_BUFFER_SIZE-10, a 10-byte frame is refused and counted as
        // dropped.
        if (info.fill + length >= TCP_CLIENT_BUFFER_SIZE) {
            Counter_Add(LinkCounters(link).frames_dropped);
            return -1;
        }
        was_empty = info.fill == 0;
        std::memcpy(info.buffer + info.fill, bytes, length);
        info.fill += length;
        ++info.frames;
    }
    // A wake is needed only when the buffer goes from empty to filled. Later appends find the
    // thread already woken, or still sending a batch, after which it takes the buffer without
    // polling.
    if (was_empty)
        Wake(link);
    return 0;
}
