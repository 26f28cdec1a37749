/*
 * Takes byte chunks from the OTG host on COM1, joins each chunk to the tail left unfinished by the
 * previous one, and passes only the text up to the last CR LF to DecodeOtgMessagePara. FollowUp
 * then acts on the decoder's result and on the OtgCommand flags: it writes bytes to the GNSS
 * receiver, sends repeated replies to the host, runs a source-table exchange, or restores default
 * output. Every reply to the host goes through SendMsg2Otg, which needs both fields that
 * Otg_SetMode sets together. g_pending is shared between calls under g_line_mutex.
 */
#include "command/otg_send.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bluetooth/bt_diff_output.h"
#include "bluetooth/bt_send.h"
#include "command/channel_cmd.h"
#include "command/radio_msg.h"
#include "core/items.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "device/dev_detect.h"
#include "gnss/oem_command.h"
#include "net/ntrip_client.h"
#include "serial/uart.h"

OtgChannelState OtgCom1;

namespace {

// Upper bound on the unterminated tail kept between chunks; a longer tail is discarded whole.
constexpr int kPendingMax = 1348;

std::mutex g_line_mutex;
std::string g_pending;  // a line begun by the previous chunk

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void WaitOperationDone()
{
    while (GetMonitorOperateState() == OPERATE_STATE_PENDING)
        SleepMs(1);
}

// Makes up to four attempts; each posts a monitor operation, fetches the source table and waits
// until the operation is no longer pending. An attempt succeeds only when the encoded M318 message
// exceeds 32 bytes. Both exits destroy the client thread; returns 1 on success, 0 otherwise.
int OtgExchange()
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        PostMonitorOperate(OP_OPERATE_VALUE);
        int fetched = NtripClient_FetchSourceTable(ChannelTimes.exchange_wait_ms);
        WaitOperationDone();
        if (fetched < 0)
            continue;
        // Static, so these buffers live outside the stack and are shared by every call.
        static char text[M318_TEXT_MAX + 1];
        int length = NtripClient_SourceTableText(text, sizeof text);
        static uint8_t message[M318_TEXT_MAX + 32];
        int n = EncodeM318Info(text, length > 0 ? static_cast<size_t>(length) : 0, message, sizeof message);
        if (n > 32) {
            SendMsg2Otg(message, n);
            DestroyNtripClientThread();
            return 1;
        }
    }
    DestroyNtripClientThread();
    return 0;
}

// With data link 5 the raw chunk goes to the receiver unchanged; otherwise the decoded vd frame
// and the forward text are sent. exchange(0) reads and clears each request flag in one step.
void FollowUp(int result, const uint8_t *bytes, int length, const ForwardBuffer *forward)
{
    uint8_t link = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_DATA_LINK, &link);
    if (link == 5) {
        GNSS_WriteCMDToOEM(&GNSSUartInfo, bytes, length);
    } else {
        if (OtgCommand.vd_new && OtgCommand.vd_length > 0)
            Write_Msg_To_Uart(&GNSSUartInfo, OtgCommand.vd_frame, OtgCommand.vd_length);
        if (forward->length > 0)
            GNSS_WriteCMDToOEM(&GNSSUartInfo, forward->text, forward->length);
    }
    OtgCommand.vd_new = 0;
    // The version reply is sent three times and the model features reply five times, spaced by
    // otg_reply_gap_ms.
    if (OtgCommand.version_request.exchange(0) && BT_VersionBMsg[0] != 0) {
        for (int i = 0; i < 3; ++i) {
            if (i)
                SleepMs(ChannelTimes.otg_reply_gap_ms);
            SendMsg2Otg(BT_VersionBMsg, BT_VERSIONB_REPLY);
        }
    }
    if (OtgCommand.model_features_request.exchange(0)) {
        char radio[64] = {};
        GetReceiverConfigParaFromShareMemory(ITEM_RADIO_VERSION, radio);
        radio[63] = '\0';
        int32_t ins[2] = {};
        GetReceiverConfigParaFromShareMemory(ITEM_INS_RTK, ins);
        uint8_t message[M905B_SIZE];
        int n = EncodeM905B(Dev_Info[2] != 1, ins[0] != 0, std::strstr(radio, "K37") != nullptr, message);
        for (int i = 0; i < 5; ++i) {
            if (i)
                SleepMs(ChannelTimes.otg_reply_gap_ms);
            SendMsg2Otg(message, n);
        }
    }
    if (result == OTG_RESULT_TCP_CLIENT || OtgCommand.tcp_client_request) {
        OtgCommand.tcp_client_request = 0;
        OtgExchange();
    }
    if (OtgCommand.default_output_request.exchange(0)) {
        OEM_DEFAULT_CMD();
        // The message list request is only checked, and cleared, when a default output request is
        // present.
        if (OtgCommand.message_list_request.exchange(0))
            DiffOutput_Infer(forward->text, forward->length);
    }
}

}  // namespace

int SendMsg2Otg(const void *buffer, int length)
{
    // Returns 0 without writing when the host is off, the length is below 1 or the buffer is null.
    if (!OtgCom1.mode || !OtgCom1.time_flag || length < 1 || !buffer)
        return 0;
    return Write_Msg_To_Uart(&Com1Info, buffer, length);
}

int Otg_HostConnected()
{
    return OtgCom1.mode ? 1 : 0;
}

void Otg_SetMode(int on)
{
    OtgCom1.mode = on ? 1 : 0;
    OtgCom1.time_flag = on ? 1 : 0;
}

void Otg_ReceiveChunk(const uint8_t *bytes, int length)
{
    if (!bytes || length <= 0)
        return;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_line_mutex);
        // OtgCom1.line holds this chunk alone, cut to OTG_LINE_BUFFER_SIZE, and not the joined
        // text.
        int n = length < OTG_LINE_BUFFER_SIZE ? length : OTG_LINE_BUFFER_SIZE;
        std::memcpy(OtgCom1.line, bytes, static_cast<size_t>(n));
        OtgCom1.line[n] = '\0';
        OtgCom1.line_length = n;
        text = g_pending;
    }
    text.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
    // With a pending "AB" and a chunk "C\r\nDE", text is "ABC\r\nDE"; rfind gives 3, so complete
    // is 5. The decoder sees "ABC\r\n" and "DE" stays pending.
    size_t end = text.rfind("\r\n");
    size_t complete = end == std::string::npos ? 0 : end + 2;
    {
        std::lock_guard<std::mutex> lock(g_line_mutex);
        g_pending.assign(text, complete, std::string::npos);
        if (g_pending.size() > static_cast<size_t>(kPendingMax)) {
            LOG_ERROR("%zu bytes from the OTG host without CR LF: dropped", g_pending.size());
            g_pending.clear();
        }
    }
    // Reset on every call so that text from an earlier chunk is never forwarded.
    static ForwardBuffer forward;
    forward.length = 0;
    forward.text[0] = '\0';
    int result = DecodeOtgMessagePara(text.data(), static_cast<int>(complete), &forward);
    FollowUp(result, bytes, length, &forward);
}

// Clears both the copy of the last chunk and the unfinished tail.
void Otg_ClearLineBuffer()
{
    std::lock_guard<std::mutex> lock(g_line_mutex);
    std::memset(OtgCom1.line, 0, sizeof OtgCom1.line);
    OtgCom1.line_length = 0;
    g_pending.clear();
}
