// TCP link clients: a TCP link in WorkMode 1 pushes its data stream to a
// configured server.  The transfer manager starts and stops one client thread
// per link; the feed fills the link's transmit buffer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "net/link_backoff.h"

constexpr int TCP_CLIENT_LINKS = 2;
constexpr int TCP_CLIENT_BUFFER_SIZE = 10240;
constexpr int TCP_CLIENT_FRAME_SIZE = 10240;
constexpr int TCP_CLIENT_RING_SIZE = 2048;
constexpr int TCP_CLIENT_FAILURE_LIMIT = 10;  // more failed 20 ms send periods in a row end the connection

// A link's transmit buffer (client mode).
struct TCPClientTransInfo {
    pthread_mutex_t mutex;
    uint8_t buffer[TCP_CLIENT_BUFFER_SIZE];
    uint32_t fill;
    uint32_t connected;  // 1 while the link client is connected
    uint32_t frames;     // appends (frames) in the buffer
};

// Per link the server to connect to.  The cloud connection uses records of the
// same form of its own (CloudClientInfo) for its frame buffer, receive ring
// and mutex.
struct TCPClientRecord {
    int32_t server_ip[4];
    int32_t server_port;
    int cloud_socket;
    uint8_t frame[TCP_CLIENT_FRAME_SIZE];
    uint8_t ring[TCP_CLIENT_RING_SIZE];
    uint32_t write_index;
    uint32_t read_index;
    pthread_mutex_t mutex;
    uint8_t connected;
    int link_socket;
};

extern TCPClientTransInfo tc_web_info[TCP_CLIENT_LINKS];
extern TCPClientRecord TCPClientInfo[TCP_CLIENT_LINKS];

extern pthread_t TcpClient_Thread[TCP_CLIENT_LINKS];
extern std::atomic<int> tcpclient_flag[TCP_CLIENT_LINKS];            // 1 while a client thread runs
extern std::atomic<int> flag_tcpclient_reconnect[TCP_CLIENT_LINKS];  // 1 = the thread asks for a restart

// Creates the wake-up descriptors of the link clients (idempotent).
void NetworkTrans_InitTCPClientTransInfo();
// Thread body; the argument is the link index 0 or 1.
void *TcpClientTrans_Thread(void *link_index);
// Starts the client thread of link 0 or 1 (512 KiB stack); 0 or -1.
int TcpClientTrans_Start(int link_index);
// Asks the client thread of link 0 or 1 to end and joins it.
void TcpClientTrans_Stop(int link_index);
// Forgets the pauses between the connections of a stopped link (it was
// disabled or left client mode): its next start connects at once.
void TcpClientTrans_ResetBackoff(int link_index);
// Sets the server address of link 0 or 1.
void TcpClientTrans_SetServer(int link_index, const int32_t ip[4], int32_t port);

// Pauses between a link client's connections: a server that refuses, or
// takes the connection and closes it, is tried again after a pause that
// doubles up to the limit; a connection that lasted is followed at once.
struct TcpClientTiming {
    int retry_first_ms = LINK_RETRY_FIRST_MS;
    int retry_max_ms = LINK_RETRY_MAX_MS;
    int lasting_ms = LINK_LASTING_MS;
};
extern TcpClientTiming TcpClientTimes;

// Feed side: appends bytes when they fit whole (fill + length < buffer size);
// 0 appended, -1 dropped.
int TCPClient_LinkAppend(int link_index, const uint8_t *bytes, uint32_t length);
