// The cloud platform connection: the connection thread with its receiver and
// dispatcher threads, the receive ring, the stop routine, and the error-code
// timer the transfer manager runs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "net/zaz_frame.h"
#include "net/cloud_state.h"
#include "net/tcp_client.h"

extern pthread_t TCPThread[2];              // cloud connection thread per slot, 0 = not running
extern pthread_t TCPClient_id;              // receiver
extern pthread_t TCPClient_id2;             // dispatcher
extern std::atomic<uint32_t> ErrCode_Timer;  // 0 = stopped, else the tick at which it was started
extern ZAZMessage zaz_rec_msg;              // the frame the dispatcher assembles
// The cloud connection's records, one per slot: its server, socket, frame
// buffer and receive ring.  The link clients have records of their own, so
// the manager copying a link's server never moves the cloud connection.
extern TCPClientRecord CloudClientInfo[2];

constexpr uint32_t ERR_CODE_TIMER_PERIOD = 20000;  // ticks (ms) between error-code reports
constexpr int CLOUD_PORT = 59510;
// The platform's host name; RECEIVER_CLOUD_HOST in the environment names
// another one (tests use 127.0.0.1).
constexpr const char *CLOUD_HOST_NAME = "cloud.vireoyun.com";

// Thread body; the argument is the slot's record (CloudClientInfo).
void *TCPClient_Thread(void *record);
// Stops the cloud connection of slot 1 or 2.
void DestroyTCPClientThread(int slot);
// Reports an unanswered protocol step; called by the manager when the timer ran out.
void Err_code_timer();
// Starts (restarts) and stops the error-code timer.
void ErrCodeTimer_Start();
void ErrCodeTimer_Stop();

// Unlogs every OEM message, "set autotobase off", "fix none", and the OEM
// default commands again.
int Smart_base_Cmd();

// Receiver thread and one receive (-1 on error, 0 when the peer closed).
void *pthread_rec(void *record);
int tcpClient_read(int socket, uint8_t *buffer, int size);
// Appends to the record's receive ring (caller holds the record's mutex and
// makes sure the bytes fit); -1 without a record or bytes.
int Net_ReceiveData_WriteBuf(TCPClientRecord *record, const uint8_t *bytes, int count);
// Dispatcher thread: feeds the ring byte by byte to the frame assembler and
// hands complete frames to the protocol.
void *pthread_rec_handle(void *record);
void Net_MessageHandle(TCPClientRecord *record);
