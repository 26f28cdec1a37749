// The TCP servers of the two TCP links: one event-loop thread per link serves
// the link's data stream to up to ten clients.  A client gets data at once
// (link WorkMode 2) or after an NTRIP-style mount request for the receiver's
// serial number; a request for "/" gets a one-entry source table.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/frame_fanout.h"

constexpr int TCP_SERVER_LINKS = 2;
constexpr int TCP_SERVER_CLIENTS = 10;
constexpr int TCP_LINK_BUFFER_SIZE = 10240;
constexpr int TCP_LINK_BUFFER_FRAMES = 1024;
constexpr int TCP_SERVER_RECV_SIZE = 2048;
constexpr int TCP_SERVER_IDLE_SECONDS = 59;  // a client without activity for longer than this is closed
constexpr int TCP_SERVER_DROP_QUIET_SECONDS = 10;  // a drop episode ends after this long without drops
constexpr int TCP_SERVER_PORT_1 = 12345, TCP_SERVER_PORT_2 = 12346;

struct TCPServerLink;
struct TCPServerEvent;

// Handler of a readable or writable socket: fd, epoll events, its record, the epoll handle.
using TCPServerHandler = int (*)(int fd, uint32_t events, TCPServerEvent *record, int epfd);

// A link's transmit buffer: whole frames appended by the feed since the
// server thread last took them.
struct TCPLinkBuffer {
    uint8_t data[TCP_LINK_BUFFER_SIZE];
    uint32_t fill;
    uint32_t frame_count;
    uint16_t frame_end[TCP_LINK_BUFFER_FRAMES];
};

// One socket in a link's epoll set: a client slot, the listening socket or
// the wake-up descriptor.
struct TCPServerEvent {
    int fd;
    TCPServerHandler recv_handler;
    TCPServerHandler send_handler;
    uint32_t events;   // EPOLLIN / EPOLLOUT asked for
    void *arg;         // the record itself
    int registered;    // 1 while in the epoll set; 0 = slot free
    char recv_buf[TCP_SERVER_RECV_SIZE];
    int recv_len;
    int64_t last_active;  // seconds, server clock
    int64_t accepted_at;  // seconds, server clock
    int send_allowed;     // 1 = the client receives the link's data
    int blocked;          // 1 while the socket did not take all that was due
    int close_after_reply;  // 1: close once the queued reply is out
    char peer[32];          // "address:port"
    // The current episode of frames dropped because the client fell behind.
    uint64_t episode_dropped;
    int64_t episode_start;
    int64_t last_drop;
    uint64_t counted_frames;  // out.frames_sent already added to the counters
    uint64_t counted_bytes;
    TCPServerLink *link;
    FanoutClient out;
};

struct TCPServerLink {
    int link;                 // 0 or 1
    uint32_t port;            // port to listen on (0: any free port)
    std::atomic<int> bound_port;  // port actually listened on, 0 before
    int epfd;
    int64_t listen_retry;     // when to try the port again (server thread)
    TCPLinkBuffer buffer;     // guarded by mutex
    pthread_mutex_t mutex;
    std::atomic<uint8_t> running;
    int connected;            // registered client slots (guarded by mutex)
    TCPServerEvent clients[TCP_SERVER_CLIENTS];
    TCPServerEvent listen;
    TCPServerEvent wake;      // eventfd: new data in the buffer, or a stop request
    std::atomic<int> wake_fd;
    std::atomic<int> stop;
    pthread_t thread;
    std::atomic<int> receiving;              // clients allowed to receive data
    std::atomic<uint64_t> dropped_frames;    // whole frames skipped for clients that fell behind
    uint64_t full_dropped;    // frames refused since the buffer became full (guarded by mutex)
    bool full_reported;
    FanoutRing ring;          // owned by the server thread
};

extern TCPServerLink TCPServerInfo[TCP_SERVER_LINKS];

// Clears both links' buffer areas and initialises their mutexes and wake-up descriptors.
void NetworkTrans_InitTCPServerTransInfo();
// The servers' thread ("tcp-servers"): initialises both links on their ports
// and serves them both until the process ends.
void *TCPServer_Thread_main(void *);
// One link served on a thread of its own until DestroyTCPServerThread (tests,
// benchmarks).
void *TCPServer_Thread(void *link_record);
// Starts the thread of link 1 or 2 on the port in its record; 0 or -1.
int TCPServer_StartThread(int link);
// Stops link 1 or 2: closes its clients and epoll set, joins its thread and
// clears its buffer area.  -1 for another link.
int DestroyTCPServerThread(int link);

int TCPServerInitListenSocket(int epfd, int port, TCPServerEvent *record);
int TCPServerAcceptConn(int fd, uint32_t events, TCPServerEvent *record, int epfd);
int TCPServerRecvData(int fd, uint32_t events, TCPServerEvent *record, int epfd);
int TCPServerSendData(int fd, uint32_t events, TCPServerEvent *record, int epfd);
void TCPServerEventSet(TCPServerEvent *record, int fd, TCPServerHandler recv_handler, TCPServerHandler send_handler,
                       void *arg);
int TCPServerEventAdd(int epfd, uint32_t events, TCPServerEvent *record);
int TCPServerEventDel(int epfd, TCPServerEvent *record);
// Answers a client's request; 1 source table, 2 mount accepted, 3 another
// mount point (refused and closed), 0 ignored.
int NtripDecode(const char *request, int length, TCPServerEvent *record);

enum TCPServerRequest {
    TCP_REQUEST_OTHER = 0,         // not a request we answer
    TCP_REQUEST_SOURCE_TABLE = 1,  // "GET / "
    TCP_REQUEST_MOUNT = 2,         // "GET /" and the serial number
    TCP_REQUEST_OTHER_MOUNT = 3,   // "GET /" and any other name
};
// What a request (its first line at least) asks for, given the serial number.
int TCPServer_ParseRequest(const char *request, int length, const char *serial);
// The one-entry source table reply for the serial number; its length, or -1
// when it does not fit.
int TCPServer_SourceTable(const char *serial, char *out, size_t size);

// Feed side, link index 0 or 1: whether a client is connected, and appending
// one whole frame for the clients (0 appended, -1 no client or no room: the
// frame is dropped whole, with a message when report_full is set).
bool TCPServer_LinkHasClient(int link_index);
int TCPServer_LinkAppend(int link_index, const uint8_t *frame, uint32_t length, bool report_full);

// Seconds clock of the idle check; null restores the monotonic clock.
using TCPServerClock = int64_t (*)();
void TCPServer_SetClock(TCPServerClock clock);
