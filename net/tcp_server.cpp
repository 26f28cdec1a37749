/*
 * Serves a link's data stream to TCP clients that ask for it in NTRIP style, with one record per
 * link holding a listen socket, a fixed set of client slots, an epoll descriptor and an eventfd
 * wake. The feed calls TCPServer_LinkAppend under the link mutex to append whole frames to a flat
 * buffer, and wakes the link's thread when that buffer was empty. Each pass (LinkPass) retries the
 * listen socket, closes idle clients and dispatches epoll events to the accept, receive and send
 * handlers. It then moves the buffered frames into a fanout ring and flushes every receiving
 * client, or counts lost frames for a blocked one. A client receives data at once in WorkMode 2,
 * or after a mount request that names the serial number. The links run either one thread each
 * (TCPServer_StartThread and DestroyTCPServerThread) or both on TCPServer_Thread_main, and
 * InitOnce must have run before any mutex or wake descriptor is used.
 */
#include "net/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/threads.h"
#include "core/config_record.h"
#include "core/counters.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "platform/platform.h"

static int debug = 1;

// One record per link: the start and stop calls index it by link number minus one, while
// TCPServer_LinkHasClient and TCPServer_LinkAppend take the 0-based index.
TCPServerLink TCPServerInfo[TCP_SERVER_LINKS];

namespace {

// Passed to LOG_ERROR_REPEAT for the line logged when a connection is refused because every slot
// is taken.
LogRepeat g_refused_connections;

// Wait of a timed pass, so that idle checks and listen retries run about once a second; an untimed
// pass waits without limit.
constexpr int kEpollWaitMs = 1000;
// After a failed bind or listen, the next attempt comes this many seconds later on the Now()
// clock.
constexpr int kListenRetrySeconds = 5;
// Kernel send buffer per client: a client that stops reading is soon seen as
// blocked, and what it is owed stays in whole frames on this side.
constexpr int kClientSendBuffer = 32 * 1024;
constexpr size_t kThreadStack = 256 * 1024;

// Optional replacement for the seconds clock, set through TCPServer_SetClock; it is atomic so
// every thread can read it without a link mutex.
std::atomic<TCPServerClock> g_clock{nullptr};
std::once_flag g_init_once;

// Seconds used for every timestamp here (last_active, accepted_at, listen_retry, drop episodes);
// the steady clock keeps wall-clock changes from causing idle closes.
int64_t Now()
{
    TCPServerClock clock = g_clock.load();
    if (clock)
        return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Holds the link mutex for the rest of the scope, so early returns such as those in
// TCPServer_LinkAppend still release it.
class LinkLock {
public:
    explicit LinkLock(TCPServerLink *link) : mutex_(&link->mutex) { pthread_mutex_lock(mutex_); }
    ~LinkLock() { pthread_mutex_unlock(mutex_); }
    LinkLock(const LinkLock &) = delete;
    LinkLock &operator=(const LinkLock &) = delete;

private:
    pthread_mutex_t *mutex_;
};

// Adds 1 to the link's eventfd counter, which makes it readable; this ends an epoll wait on the
// link's thread, or the poll in TCPServer_Thread_main, because the wake record is registered in
// the link's epoll set. It does nothing when the eventfd could not be created.
void Wake(TCPServerLink *link)
{
    int fd = link->wake_fd.load();
    if (fd < 0)
        return;
    uint64_t one = 1;
    ssize_t rc = ::write(fd, &one, sizeof one);
    (void)rc;  // a counter already at its limit has woken the thread anyway
}

// Runs once per process. The -1 descriptors let close paths tell unused sockets apart from
// descriptor 0, and the eventfd is non-blocking so the drain loop in WakeHandler stops on EAGAIN.
void InitOnce()
{
    for (int i = 0; i < TCP_SERVER_LINKS; ++i) {
        TCPServerLink &link = TCPServerInfo[i];
        pthread_mutex_init(&link.mutex, nullptr);
        link.link = i;
        link.epfd = -1;
        link.listen.fd = -1;
        for (auto &client : link.clients)
            client.fd = -1;
        link.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (link.wake_fd < 0)
            LOG_ERROR("eventfd for TCP server %d failed: %s", i + 1, std::strerror(errno));
    }
}

// Empties the feed buffer and the full-buffer report state under the mutex, because the feed may
// be appending at the same moment.
void ClearBuffer(TCPServerLink *link)
{
    LinkLock hold(link);
    std::memset(link->buffer.data, 0, sizeof link->buffer.data);
    link->buffer.fill = 0;
    link->buffer.frame_count = 0;
    link->full_dropped = 0;
    link->full_reported = false;
}

// WorkMode of the link's configuration (0 when the configuration is not there).
int LinkWorkMode(const TCPServerLink *link)
{
    // Without a configuration record the answer is 0, so no client is sent data at accept.
    if (!Config_Record(&TolvanConfig))
        return 0;
    TCPLinkBlock block;
    // ITEM_TCP takes a 1-based link number, hence the + 1.
    GetReceiverConfigParaFromShareMemory(ITEM_TCP(link->link + 1), &block);
    return block.WorkMode;
}

// The serial number as text (at most 15 characters).
void SerialNumber(char out[16])
{
    // Zeroed first so that whatever the shared-memory read leaves unfilled is already terminated.
    std::memset(out, 0, 16);
    if (Config_Record(&TolvanConfig))
        GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, out);
    // Forces the last byte to a terminator, so the text stays at most 15 characters even when all
    // 16 bytes were filled.
    out[15] = '\0';
}

// Counter entries lie in consecutive order from COUNTER_OUTPUT_TCP_SERVER1, one per 0-based link
// index.
OutputCounters &LinkCounters(const TCPServerLink *link)
{
    return g_counters.output[COUNTER_OUTPUT_TCP_SERVER1 + link->link];
}

const char *LinkName(const TCPServerLink *link)
{
    return Counters_OutputName(COUNTER_OUTPUT_TCP_SERVER1 + link->link);
}

// One line for a whole episode of a client falling behind, however many
// frames it lost.
void EndDropEpisode(TCPServerEvent *record, int64_t now)
{
    // No episode is open; CountDropped starts a new one when the count is 0.
    if (record->episode_dropped == 0)
        return;
    LOG_ERROR("%s client %s too far behind for %lld s: %llu whole frames dropped", LinkName(record->link), record->peer,
              static_cast<long long>(now - record->episode_start),
              static_cast<unsigned long long>(record->episode_dropped));
    record->episode_dropped = 0;
}

// Opens or extends a drop episode: drops of 3 and then 2 frames give episode_dropped 5, with
// episode_start at the first drop and last_drop at the second. IdleCheck ends the episode after
// TCP_SERVER_DROP_QUIET_SECONDS without drops.
void CountDropped(TCPServerEvent *record, uint64_t dropped)
{
    if (dropped == 0)
        return;
    record->link->dropped_frames += dropped;
    Counter_Add(LinkCounters(record->link).frames_dropped, dropped);
    int64_t now = Now();
    if (record->episode_dropped == 0)
        record->episode_start = now;
    record->episode_dropped += dropped;
    record->last_drop = now;
}

// The fanout client's totals are cumulative, so only the change since the last call is added:
// frames_sent 40 with counted_frames 35 adds 5.
void CountSent(TCPServerEvent *record)
{
    OutputCounters &counters = LinkCounters(record->link);
    Counter_Add(counters.frames_sent, record->out.frames_sent - record->counted_frames);
    Counter_Add(counters.bytes_sent, record->out.bytes_sent - record->counted_bytes);
    record->counted_frames = record->out.frames_sent;
    record->counted_bytes = record->out.bytes_sent;
}

// Ends any drop episode and removes the descriptor from epoll before closing it. It lowers
// receiving only for a client that was counted there, and clears the flags so accept can reuse the
// slot (registered 0 marks it free).
void CloseClient(TCPServerEvent *record, int epfd, bool graceful = false)
{
    TCPServerLink *link = record->link;
    EndDropEpisode(record, Now());
    TCPServerEventDel(epfd, record);
    if (record->send_allowed)
        --link->receiving;
    if (record->fd >= 0) {
        if (graceful) {
            // The reply just queued goes out before the end of the stream,
            // instead of the reset the listening socket's linger asks for.
            linger keep = {0, 0};
            ::setsockopt(record->fd, SOL_SOCKET, SO_LINGER, &keep, sizeof keep);
        }
        ::close(record->fd);
    }
    record->fd = -1;
    record->registered = 0;
    record->blocked = 0;
    record->send_allowed = 0;
    record->close_after_reply = 0;
    record->recv_len = 0;
    // connected is read by the feed, so it changes under the mutex, and it never goes below 0.
    LinkLock hold(link);
    if (link->connected > 0)
        --link->connected;
    LinkCounters(link).clients.store(link->connected, std::memory_order_relaxed);
}

// Sends a client what it is due and follows its writability.
int FlushClient(TCPServerEvent *record, int epfd)
{
    // A client not yet allowed data is kept at the ring's newest frame, so it starts with current
    // data rather than a backlog once allowed; queued text replies are still sent.
    TCPServerLink *link = record->link;
    if (!record->send_allowed)
        record->out.next_frame = link->ring.frames;
    // Position before the flush, so progress can be told apart from skipped frames.
    uint64_t before_frame = record->out.next_frame;
    uint32_t before_tail = record->out.tail_length - record->out.tail_sent;
    uint64_t dropped = 0;
    FanoutResult result = FanoutClient_Flush(&record->out, &link->ring, record->fd, &dropped);
    CountDropped(record, dropped);
    CountSent(record);
    if (result == FANOUT_ERROR) {
        LOG_ERROR("send[fd=%d] error[%d]", record->fd, errno);
        CloseClient(record, epfd);
        return -1;
    }
    // The reply that was owed (source table or 404) has gone out, so the connection ends
    // gracefully. The -1 tells callers that the record is closed.
    if (result == FANOUT_DONE && record->close_after_reply) {
        CloseClient(record, epfd, true);
        return -1;
    }
    // Frames skipped as lost also advance next_frame, so they are subtracted. With next_frame 10,
    // 3 dropped and 2 sent, 15 != 13 means progress; with only the 3 dropped, 13 == 13 means none.
    bool progress = record->out.next_frame != before_frame + dropped ||
                    record->out.tail_length - record->out.tail_sent != before_tail;
    if (progress)
        record->last_active = Now();
    // EPOLLOUT is watched only while the socket is blocked, since a writable socket would
    // otherwise report an event on every pass.
    if (result == FANOUT_BLOCKED && !record->blocked) {
        record->blocked = 1;
        TCPServerEventAdd(epfd, EPOLLIN | EPOLLOUT, record);
    } else if (result == FANOUT_DONE && record->blocked) {
        record->blocked = 0;
        TCPServerEventAdd(epfd, EPOLLIN, record);
    }
    return 0;
}

// Drains the eventfd until the non-blocking read fails; epoll reports level-triggered, so an
// undrained counter would report again on every pass.
int WakeHandler(int fd, uint32_t, TCPServerEvent *, int)
{
    uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
    return 0;
}

// Frames the feed appended since the last pass go to the ring.
bool TakeBuffer(TCPServerLink *link)
{
    // Frames are stored back to back with cumulative end offsets: ends 100 and 250 give frames
    // [0,100) and [100,250). The lock is held while they enter the ring, so the feed waits during
    // the copy.
    LinkLock hold(link);
    TCPLinkBuffer &buffer = link->buffer;
    // Nothing new, and the false return makes the pass skip the client flush.
    if (buffer.frame_count == 0)
        return false;
    uint32_t start = 0;
    for (uint32_t i = 0; i < buffer.frame_count; ++i) {
        uint32_t end = buffer.frame_end[i];
        FanoutRing_Append(&link->ring, buffer.data + start, end - start);
        start = end;
    }
    buffer.fill = 0;
    buffer.frame_count = 0;
    return true;
}

// Every client must show activity: one that receives the data must take it
// (a client the last send left unblocked counts as writable, hence active);
// one that does not receive must have made its mount request within the
// limit of its connection, or it only holds a slot.
void IdleCheck(TCPServerLink *link, int64_t now)
{
    for (auto &client : link->clients) {
        if (!client.registered)
            continue;
        // No drops for the quiet period: the episode is logged and closed.
        if (client.episode_dropped > 0 && now - client.last_drop >= TCP_SERVER_DROP_QUIET_SECONDS)
            EndDropEpisode(&client, now);
        int64_t since;
        if (client.send_allowed) {
            // The last send did not block, so this client is taking its data and counts as active
            // now.
            if (!client.blocked)
                client.last_active = now;
            since = client.last_active;
        } else {
            // A client without data is timed from accept, so requests that never mount do not
            // extend its life.
            since = client.accepted_at;
        }
        if (now - since > TCP_SERVER_IDLE_SECONDS) {
            LOG_INFO("%s client %s %s for %lld s, closed.", LinkName(link), client.peer,
                     client.send_allowed ? "stalled" : "without a mount request", static_cast<long long>(now - since));
            CloseClient(&client, link->epfd);
        }
    }
}

// Unregisters the wake record but keeps wake_fd open; the descriptor dates from InitOnce and is
// reused by the next LinkOpen.
void CloseAll(TCPServerLink *link)
{
    for (auto &client : link->clients)
        if (client.registered)
            CloseClient(&client, link->epfd);
    if (link->listen.fd >= 0) {
        TCPServerEventDel(link->epfd, &link->listen);
        ::close(link->listen.fd);
        link->listen.fd = -1;
    }
    TCPServerEventDel(link->epfd, &link->wake);
    if (link->epfd >= 0)
        ::close(link->epfd);
    link->epfd = -1;
    link->bound_port = 0;
    LinkCounters(link).listen_port = 0;
}

}  // namespace

// A null clock brings back the steady clock.
void TCPServer_SetClock(TCPServerClock clock)
{
    g_clock = clock;
}

void NetworkTrans_InitTCPServerTransInfo()
{
    // Together with TCPServer_StartThread this guarantees one initialisation of the mutexes and
    // eventfds, whichever runs first.
    std::call_once(g_init_once, InitOnce);
    for (auto &link : TCPServerInfo)
        ClearBuffer(&link);
}

// Resets registered to 0, so it is called only for a record that is not in the epoll set; accept
// copies last_active as the accept time.
void TCPServerEventSet(TCPServerEvent *record, int fd, TCPServerHandler recv_handler, TCPServerHandler send_handler,
                       void *arg)
{
    record->fd = fd;
    record->recv_handler = recv_handler;
    record->send_handler = send_handler;
    record->events = 0;
    record->arg = arg;
    record->registered = 0;
    record->last_active = Now();
}

// The first call adds the descriptor and later ones modify it; the given events replace the whole
// interest set. record->events is what LinkPass checks before calling a handler.
int TCPServerEventAdd(int epfd, uint32_t events, TCPServerEvent *record)
{
    epoll_event event{};
    event.events = events;
    event.data.ptr = record;
    record->events = events;
    int op = record->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epfd, op, record->fd, &event) < 0) {
        LOG_ERROR("Event Add failed[fd=%d]", record->fd);
        return -1;
    }
    record->registered = 1;
    return 0;
}

int TCPServerEventDel(int epfd, TCPServerEvent *record)
{
    // A record that is not registered needs no removal, so closing twice does nothing.
    if (!record->registered)
        return 0;
    epoll_event event{};
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, record->fd, &event);
    record->registered = 0;
    return 0;
}

// Port 0 makes the kernel choose one, which getsockname then reports in bound_port and in the
// listen_port counter. Accepted client sockets take on the zero linger set here.
int TCPServerInitListenSocket(int epfd, int port, TCPServerEvent *record)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        LOG_ERROR("listen socket: %s", std::strerror(errno));
        return -1;
    }
    // A close resets the connection instead of lingering.
    linger off = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    LOG_INFO("port:%d  bind:%d", port, rc);
    // Backlog of 5 pending connections.
    if (rc < 0 || ::listen(fd, 5) < 0) {
        LOG_ERROR("port %d: %s", port, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    TCPServerEventSet(record, fd, TCPServerAcceptConn, nullptr, record);
    if (TCPServerEventAdd(epfd, EPOLLIN, record) < 0) {
        ::close(fd);
        record->fd = -1;
        return -1;
    }
    socklen_t length = sizeof address;
    // record->link is set by LinkOpen; without it the bound port is not recorded.
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 && record->link) {
        record->link->bound_port = ntohs(address.sin_port);
        LinkCounters(record->link).listen_port = ntohs(address.sin_port);
    }
    return 0;
}

// Takes one connection per readiness event; because epoll reports level-triggered, further pending
// connections come up on the next pass.
int TCPServerAcceptConn(int fd, uint32_t, TCPServerEvent *record, int epfd)
{
    TCPServerLink *link = record->link;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int client_fd = ::accept4(fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client_fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            LOG_ERROR("%s: bad accept", __func__);
        return -1;
    }
    // First free slot; when every slot is taken the connection is accepted and closed at once.
    TCPServerEvent *slot = nullptr;
    for (auto &client : link->clients) {
        if (!client.registered) {
            slot = &client;
            break;
        }
    }
    if (!slot) {
        LOG_ERROR_REPEAT(g_refused_connections, "%s:max connection limit[%d].", __func__, TCP_SERVER_CLIENTS);
        ::close(client_fd);
        return -1;
    }
    int size = kClientSendBuffer;
    ::setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    TCPServerEventSet(slot, client_fd, TCPServerRecvData, TCPServerSendData, slot);
    // The same timestamp TCPServerEventSet just wrote, which IdleCheck uses to time a client
    // without a mount request.
    slot->accepted_at = slot->last_active;
    slot->recv_len = 0;
    slot->blocked = 0;
    slot->close_after_reply = 0;
    slot->episode_dropped = 0;
    slot->counted_frames = 0;
    slot->counted_bytes = 0;
    FanoutClient_Join(&slot->out, &link->ring);
    // In WorkMode 2 data flows without any request; otherwise it waits for a mount request.
    slot->send_allowed = LinkWorkMode(link) == 2 ? 1 : 0;
    if (TCPServerEventAdd(epfd, EPOLLIN, slot) < 0) {
        ::close(client_fd);
        slot->fd = -1;
        slot->send_allowed = 0;
        return -1;
    }
    {
        // connected is read by the feed under the mutex; receiving is used only on this thread.
        LinkLock hold(link);
        ++link->connected;
        LinkCounters(link).clients.store(link->connected, std::memory_order_relaxed);
    }
    if (slot->send_allowed)
        ++link->receiving;
    // The peer text stays "?" if the address cannot be converted.
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::snprintf(slot->peer, sizeof slot->peer, "%s:%d", ip, ntohs(peer.sin_port));
    LOG_INFO("new conn[%s][time:%lld]", slot->peer, static_cast<long long>(slot->last_active));
    return 0;
}

// recv_buf gathers a partial request and always keeps one byte for the terminator; a buffer
// already full starts over.
int TCPServerRecvData(int fd, uint32_t, TCPServerEvent *record, int epfd)
{
    if (record->recv_len >= TCP_SERVER_RECV_SIZE - 1)
        record->recv_len = 0;
    ssize_t n = ::recv(fd, record->recv_buf + record->recv_len, TCP_SERVER_RECV_SIZE - 1 - record->recv_len,
                       MSG_DONTWAIT);
    // A read of 0 bytes means the peer closed its side.
    if (n == 0) {
        LOG_INFO("[fd=%d] closed gracefully.", fd);
        CloseClient(record, epfd);
        return -1;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        LOG_ERROR("recv[fd=%d] error[%d]:%s", fd, errno, std::strerror(errno));
        CloseClient(record, epfd);
        return -1;
    }
    record->recv_len += static_cast<int>(n);
    // The terminator lets NtripDecode and memchr treat the request as a string.
    record->recv_buf[record->recv_len] = '\0';
    record->last_active = Now();
    // A request is answered once its first line is complete (or the buffer is full).
    if (std::memchr(record->recv_buf, '\n', record->recv_len) || record->recv_len >= TCP_SERVER_RECV_SIZE - 1) {
        NtripDecode(record->recv_buf, record->recv_len, record);
        record->recv_len = 0;
        // A blocked client gets its reply later, when EPOLLOUT calls the send handler.
        if (!record->blocked)
            return FlushClient(record, epfd);
    }
    return 0;
}

int TCPServerSendData(int, uint32_t, TCPServerEvent *record, int epfd)
{
    return FlushClient(record, epfd);
}

// Only the start of the request counts. "GET / " asks for the source table, "GET /" followed by
// the serial and then a space, CR, LF or the end is a mount, any other "GET /" is another mount
// point, and anything else is OTHER.
int TCPServer_ParseRequest(const char *request, int length, const char *serial)
{
    if (!request || length <= 0 || !serial)
        return TCP_REQUEST_OTHER;
    size_t n = static_cast<size_t>(length);
    auto begins = [&](const char *prefix) {
        size_t k = std::strlen(prefix);
        return n >= k && std::memcmp(request, prefix, k) == 0;
    };
    if (begins("GET / "))
        return TCP_REQUEST_SOURCE_TABLE;
    if (!begins("GET /"))
        return TCP_REQUEST_OTHER;
    // The mount point must be the serial number itself, not a longer name
    // that starts with it.
    size_t serial_length = std::strlen(serial);
    // 5 is the length of "GET /". For serial AB12, "GET /AB12 HTTP/1.0" mounts, while "GET /AB123"
    // finds '3' next and is another mount point.
    if (serial_length > 0 && n >= 5 + serial_length && std::memcmp(request + 5, serial, serial_length) == 0) {
        size_t after = 5 + serial_length;
        char next = after < n ? request[after] : '\0';
        if (next == ' ' || next == '\r' || next == '\n' || next == '\0')
            return TCP_REQUEST_MOUNT;
    }
    return TCP_REQUEST_OTHER_MOUNT;
}

int TCPServer_SourceTable(const char *serial, char *out, size_t size)
{
    char body[256];
    // The body is built first so its length can go into Content-Length.
    int body_length = std::snprintf(body, sizeof body,
                                    "STR;%s;%s;%s;1(1),3(10),18(1),19(1);2;GNSS;QVK;CHN;0.00;0.00;1;1;QVK;none;B;N;9600;"
                                    "\r\nENDSOURCETABLE\r\n\r\n",
                                    serial, serial, serial);
    // A body that would not fit is refused rather than sent cut short.
    if (body_length < 0 || static_cast<size_t>(body_length) >= sizeof body)
        return -1;
    int n = std::snprintf(out, size, "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s",
                          body_length, body);
    // Returns the reply length without the terminator, or -1 if the reply would be cut short in
    // out.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

// Returns 1 for the source table, 2 for a mount, 3 for a refused mount point and 0 for anything
// ignored.
int NtripDecode(const char *request, int length, TCPServerEvent *record)
{
    if (!request || length <= 0 || !record)
        return 0;
    char serial[16];
    // Read for each request, so a changed serial number applies to the next request.
    SerialNumber(serial);
    switch (TCPServer_ParseRequest(request, length, serial)) {
    case TCP_REQUEST_SOURCE_TABLE: {
        char reply[512];
        int n = TCPServer_SourceTable(serial, reply, sizeof reply);
        if (n > 0)
            FanoutClient_QueueText(&record->out, reply, static_cast<uint32_t>(n));
        // A client that is not taking the data is done once it has the table.
        if (!record->send_allowed)
            record->close_after_reply = 1;
        return 1;
    }
    case TCP_REQUEST_MOUNT: {
        // Only the first mount starts at the ring's newest frame and is counted in receiving, so a
        // repeated mount changes neither.
        if (!record->send_allowed && record->link) {
            record->out.next_frame = record->link->ring.frames;
            ++record->link->receiving;
        }
        record->send_allowed = 1;
        static const char kOk[] = "ICY 200 OK\r\n";
        FanoutClient_QueueText(&record->out, kOk, sizeof kOk - 1);
        return 2;
    }
    case TCP_REQUEST_OTHER_MOUNT: {
        // In WorkMode 2 the client has the data already, whatever it asks for.
        if (record->send_allowed)
            return 0;
        static const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        FanoutClient_QueueText(&record->out, kNotFound, sizeof kNotFound - 1);
        record->close_after_reply = 1;
        LOG_INFO("client %s asked for another mount point: refused", record->peer);
        return 3;
    }
    default:
        // A request that is not a GET gets no reply; the client stays until the idle check closes
        // it.
        return 0;
    }
}

namespace {

// What a link's thread does before its first pass.
void LinkOpen(TCPServerLink *link)
{
    // If epoll_create1 fails, epfd stays -1, the first pass's epoll_wait fails and the link stops.
    ClearBuffer(link);
    FanoutRing_Reset(&link->ring);
    link->dropped_frames = 0;
    link->receiving = 0;
    link->running = 1;
    link->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (link->epfd < 0)
        LOG_ERROR("TCP server %d: epoll_create failed: %s", link->link + 1, std::strerror(errno));
    link->listen.link = link;
    link->listen.fd = -1;
    link->wake.link = link;
    for (auto &client : link->clients) {
        client.link = link;
        client.registered = 0;
        client.fd = -1;
    }
    // A retry time of 0 makes the first pass try to open the listen socket at once.
    link->listen_retry = 0;
    TCPServerEventSet(&link->wake, link->wake_fd, WakeHandler, nullptr, &link->wake);
    if (link->epfd >= 0)
        TCPServerEventAdd(link->epfd, EPOLLIN, &link->wake);
}

// The idle and drop checks need a pass a second only while clients are
// connected, the listen retry while the port is not open; else the server
// sleeps until a connection, data or its wake.
bool LinkTimed(const TCPServerLink *link)
{
    // Example: with the port open and one client registered the pass is timed; with the port open
    // and no clients it waits until epoll reports something.
    bool timed = link->listen.fd < 0;
    for (const auto &client : link->clients)
        timed = timed || client.registered;
    return timed;
}

// One pass: the listen retry and idle checks, then what epoll reports within
// `wait_ms` (0: only what is ready), then the frames queued for the clients.
// False when the link's epoll failed.
bool LinkPass(TCPServerLink *link, int wait_ms)
{
    int64_t now = Now();
    // The listen socket is opened on the first pass and after each retry delay while it stays
    // closed.
    if (link->listen.fd < 0 && link->epfd >= 0 && now >= link->listen_retry) {
        if (TCPServerInitListenSocket(link->epfd, static_cast<int>(link->port), &link->listen) < 0)
            link->listen_retry = now + kListenRetrySeconds;
    }
    // Runs before the wait, so a client closed here is out of the epoll set and reports no stale
    // event.
    IdleCheck(link, now);
    // Room for every client plus the listen and wake records.
    epoll_event events[TCP_SERVER_CLIENTS + 2];
    int n = ::epoll_wait(link->epfd, events, TCP_SERVER_CLIENTS + 2, wait_ms);
    if (n < 0) {
        if (errno == EINTR)
            return true;
        LOG_ERROR("TCP server %d: epoll_wait failed: %s", link->link + 1, std::strerror(errno));
        return false;
    }
    for (int i = 0; i < n; ++i) {
        auto *record = static_cast<TCPServerEvent *>(events[i].data.ptr);
        uint32_t what = events[i].events;
        // A handler runs only while its record is registered and watches that event, so when the
        // receive handler has closed a client, its send handler is skipped for the same event.
        if ((what & (EPOLLIN | EPOLLERR | EPOLLHUP)) && (record->events & EPOLLIN) && record->registered &&
            record->recv_handler)
            record->recv_handler(record->fd, what, record, link->epfd);
        if ((what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && (record->events & EPOLLOUT) && record->registered &&
            record->send_handler)
            record->send_handler(record->fd, what, record, link->epfd);
    }
    // Frames the feed appended are taken after the events: blocked clients skip and count what
    // they lost, the others are flushed.
    if (TakeBuffer(link)) {
        for (auto &client : link->clients) {
            if (!client.registered || !client.send_allowed)
                continue;
            if (client.blocked)
                CountDropped(&client, FanoutClient_SkipLost(&client.out, &link->ring));
            else
                FlushClient(&client, link->epfd);
        }
    }
    return true;
}

void LinkClose(TCPServerLink *link)
{
    CloseAll(link);
    link->running = 0;
}

}  // namespace

void *TCPServer_Thread(void *arg)
{
    auto *link = static_cast<TCPServerLink *>(arg);
    LinkOpen(link);
    // The stop flag is checked before each pass; DestroyTCPServerThread wakes the thread so an
    // untimed wait ends, and a failed epoll also ends the loop.
    while (!link->stop && LinkPass(link, LinkTimed(link) ? kEpollWaitMs : -1)) {
    }
    LinkClose(link);
    return nullptr;
}

int TCPServer_StartThread(int link)
{
    // link is 1-based here.
    if (link < 1 || link > TCP_SERVER_LINKS)
        return -1;
    std::call_once(g_init_once, InitOnce);
    TCPServerLink &record = TCPServerInfo[link - 1];
    // A non-zero thread handle means a thread for this link already runs, so it is not started
    // twice.
    if (record.thread)
        return -1;
    record.stop = 0;
    record.bound_port = 0;
    const char *name = link == 1 ? "tcp-server1" : "tcp-server2";
    return Thread_Start(&record.thread, TCPServer_Thread, &record, kThreadStack, name, THREAD_JOINABLE) == 0 ? 0 : -1;
}

int DestroyTCPServerThread(int link)
{
    if (link < 1 || link > TCP_SERVER_LINKS) {
        LOG_ERROR("no TCP server %d", link);
        return -1;
    }
    TCPServerLink &record = TCPServerInfo[link - 1];
    // Stops and joins only a running thread, but the buffer is cleared either way.
    if (record.thread) {
        record.stop = 1;
        Wake(&record);
        pthread_join(record.thread, nullptr);
        record.thread = 0;
        record.stop = 0;
    }
    ClearBuffer(&record);
    return 0;
}

bool TCPServer_LinkHasClient(int link_index)
{
    // 0-based index, unlike the start and stop calls.
    if (link_index < 0 || link_index >= TCP_SERVER_LINKS)
        return false;
    TCPServerLink *link = &TCPServerInfo[link_index];
    LinkLock hold(link);
    return link->connected > 0;
}

int TCPServer_LinkAppend(int link_index, const uint8_t *frame, uint32_t length, bool report_full)
{
    if (link_index < 0 || link_index >= TCP_SERVER_LINKS || !frame || length == 0)
        return -1;
    TCPServerLink *link = &TCPServerInfo[link_index];
    bool was_empty;
    uint64_t full_dropped = 0;
    bool reported = false;
    {
        LinkLock hold(link);
        TCPLinkBuffer &buffer = link->buffer;
        // Nothing is buffered while no client is connected; the frame is refused.
        if (link->connected == 0)
            return -1;
        // The frame is refused when it would pass the byte capacity or the frame-count capacity;
        // each refusal is counted, and the log line comes only once per full period.
        if (buffer.fill + length > TCP_LINK_BUFFER_SIZE || buffer.frame_count >= TCP_LINK_BUFFER_FRAMES) {
            Counter_Add(LinkCounters(link).frames_dropped);
            // One line when the buffer fills up, one with the count when it
            // has room again.
            if (report_full && !link->full_reported) {
                link->full_reported = true;
                LOG_ERROR("ERR %s buff is full!", LinkName(link));
            }
            ++link->full_dropped;
            return -1;
        }
        // The counts are taken under the lock and logged after it is released.
        if (link->full_dropped > 0) {
            full_dropped = link->full_dropped;
            reported = link->full_reported;
            link->full_dropped = 0;
            link->full_reported = false;
        }
        was_empty = buffer.fill == 0;
        std::memcpy(buffer.data + buffer.fill, frame, length);
        buffer.fill += length;
        // The end offset of each frame is kept for TakeBuffer as a 16-bit value.
        buffer.frame_end[buffer.frame_count++] = static_cast<uint16_t>(buffer.fill);
    }
    if (reported)
        LOG_ERROR("%s buffer has room again: %llu frames dropped while it was full", LinkName(link),
                  static_cast<unsigned long long>(full_dropped));
    // Only the change from empty to non-empty wakes the thread; later appends before its pass are
    // taken in the same pass.
    if (was_empty)
        Wake(link);
    return 0;
}

// Runs both links on this thread with no stop flag; it ends only when every link's epoll has
// failed or poll fails.
void *TCPServer_Thread_main(void *)
{
    NetworkTrans_InitTCPServerTransInfo();
    TCPServerInfo[0].port = static_cast<uint32_t>(Platform_Port(TCP_SERVER_PORT_1));
    TCPServerInfo[1].port = static_cast<uint32_t>(Platform_Port(TCP_SERVER_PORT_2));
    // Both servers on this thread: it sleeps in poll on their two epoll
    // descriptors, each readable when its server has something to do.
    bool alive[TCP_SERVER_LINKS];
    for (int i = 0; i < TCP_SERVER_LINKS; ++i) {
        LinkOpen(&TCPServerInfo[i]);
        alive[i] = TCPServerInfo[i].epfd >= 0;
        if (alive[i])
            LOG_INFO("TCP server %d serving port %u", i + 1, TCPServerInfo[i].port);
        else
            LOG_ERROR("TCP server %d cannot run", i + 1);
    }
    for (;;) {
        pollfd fds[TCP_SERVER_LINKS];
        bool timed = false;
        int count = 0;
        for (int i = 0; i < TCP_SERVER_LINKS; ++i) {
            // A descriptor of -1 makes poll ignore a link that stopped.
            fds[i] = {alive[i] ? TCPServerInfo[i].epfd : -1, POLLIN, 0};
            count += alive[i];
            timed = timed || (alive[i] && LinkTimed(&TCPServerInfo[i]));
        }
        if (count == 0)
            break;
        // After EINTR the passes still run, each without waiting.
        if (::poll(fds, TCP_SERVER_LINKS, timed ? kEpollWaitMs : -1) < 0 && errno != EINTR) {
            LOG_ERROR("TCP servers: poll failed: %s", std::strerror(errno));
            break;
        }
        // Wait 0 because poll has already waited; a link whose pass fails is left out from then
        // on.
        for (int i = 0; i < TCP_SERVER_LINKS; ++i)
            if (alive[i] && !LinkPass(&TCPServerInfo[i], 0))
                alive[i] = false;
    }
    for (auto &link : TCPServerInfo)
        LinkClose(&link);
    return nullptr;
}
