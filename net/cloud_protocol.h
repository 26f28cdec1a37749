// The cloud platform protocol on the cloud connection: the protocol step,
// sending a message, the step loop's passes with the fix supervision, what is
// done with received messages, and the error-code timer.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/zaz_frame.h"
#include "net/cloud_decode.h"
#include "net/tcp_client.h"

// Protocol steps.
enum CloudStep {
    CLOUD_STEP_IDLE = 0,
    CLOUD_STEP_LOGIN = 1,
    CLOUD_STEP_VERSION = 2,
    CLOUD_STEP_POSITION = 15,
    CLOUD_STEP_RESTART = 19,
    CLOUD_STEP_ACCOUNT = 23,
    CLOUD_STEP_BASE_REPORT = 25,
};
extern std::atomic<int> stepByStep;
// 1 while the cloud socket is connected.
extern std::atomic<int> flag_tcp;
// The record of the cloud connection (null before the first start).
extern std::atomic<TCPClientRecord *> pTCPClientInfo;
// Set by the restart command just before the reboot.
extern std::atomic<int> cloud_restart;

constexpr int CLOUD_ERR_STUCK = -401;
constexpr int CLOUD_ERR_NETWORK_DOWN = 999;
constexpr int CLOUD_ERR_FIXING = 201;
constexpr int CLOUD_ERR_ACCOUNT_REFUSED = -10002;

// Waits of the cloud connection and the protocol; tests shorten them.
struct CloudTiming {
    int start_wait_ms = 3000;        // before the first connection
    int resolve_retry_ms = 1000;
    int connect_retry_ms = 1000;
    int reconnect_retry_ms = 2000;
    int reconnected_wait_ms = 1000;
    int connect_timeout_ms = 10000;
    int receive_timeout_ms = 5000;
    int peer_closed_wait_ms = 1000;
    int step_wait_ms = 2000;         // after login, version and account request
    int base_wait_ms = 4000;         // after the base report
    int pass_wait_ms = 1000;         // after every pass
    int timer_wait_ms = 1000;        // error-code timer before going to step 15
    int smart_base_wait_ms = 10;     // command 10: after "interfacemode"
    int server_toggle_wait_ms = 1000;  // command 10: NTRIP server off, then on
};
extern CloudTiming CloudTimes;

// The caster host name received with the account (`domain_buf`).
void Cloud_DomainName(char out[CLOUD_DOMAIN_SIZE]);

// Sends a frame on the cloud socket without blocking, under the record's
// mutex; a frame goes out whole or the connection is shut down (so the step
// loop reconnects): the byte count, or -1.
int Write_Msg_To_TcpServer(TCPClientRecord *record, const uint8_t *frame, int length);
// Builds message `message_id` and sends it on the cloud connection.
int encode_vireoyun_send_data(int message_id);

// Counters of the position-upload step.
struct CloudSupervision {
    int upload_count;  // passes since the last position upload
    int fixed;         // passes in a row with a fixed solution
    int unfixed;       // passes with enough satellites and no fix
    int few;           // passes with 9 or fewer satellites
};
extern CloudSupervision CloudPasses;
void Cloud_ResetPasses();

// One pass of the step loop: sends what the step wants.  *wait_ms gets the
// pause the step asks for after its send (0 for none).  Returns the result
// of the last send of the pass, or `last` when the pass sent nothing.
int Cloud_StepPass(int last, int *wait_ms);
// The fix supervision of one position-upload pass.
void Cloud_FixSupervision();

// A complete frame from the assembler: checked, decoded and acted on.
// Returns 0 when handled, -1 when dropped.
int ZAZ_Command_Parsing(ZAZMessage *record);
// Acting on a decoded message.
void Cloud_HandleMessage(const CloudMessage &message);
void RcvResponseMsg(const CloudMessage &message);
void RcvDifCount(const CloudMessage &message);
void RcvCmdMsg(const CloudMessage &message);

// The firmware update of command 8, supplied by the update side at start-up
// (Cloud_DownloadUpdate, update/update_install.h): 1 verified and
// installation requested, 0 download failed, -1 other failure.  Null: no
// update can be made.
extern int (*Cloud_FirmwareUpdate)(const CloudUpdateOrder *order);

// Remembers the step between two calls of the error-code timer.
void Cloud_ResetTimerState();
