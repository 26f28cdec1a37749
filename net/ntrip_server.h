// NTRIP server: one upload thread at a time, started and stopped by the
// transfer manager.  It sends the NTRIP server ring's data to a caster as one
// mount point (NTRIP 1.0 "SOURCE" request).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/link_backoff.h"
#include "net/ntrip_auth.h"
#include "net/ntrip_feed.h"

extern pthread_t NtripServer_Thread;  // 0 = not running
extern std::atomic<int> isNsTransOk;  // 1 while the caster accepts the upload
extern std::atomic<int> inputmode;    // 3 = upload from the ring, 7 = given up
extern std::atomic<int> reconnect_sec_max;  // 0 = do not reconnect (the upload is given up)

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
// True while the server thread waits out the pause before its next attempt.
bool NtripServer_BetweenAttempts();
// Stops the server like DestroyNtripServerThread but leaves the data-stream
// enable byte set, so that the manager's next pass starts a new upload.
void NtripServer_StopForRestart();
// Asks the transfer manager to start the upload afresh unless it is uploading
// now (a given-up one too), whether or not its settings changed.
void NtripServer_RequestRestart();
// Takes the request (the manager, once a pass).
bool NtripServer_TakeRestartRequest();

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
// Waits `pause_ms` before the next attempt (counting the reconnects for the
// cloud platform's error code); -1 when a stop cut the wait short.
int reconnect(int pause_ms);
int close_session();

// Waits of the server; tests shorten them.
struct NtripServerTiming {
    int retry_first_ms = LINK_RETRY_FIRST_MS;  // pause after an upload that did not last, doubling
    int retry_max_ms = LINK_RETRY_MAX_MS;
    int lasting_ms = LINK_LASTING_MS;          // an upload this long resets the pauses
    int idle_sleep_ms = 100;         // when the ring had nothing new
    int idle_takes_limit = 152;      // idle takes before the board is commanded again (~15 s)
    int reply_timeout_ms = 10000;    // for the caster's answer to SOURCE
    int connect_timeout_ms = 10000;
};
extern NtripServerTiming NtripServerTimes;
