// NTRIP server: one upload thread at a time, started and stopped by the
// transfer manager.  It sends the NTRIP server ring's data to a caster as one
// mount point (NTRIP 1.0 "SOURCE" request).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/ntrip_auth.h"
#include "net/ntrip_feed.h"

extern pthread_t NtripServer_Thread;  // 0 = not running
extern std::atomic<int> isNsTransOk;  // 1 while the caster accepts the upload
extern std::atomic<int> inputmode;    // 3 = upload from the ring, 7 = given up
extern std::atomic<int> reconnect_sec_max;  // limit of the reconnect delay; 0 = do not reconnect
extern std::atomic<int> reconnect_delay;    // 1 = next attempt at once

constexpr int NTRIP_SERVER_MODE_RING = 3;
constexpr int NTRIP_SERVER_MODE_GIVE_UP = 7;

// Thread body; `config` points to the manager's copy of configuration block 48.
void *NtripServerTrans_Thread(void *config);
// Stops the server: joins the thread, sets monitor item 14 to 0 and clears the
// data-stream enable byte of block 48.  Nothing happens when no server runs.
void DestroyNtripServerThread();
// Takes the next contiguous stretch of unread ring data (at most the ring
// size) into destination; returns its length.
int GetNtripServerTransData(NtripServerTransInfo *ring, uint8_t *destination);

// True when the server thread has given up by itself and still holds its handle.
bool NtripServer_Ended();

// "SOURCE password /mountpoint" with the Source-Agent line; its length, -1
// when it does not fit the 5120-byte limit, -2 when the password or the
// mount point would break the request (see NtripServer_CheckSettings).
int NtripServer_BuildRequest(const char *password, const char *mount, char *out, size_t size);
// 0 when password and mount point hold no blank or control character, else
// -1 with a log line (the values themselves are not logged).
int NtripServer_CheckSettings(const char *password, const char *mount);
// 1 when the caster's reply accepts the upload: its first line is exactly
// "ICY 200 OK" (or "HTTP/1.x 200 OK"); 0 otherwise.
int NtripServer_CheckReply(const char *reply, int length);
// 1 when the request went out whole, else 0.
int send_to_caster(const char *request, int socket, int length);
// Uploads ring data until the connection is lost (-1) or a stop (0).
int send_receive_loop(int socket, int mode);
// Waits before the next attempt; returns the next delay.
int reconnect(int delay, int limit);
int close_session();

// Waits of the server; tests shorten them.
struct NtripServerTiming {
    int reconnect_wait_ms = 60000;   // "reconnect in <1> minutes"
    int idle_sleep_ms = 100;         // when the ring had nothing new
    int idle_takes_limit = 152;      // idle takes before the board is commanded again (~15 s)
    int reply_timeout_ms = 10000;    // for the caster's answer to SOURCE
    int connect_timeout_ms = 10000;
};
extern NtripServerTiming NtripServerTimes;
