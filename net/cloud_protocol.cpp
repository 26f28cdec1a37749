/*
 * Drives the receiver's session with the cloud platform, using state shared between threads
 * through atomics: stepByStep, flag_tcp, pTCPClientInfo and Err_Code. Each call to Cloud_StepPass
 * sends the message the current step needs and reports how long to wait. In the position step it
 * also counts passes toward the upload period and runs Cloud_FixSupervision, which counts
 * consecutive fixed, unfixed or few-satellite passes and then changes the error code or the step.
 * Err_code_timer reports new error codes and flags a step that has not moved between two runs.
 * Every send goes through encode_vireoyun_send_data, which builds body and frame on the stack and
 * writes under the record's mutex.
 */
#include "net/cloud_protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/frame_handlers.h"
#include "gnss/work_mode.h"
#include "net/cloud_client.h"
#include "net/cloud_frame.h"
#include "net/cloud_message.h"
#include "net/cloud_state.h"
#include "net/network.h"

static int debug = 1;

std::atomic<int> stepByStep{CLOUD_STEP_IDLE};
std::atomic<int> flag_tcp{0};
std::atomic<TCPClientRecord *> pTCPClientInfo{nullptr};
std::atomic<int> cloud_restart{0};
CloudTiming CloudTimes;
CloudSupervision CloudPasses;

namespace {

constexpr int kSendFinishMs = 1000;
constexpr int kFixedPasses = 12;
constexpr int kUnfixedPasses = 32;
constexpr int kFewPasses = 12;
constexpr int kFixedQuality = 4, kDeadReckoningQuality = 7;
constexpr int kMaxAge = 9;
constexpr int kEnoughSatellites = 11, kFewSatellites = 9;

std::mutex g_timer_mutex;
int g_timer_last_step = -1;

}  // namespace

// Returns the full length on success, or -1 for bad arguments, no socket, nothing sent, or a frame
// left partial; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
int Write_Msg_To_TcpServer(TCPClientRecord *record, const uint8_t *frame, int length)
{
    if (!record || !frame || length <= 0)
        return -1;
    pthread_mutex_lock(&record->mutex);
    int fd = record->cloud_socket;
    int sent = 0;
    if (fd >= 0) {
        ssize_t n = ::send(fd, frame, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
        sent = n > 0 ? static_cast<int>(n) : 0;
        // A frame cut short would leave the platform a broken stream: finish
        // it while the socket drains, or end the connection.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendFinishMs);
        while (n >= 0 && sent > 0 && sent < length && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd = {fd, POLLOUT, 0};
            // Each wait for room lasts at most 50 ms; an interrupted poll or send is retried until
            // the one-second deadline.
            if (::poll(&pfd, 1, 50) < 0 && errno != EINTR)
                break;
            n = ::send(fd, frame + sent, static_cast<size_t>(length - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<int>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
        }
        if (sent > 0 && sent < length) {
            LOG_ERROR("cloud frame of %d bytes cut after %d: closing the connection", length, sent);
            ::shutdown(fd, SHUT_RDWR);
            sent = -1;
        } else if (sent == 0) {
            sent = -1;
        }
    } else {
        sent = -1;
    }
    pthread_mutex_unlock(&record->mutex);
    return sent;
}

int encode_vireoyun_send_data(int message_id)
{
    TCPClientRecord *record = pTCPClientInfo.load();
    if (!record)
        return -1;
    // Each caller builds in its own buffers; only the send is serialised.
    char body[CLOUD_BODY_MAX + 1];
    // The body buffer is one byte over CLOUD_BODY_MAX so a 1024-byte body and its NUL fit; a
    // length of 0 still produces a header-and-CRC frame.
    int length = vireoyun_rebuild_data(message_id, body, sizeof body);
    if (length < 0) {
        LOG_ERROR("cloud message %d does not fit a frame", message_id);
        return -1;
    }
    uint8_t frame[CLOUD_FRAME_MAX];
    int total = CloudFrame_Build(message_id, body, length, utc.load(), frame, sizeof frame);
    if (total < 0)
        return -1;
    LOG_DETAIL("cloud send %d: %s", message_id, body);
    return Write_Msg_To_TcpServer(record, frame, total);
}

int Cloud_ReportStatusCode()
{
    // A status is sent only while flag_tcp is 1; otherwise 0 is returned and nothing is sent.
    if (flag_tcp != 1)
        return 0;
    return encode_vireoyun_send_data(CLOUD_MSG_STATUS);
}

void Cloud_ResetPasses()
{
    CloudPasses = CloudSupervision{};
}

void Cloud_FixSupervision()
{
    CloudFix fix;
    Cloud_CurrentFix(&fix);
    // Quality 4 with correction age at most 9 counts as fixed. After 12 such passes in a row,
    // CLOUD_ERR_FIXING is reported before the account is released, then Err_Code becomes
    // CLOUD_ERR_FIXED and the base report step follows.
    if (fix.quality == kFixedQuality && fix.age <= kMaxAge) {
        CloudPasses.unfixed = 0;
        CloudPasses.few = 0;
        if (++CloudPasses.fixed >= kFixedPasses) {
            Err_Code = CLOUD_ERR_FIXING;
            encode_vireoyun_send_data(CLOUD_MSG_STATUS);
            CloudPasses.fixed = 0;
            encode_vireoyun_send_data(CLOUD_MSG_ACCOUNT_RELEASE);
            Err_Code = CLOUD_ERR_FIXED;
            stepByStep = CLOUD_STEP_BASE_REPORT;
        }
    } else if (Err_Code != CLOUD_ERR_FIXED && fix.quality != kDeadReckoningQuality &&
               fix.satellites >= kEnoughSatellites) {
        // This branch applies only while not yet fixed, with quality other than 7 and at least 11
        // satellites; 32 such passes in a row release the account and move to the base report with
        // CLOUD_ERR_RESPONSE_NOT_OK.
        CloudPasses.fixed = 0;
        CloudPasses.few = 0;
        if (++CloudPasses.unfixed >= kUnfixedPasses) {
            Err_Code = CLOUD_ERR_RESPONSE_NOT_OK;
            CloudPasses.unfixed = 0;
            encode_vireoyun_send_data(CLOUD_MSG_ACCOUNT_RELEASE);
            stepByStep = CLOUD_STEP_BASE_REPORT;
        }
    } else if (fix.satellites <= kFewSatellites) {
        // With 9 or fewer satellites, few is not reset after reaching 12, so every further such
        // pass reports again and clears the station state.
        CloudPasses.fixed = 0;
        if (++CloudPasses.few >= kFewPasses) {
            Err_Code = CLOUD_ERR_FEW_SATELLITES;
            encode_vireoyun_send_data(CLOUD_MSG_STATUS);
            uint8_t state = STATION_NONE;
            SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
        }
    } else {
        // Any other pass, e.g. 10 satellites without a fix, restarts all three counts.
        CloudPasses.fixed = CloudPasses.unfixed = CloudPasses.few = 0;
    }
}

int Cloud_StepPass(int last, int *wait_ms)
{
    *wait_ms = 0;
    switch (stepByStep.load()) {
    case CLOUD_STEP_LOGIN:
        *wait_ms = CloudTimes.step_wait_ms;
        return encode_vireoyun_send_data(CLOUD_MSG_LOGIN);
    case CLOUD_STEP_VERSION:
        *wait_ms = CloudTimes.step_wait_ms;
        return encode_vireoyun_send_data(CLOUD_MSG_VERSION);
    case CLOUD_STEP_POSITION: {
        int result = last;
        // With mode 2 (period 5) the count runs from 0 to 6 without sending, so a position goes
        // out on every seventh pass; between sends the previous result is returned.
        if (CloudPasses.upload_count > Cloud_UploadPeriod(Cloud_UploadMode())) {
            result = encode_vireoyun_send_data(CLOUD_MSG_POSITION);
            CloudPasses.upload_count = 0;
        } else {
            ++CloudPasses.upload_count;
        }
        Cloud_FixSupervision();
        return result;
    }
    case CLOUD_STEP_ACCOUNT:
        *wait_ms = CloudTimes.step_wait_ms;
        return encode_vireoyun_send_data(CLOUD_MSG_ACCOUNT_ASK);
    case CLOUD_STEP_BASE_REPORT:
        *wait_ms = CloudTimes.base_wait_ms;
        return encode_vireoyun_send_data(CLOUD_MSG_BASE_REPORT);
    // Other steps, such as idle, send nothing, return last and ask for no wait.
    default:
        return last;
    }
}

void Cloud_ResetTimerState()
{
    std::lock_guard<std::mutex> hold(g_timer_mutex);
    // Clearing the remembered step keeps the next timer run from taking the current step as
    // unchanged.
    g_timer_last_step = -1;
}

void Err_code_timer()
{
    std::lock_guard<std::mutex> hold(g_timer_mutex);
    int step = stepByStep.load();
    std::printf("**********Err_code_timer *** ERR_CODE = %d****stepByStep = %d*******\r\n", Err_Code.load(), step);
    int code = Err_Code.load();
    // A non-zero code that differs from the last one reported is sent once and stops the timer;
    // refused or stuck codes wait timer_wait_ms and then return to the position step.
    if (code != 0 && code != Last_Err_code.load()) {
        Last_Err_code = code;
        encode_vireoyun_send_data(CLOUD_MSG_STATUS);
        ErrCodeTimer_Stop();
        if (code == CLOUD_ERR_ACCOUNT_REFUSED || code == CLOUD_ERR_STUCK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(CloudTimes.timer_wait_ms));
            stepByStep = CLOUD_STEP_POSITION;
        }
    } else {
        ErrCodeTimer_Start();
        // A step unchanged since the previous run is treated as stalled, and an error code is
        // chosen from the step.
        if (step == g_timer_last_step) {
            switch (step) {
            case CLOUD_STEP_IDLE:
                // NET_Status 1 means the network is up but not logged in; anything else means the
                // network is down.
                Err_Code = NET_Status == 1 ? CLOUD_ERR_NO_LOGIN : CLOUD_ERR_NETWORK_DOWN;
                break;
            case CLOUD_STEP_LOGIN:
            case CLOUD_STEP_VERSION:
            case CLOUD_STEP_BASE_REPORT: Err_Code = CLOUD_ERR_STUCK; break;
            case CLOUD_STEP_ACCOUNT: Err_Code = CLOUD_ERR_RESPONSE_NOT_OK; break;
            default: break;
            }
            // Stalled login, version, account and base report steps are reported at once, while a
            // steady position step only stops the timer.
            if (step != CLOUD_STEP_IDLE && step != CLOUD_STEP_POSITION)
                encode_vireoyun_send_data(CLOUD_MSG_STATUS);
            if (step == CLOUD_STEP_POSITION)
                ErrCodeTimer_Stop();
        }
    }
    // The step is recorded on every run so that the next run can compare against it.
    g_timer_last_step = step;
}
