#include "command/bt_followup.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "bluetooth/bt_diff_output.h"
#include "bluetooth/bt_link.h"
#include "bluetooth/bt_send.h"
#include "command/radio_msg.h"
#include "core/items.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "device/dev_detect.h"
#include "gnss/oem_command.h"
#include "net/ntrip_client.h"
#include "serial/uart.h"

namespace {


constexpr char kAcceptedCom2[] = "\r\nOK!\r\nCommand accepted! Port: COM2.\r\n";
constexpr char kAcceptedCom3[] = "\r\nOK!\r\nCommand accepted! Port: COM3.\r\n";
static_assert(sizeof kAcceptedCom2 - 1 == 38 && sizeof kAcceptedCom3 - 1 == 38);

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void WaitOperationDone()
{
    while (GetMonitorOperateState() == OPERATE_STATE_PENDING)
        SleepMs(1);
}

void VersionReplies()
{
    for (int i = 0; i < 3; ++i) {
        if (i)
            SleepMs(ChannelTimes.reply_gap_ms);
        // Nothing until the board's version logs were seen.
        if (BT_VersionBMsg[0] != 0)
            BT_WriteSpp(BT_VersionBMsg, BT_VERSIONB_REPLY);
        if (BT_VersionAMsg[0] != 0)
            BT_WriteSpp(BT_VersionAMsg, BT_VERSIONA_REPLY);
    }
}

}  // namespace

int BT_ModelFeatures(uint8_t *out)
{
    char radio[64] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO_VERSION, radio);
    radio[63] = '\0';
    int32_t ins[2] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_INS_RTK, ins);
    bool has_radio = Dev_Info[2] != 1;
    return EncodeM905B(has_radio, ins[0] != 0, std::strstr(radio, "K37") != nullptr, out);
}

int BT_ConnectionExchange()
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt)
            WaitOperationDone();  // the last try's operation 0 is taken first
        SetMonitorOperate(44);    // posted without waiting for a free mailbox
        // The client fetches the table because it was asked to, not because
        // operation 44 is still pending when its thread starts; the wait
        // ends when the table was read.
        int fetched = NtripClient_FetchSourceTable(ChannelTimes.exchange_wait_ms);
        int n = 0;
        static uint8_t message[M318_TEXT_MAX + 32];
        if (fetched >= 0) {
            static char text[M318_TEXT_MAX + 1];
            int length = NtripClient_SourceTableText(text, sizeof text);
            n = EncodeM318Info(text, length > 0 ? static_cast<size_t>(length) : 0, message, sizeof message);
        }
        // The controller gets the table as soon as it is read; operation 44
        // only tells the web server, whose main loop takes it within a pass.
        if (n > 32) {
            flag_getsourcelist = 1;
            SendReply2BT(message, n);
        }
        WaitOperationDone();
        PostMonitorOperate(OP_NONE);
        if (n > 32) {
            DestroyNtripClientThread();
            return 1;
        }
    }
    PostMonitorOperate(OP_NONE);
    DestroyNtripClientThread();
    LOG_ERROR("connection information: nothing to send after 4 tries");
    return 0;
}

void BT_FollowUp(int result, const ForwardBuffer *forward, bool transparent)
{
    if (BtCommand.version_request.exchange(0))
        VersionReplies();
    if (BtCommand.model_features_request.exchange(0)) {
        uint8_t message[M905B_SIZE];
        int n = BT_ModelFeatures(message);
        for (int i = 0; i < 5; ++i) {
            if (i)
                SleepMs(ChannelTimes.reply_gap_ms);
            SendMsg2BT(message, n);
        }
    }
    // A "TCP Client" line in the chunk asks for the exchange even when a
    // later line of the same chunk gave the chunk another result.
    if (result == BT_RESULT_TCP_CLIENT || BtCommand.tcp_client_request) {
        BtCommand.tcp_client_request = 0;
        BT_ConnectionExchange();
    }
    if (!transparent) {
        // The first "$$VD" frame arrives before transparent mode is on: it
        // goes to the board here rather than being lost.
        if (BtCommand.vd_new && BtCommand.vd_length > 0)
            Write_Msg_To_Uart(&GNSSUartInfo, BtCommand.vd_frame, BtCommand.vd_length);
        if (forward->length > 0)
            GNSS_WriteCMDToOEM(&GNSSUartInfo, forward->text, forward->length);
        SendMsg2BT(kAcceptedCom2, sizeof kAcceptedCom2 - 1);
        SendMsg2BT(kAcceptedCom3, sizeof kAcceptedCom3 - 1);
    }
    BtCommand.vd_new = 0;
    if (BtCommand.default_output_request.exchange(0))
        OEM_DEFAULT_CMD();
    if (BtCommand.message_list_request.exchange(0))
        DiffOutput_Infer(forward->text, forward->length);
}

void BT_HandleCommand(const char *text, int length, bool transparent)
{
    static ForwardBuffer forward;
    forward.length = 0;
    forward.text[0] = '\0';
    int result = DecodeBtMessagePara(text, length, &forward);
    BT_FollowUp(result, &forward, transparent);
}

void BT_ResetChannel()
{
    BtCommand.model_features_request = 0;
}
