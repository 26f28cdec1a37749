// The command table of COM1, the Bluetooth channel and the OTG channel, in
// the order lines are tested against it, and the three channels'
// interpreters.  COM1 matches a line lower-cased, without its CR LF; the
// Bluetooth and OTG channels match it as received (case kept), with its CR LF.
#include "command/command_table.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bluetooth/bt_link.h"
#include "bluetooth/bt_send.h"
#include "command/channel_cmd.h"
#include "command/com1.h"
#include "command/com1_actions.h"
#include "command/com1_ins.h"
#include "command/otg_send.h"
#include "command/radio_link.h"
#include "command/radio_msg.h"
#include "core/config_file.h"
#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "core/device_table.h"
#include "device/provisioning.h"
#include "gnss/frame_handlers.h"
#include "gnss/oem_command.h"
#include "gnss/work_mode.h"
#include "ins/ins_output.h"
#include "net/ntrip_client.h"
#include "net/ntrip_server.h"
#include "platform/platform_ops.h"
#include "serial/uart.h"
#include "update/serial_update.h"

static int debug = 1;

// Per-channel state: the handlers set its selector, pending server block and request flags, and
// its kind picks, through ChannelBit, which rows the channel sees.
CommandChannel BtCommand{CHANNEL_BT};
CommandChannel OtgCommand{CHANNEL_OTG};
// Controller output switches and intervals, written by the tilt, status and unlogall rows.
ControllerOutputSwitches ControllerOutputs;
// Set to 1 by both the TCP Client and TCP Server rows; nothing in this file sets it back.
std::atomic<int> Channel_TcpMode{0};
// Pauses used here: settle_ms before radio and station changes, reply_gap_ms between repeated
// station-info replies.
ChannelTiming ChannelTimes;
std::atomic<int> Com1_DebugOutput{0};
std::atomic<int> flag_dizoveded_dbg{0};
std::atomic<int> static_mode{0};
std::atomic<int> oem_update{0};

namespace {


// A handler may decline a line it matched (its precondition failed); the
// search then goes on with the next row.
constexpr int kDecline = COM1_DECLINE;

// One line being interpreted.
struct Ctx {
    unsigned channel;       // CMD_ON_COM1, CMD_ON_BT or CMD_ON_OTG
    CommandChannel *ch;     // the Bluetooth or OTG channel; none on COM1
    std::string_view line;  // what the rows' words are tested against
    std::string_view body;  // without CR LF
    Com1Line text;          // lower-cased and received forms, without CR LF
    // A copy of the text; on the Bluetooth and OTG channels both its forms are the body with case
    // kept, so COM1 handlers read the words as the controller sent them.
    Com1Line com1() const { return text; }
    bool bt() const { return channel == CMD_ON_BT; }
    bool on_com1() const { return channel == CMD_ON_COM1; }
};

// Begins tests the start of the line; None marks an unused slot.
enum class M { None, Has, Is, Begins };
struct Word {
    M match;
    const char *word;
};
// The CMD_ON_ values are or-ed into masks, so each must be a distinct bit for the mask tests in
// Interpret and CommandTable_Find.
constexpr unsigned kCom1 = CMD_ON_COM1, kBt = CMD_ON_BT, kOtg = CMD_ON_OTG;
constexpr unsigned kChannels = kBt | kOtg, kAll = kCom1 | kBt | kOtg;
// A row is tried only on channels whose bit is in channels; channel handlers may use c.ch, COM1
// handlers must not, as COM1's Ctx has none.
struct Row {
    unsigned channels;  // CMD_ON_ bits
    Word words[3];
    int (*handler)(Ctx &);
};

// Has looks for the word anywhere, Is compares the whole line, Begins the first strlen(word)
// bytes; since channel lines keep their CR LF, channel Is words carry "\r\n", e.g. IS("gnss
// on\r\n"). A line shorter than the word fails Begins because substr clamps.
bool Matches(const Row &row, const Ctx &c)
{
    for (const Word &w : row.words) {
        switch (w.match) {
        case M::Has:
            if (c.line.find(w.word) != std::string_view::npos)
                return true;
            break;
        case M::Is:
            if (c.line == w.word)
                return true;
            break;
        case M::Begins:
            if (c.line.substr(0, std::strlen(w.word)) == w.word)
                return true;
            break;
        case M::None: break;
        }
    }
    return false;
}

// Any channel other than Bluetooth answers over OTG; only channel rows reach this.
void Reply(Ctx &c, const void *data, int length)
{
    if (c.bt())
        SendMsg2BT(data, length);
    else
        SendMsg2Otg(data, length);
}

// Writes one byte to a receiver configuration item in share memory.
void SetByte(int item, uint8_t value)
{
    SetReceiverConfigParaToShareMemory(item, &value);
}

uint8_t GetByte(int item)
{
    // Starts at 0, returned unless the read stores a value.
    uint8_t value = 0;
    GetReceiverConfigParaFromShareMemory(item, &value);
    return value;
}

// Token n (from 1) of the line without CR LF, split at single spaces.
std::string Token(const Ctx &c, int n)
{
    return c.com1().Token(n, true);
}

// Word count of the same text that Token splits.
int TokenCount(const Ctx &c)
{
    return c.com1().TokenCount();
}

void DizovEdedCheck()
{
    // Only in smart-station work mode: station state becomes 2 and settle_ms passes before the
    // radio is switched; other modes go on at once.
    if (GetByte(ITEM_WORK_MODE) == WORK_MODE_SMART_STATION) {
        Com1_SetMonitorByte(MONITOR_STATION_STATE, 2);
        Com1_SleepMs(ChannelTimes.settle_ms);
    }
}

// Powers the radio, waiting for it when it was off.
void RadioOnSettled(int settle_ms)
{
    // Read before switching, so a radio already on waits 10 ms and one that was off waits the
    // settle_ms argument: 3000 for a config frame, 4000 for a query.
    bool was_on = radio_power_on.load() != 0;
    J61_RadioCtrl(1);
    Com1_SleepMs(was_on ? 10 : settle_ms);
}

std::string WithoutLineEnd(std::string_view s)
{
    // Cuts at the first CR LF; without one, npos keeps the whole text: "$$RJ12\r\n" gives
    // "$$RJ12".
    size_t end = s.find("\r\n");
    return std::string(s.substr(0, end));
}

int RadioOn(Ctx &c)
{
    DizovEdedCheck();
    Com1Cmd_RadioOn(c.com1());
    // Remembered per channel so that a later "$$VD" frame on this channel switches the radio off
    // again.
    c.ch->radio_switched_on = 1;
    return CHANNEL_RESULT_DONE;
}

int RadioOff(Ctx &c)
{
    DizovEdedCheck();
    Com1Cmd_RadioOff(c.com1());
    c.ch->radio_switched_on = 0;
    return CHANNEL_RESULT_DONE;
}

int GnssPower(int on)
{
    J61_AutoStartDev(on);
    // Charger variants also get their boost output enabled and driven high, whatever on is.
    if (Dev_IsChargerVariant(DevTypeNum)) {
        Boost_en_output();
        Boost_en_level(1);
    }
    return CHANNEL_RESULT_DONE;
}

int Rec1(int on)
{
    // Only the REC1 fields below change; the rest of the block is written back as read.
    RecordChannelBlock rec{};
    GetReceiverConfigParaFromShareMemory(ITEM_REC1, &rec);
    // Switching on also sets RecMode 0; switching off keeps RecMode and only clears Enable.
    if (on)
        rec.RecMode = 0;
    rec.DS.hdr.Enable = static_cast<uint8_t>(on);
    SetReceiverConfigParaToShareMemory(ITEM_REC1, &rec);
    PostMonitorOperate(OP_RECORD1);
    SetReceiverRecUsrState(1, static_cast<uint8_t>(on));
    Com1_SetMonitorByte(MONITOR_DS_UPDATE_FLAG, 1);
    return on ? CHANNEL_RESULT_REC1_ON : CHANNEL_RESULT_REC1_OFF;
}

bool ParseAddress(const Ctx &c, int32_t address[4], int32_t *port)
{
    // Address and port are words 7 and 8 of the line.
    std::string host = Token(c, 7), port_text = Token(c, 8);
    bool ok = true;
    if (!Com1_ParseAddress(host, address)) {
        LOG_ERROR("no usable address \"%s\": kept", host.c_str());
        ok = false;
    }
    char *end = nullptr;
    long value = std::strtol(port_text.c_str(), &end, 10);
    // The port must parse whole as a base-10 number in 0..65535: "2101" is stored, "70000" or
    // "21x" leaves the port as it was; the return value covers only the address.
    if (port_text.empty() || *end != '\0' || value < 0 || value > 65535)
        LOG_ERROR("no usable port \"%s\": kept", port_text.c_str());
    else
        *port = static_cast<int32_t>(value);
    return ok;
}

int TcpClient(Ctx &c)
{
    // selector 1 makes this channel's later "cors srctable" fill the client block; data link 4 is
    // stored and a running client thread is stopped before its block is rewritten.
    Channel_TcpMode = 1;
    c.ch->selector = 1;
    SetByte(ITEM_DATA_LINK, 4);
    if (NtripClient_Thread)
        DestroyNtripClientThread();
    NtripClientBlock client{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
    // Enabled by the exchange that follows, together with its request for
    // the source table: enabled here, the manager could start a client that
    // asks the caster for the mount point instead.
    client.Enable = 0;
    // The block is stored whatever ParseAddress returns.
    ParseAddress(c, client.CasterIP, &client.CasterPort);
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_CLIENT, &client);
    // The follow-up acts on tcp_client_request; the result differs per channel, -1001 on Bluetooth
    // and 15 on OTG.
    c.ch->tcp_client_request = 1;
    return c.bt() ? BT_RESULT_TCP_CLIENT : OTG_RESULT_TCP_CLIENT;
}

int TcpServer(Ctx &c)
{
    Channel_TcpMode = 1;
    SetByte(ITEM_DATA_LINK, 3);
    // selector 0 makes a later "cors srctable" on this channel fill the server block.
    c.ch->selector = 0;
    if (NtripServer_Thread)
        DestroyNtripServerThread();
    // The server block is only read into pending_server here, enabled and given the address; share
    // memory gets it when "cors srctable" has added the mount point.
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &c.ch->pending_server);
    c.ch->pending_server.Enable = 1;
    ParseAddress(c, c.ch->pending_server.CasterIP, &c.ch->pending_server.CasterPort);
    return c.bt() ? CHANNEL_RESULT_DONE : CHANNEL_RESULT_OTG_TCP_SERVER;
}

int CorsSrctable(Ctx &c)
{
    // The radio is switched off first, whichever branch follows.
    J61_RadioCtrl(0);
    int tokens = TokenCount(c);
    std::string mount = Token(c, 6);
    // User is word 7 and password word 8, taken only when the line has that many words; absent
    // ones leave the block's fields as they were.
    std::string user = tokens > 6 ? Token(c, 7) : std::string();
    std::string password = tokens > 7 ? Token(c, 8) : std::string();
    if (c.ch->selector == 1) {
        NtripClientBlock client{};
        GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
        Com1_CopyText(client.MountPoint, sizeof client.MountPoint, mount);
        // The client's user and password pass through Com1_SerialRule; the server branch copies
        // them as given.
        if (tokens > 6)
            Com1_CopyText(client.User, sizeof client.User, Com1_SerialRule(user));
        if (tokens > 7)
            Com1_CopyText(client.Password, sizeof client.Password, Com1_SerialRule(password));
        SetReceiverConfigParaToShareMemory(ITEM_NTRIP_CLIENT, &client);
        NtripServerBlock server{};
        GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &server);
        // Selecting the client disables the server block and sets the monitor states to client 1,
        // server 0.
        server.Enable = 0;
        SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &server);
        Com1_SetMonitorByte(MONITOR_NTRIP_CLIENT_STATE, 1);
        Com1_SetMonitorByte(MONITOR_NTRIP_SERVER_STATE, 0);
    } else if (c.ch->selector == 0) {
        NtripClientBlock client{};
        GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
        client.Enable = 0;
        SetReceiverConfigParaToShareMemory(ITEM_NTRIP_CLIENT, &client);
        NtripServerBlock &server = c.ch->pending_server;
        Com1_CopyText(server.MountPoint, sizeof server.MountPoint, mount);
        if (tokens > 6)
            Com1_CopyText(server.User, sizeof server.User, user);
        if (tokens > 7)
            Com1_CopyText(server.Password, sizeof server.Password, password);
        // The server block is written disabled, settle_ms passes, then it is written again enabled
        // with the DS update flag set, so share memory sees an off-then-on change.
        server.Enable = 0;
        SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &server);
        Com1_SleepMs(ChannelTimes.settle_ms);
        server.Enable = 1;
        Com1_SetMonitorByte(MONITOR_DS_UPDATE_FLAG, 1);
        SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &server);
        // OTG also raises message_list_request for its follow-up.
        if (!c.bt())
            c.ch->message_list_request = 1;
    } else {
        // Any selector other than 0 or 1 changes nothing here beyond the radio switched off above.
        LOG_ERROR("cors srctable without TCP Client or TCP Server before it: ignored");
    }
    return CHANNEL_RESULT_DONE;
}

// A "$$" frame starting at the word, to the end of the line.
std::string_view FrameAt(const Ctx &c, const char *word)
{
    // The calling row matched the word with Has, so find does not return npos; the frame runs to
    // the end of the line, CR LF included.
    return c.line.substr(c.line.find(word));
}

int RadioConfig(Ctx &c)
{
    std::string_view frame = FrameAt(c, "$$0000");
    // A frame must decode and hold at least 17 bytes, the last field read being byte 16; otherwise
    // nothing changes.
    if (!DecodeRadioMessage(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), RADIO_FRAME_CONFIG) ||
        frame.size() < 17)
        return CHANNEL_RESULT_DONE;
    RadioBlock radio{};
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    Radio_SetRelayState(1);
    // Frequency is cleared first, so whatever of it lies past the seven bytes copied from 7..13
    // stays zero; bytes 14, 15 and 16 give work mode, protocol and power.
    std::memset(radio.Frequency, 0, sizeof radio.Frequency);
    std::memcpy(radio.Frequency, frame.data() + 7, 7);
    radio.Workmode = static_cast<uint8_t>(frame[14]);
    radio.Protocol = static_cast<uint8_t>(frame[15]);
    radio.Power = static_cast<uint8_t>(frame[16]);
    // UART1 and switch 0 are set and the radio powered, 3000 ms settle when it was off, before the
    // whole frame goes to the radio's UART; only then is the block stored and saved.
    J61_Uart1Ctrl(1);
    Com1_SetSwitch(0, 1);
    RadioOnSettled(3000);
    Write_Msg_To_Uart(&Uart2Info, frame.data(), static_cast<int>(frame.size()));
    SetReceiverConfigParaToShareMemory(ITEM_RADIO, &radio);
    PostMonitorOperate(OP_SAVE_60);
    return CHANNEL_RESULT_DONE;
}

int RadioQuery(Ctx &c)
{
    std::string_view frame = FrameAt(c, "$$0011");
    // A frame that fails to decode gives the same result with nothing sent.
    if (!DecodeRadioMessage(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), RADIO_FRAME_QUERY))
        return CHANNEL_RESULT_RADIO_QUERY;
    RadioOnSettled(4000);
    Radio_SetRelayState(1);
    J61_Uart1Ctrl(1);
    Com1_SetSwitch(0, 1);
    // sizeof minus one drops each array's NUL; the received line goes between the two fixed
    // commands, without its CR LF and then with one of its own.
    static const char kAsk[] = "$$01log radioinfo\r\n", kOutput[] = "$$01SET COM3 OUTPUT\r\n";
    std::string body = WithoutLineEnd(c.line);
    Write_Msg_To_Uart(&Uart2Info, kAsk, sizeof kAsk - 1);
    Write_Msg_To_Uart(&Uart2Info, body.data(), static_cast<int>(body.size()));
    Write_Msg_To_Uart(&Uart2Info, "\r\n", 2);
    Write_Msg_To_Uart(&Uart2Info, kOutput, sizeof kOutput - 1);
    return CHANNEL_RESULT_RADIO_QUERY;
}

int RadioSetting(Ctx &c)
{
    std::string_view frame = FrameAt(c, "$$RS");
    if (!DecodeRadioMessage(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), RADIO_FRAME_RS_CHANNEL))
        return CHANNEL_RESULT_RADIO_SETTING;
    Radio_SetRelayState(1);
    char first[11] = {};
    // At most 10 bytes go into 11 zeroed ones, so the copy always ends in a NUL; a 7-byte frame
    // fills 7 and leaves the rest zero.
    std::memcpy(first, frame.data(), frame.size() < 10 ? frame.size() : 10);
    // Radio_KeepAnswer is called only when set.
    if (Radio_KeepAnswer)
        Radio_KeepAnswer(first);
    std::string body = WithoutLineEnd(c.line);
    // The line goes to the OEM board without its CR LF.
    GNSS_WriteCMDToOEM(&GNSSUartInfo, body.data(), static_cast<int>(body.size()));
    return CHANNEL_RESULT_RADIO_SETTING;
}

int GnssSwitchFrame(Ctx &c)
{
    std::string_view frame = FrameAt(c, "$$RA");
    // Byte 6 selects the action, so shorter frames are ignored.
    if (frame.size() < 7)
        return CHANNEL_RESULT_SWITCH_FRAME;
    char what = frame[6];
    // '1' or '0' sets switch 2, beeps, saves and acknowledges with a fixed frame; '2' answers the
    // current state, '1' only when switch 2 is 1; any other byte gets no reply.
    if (what == '1' || what == '0') {
        Com1_SetSwitch(2, what == '1' ? 1 : 0);
        SystemBeep(3);
        PostMonitorOperate(OP_SAVE_61);
        static const uint8_t kDone[] = {'$', '$', 'R', 'A', 0xB1, 0x00, 0xA2, '\r', '\n'};
        Reply(c, kDone, sizeof kDone);
    } else if (what == '2') {
        bool on = Com1_GetSwitch(2) == 1;
        // The byte after the state character is chosen with it, one value for on and another for
        // off.
        const uint8_t answer[] = {'$', '$', 'R', 'A', 0xB1, 0x01, static_cast<uint8_t>(on ? '1' : '0'),
                                  static_cast<uint8_t>(on ? 0x92 : 0x93), '\r', '\n'};
        Reply(c, answer, sizeof answer);
    }
    return CHANNEL_RESULT_SWITCH_FRAME;
}

int PowerOffFrame(Ctx &c)
{
    std::string_view frame = FrameAt(c, "$$SG");
    // Bytes 4 to 6 must hold fixed values before power-off is posted; anything else is ignored
    // with the same result.
    if (frame.size() >= 7 && static_cast<uint8_t>(frame[4]) == 0xB8 && frame[5] == 0 &&
        static_cast<uint8_t>(frame[6]) == 0xAC)
        PostMonitorOperate(OP_POWER_OFF);
    return CHANNEL_RESULT_SWITCH_FRAME;
}

int ExternalComStart(Ctx &c)
{
    // The baud rate is word 5, read with strtol.
    long baud = std::strtol(Token(c, 5).c_str(), nullptr, 10);
    Com1_RoutePin(1);
    SetByte(ITEM_DATA_LINK, 2);
    // Data link 2 is saved to the configuration and flushed before COM1 is reconfigured; a failed
    // flush is only logged.
    WriteTolvanConfigPara(&TolvanConfig);
    if (Platform_Sync() != 0)
        LOG_ERROR("external COM: sync after saving the data link failed");
    // COM1 is reconfigured only when its descriptor is above 0.
    if (Com1Info.fd > 0)
        Set_Uart_Port(Com1Info.fd, static_cast<int>(baud), 8, 'N', 1);
    nf3303_app.serial_passthrough = 1;
    return CHANNEL_RESULT_TO_BOARD;
}

int ExternalComEnd(Ctx &)
{
    // Undoes the start: route 0, passthrough off and COM1 back to COM1_BAUD, 8N1.
    Com1_RoutePin(0);
    nf3303_app.serial_passthrough = 0;
    if (Com1Info.fd > 0)
        Set_Uart_Port(Com1Info.fd, COM1_BAUD, 8, 'N', 1);
    return CHANNEL_RESULT_TO_BOARD;
}

int ToBoardAtOnce(Ctx &c)
{
    // The line goes out whole, CR LF included, unlike the other rows that forward to the board.
    GNSS_WriteCMDToOEM(&GNSSUartInfo, c.line.data(), static_cast<int>(c.line.size()));
    return CHANNEL_RESULT_TO_BOARD;
}

int RadioJump(Ctx &c)
{
    SetByte(ITEM_DATA_LINK, 2);
    std::string body = WithoutLineEnd(c.line);
    GNSS_WriteCMDToOEM(&GNSSUartInfo, body.data(), static_cast<int>(body.size()));
    return CHANNEL_RESULT_TO_BOARD;
}

int Corrections(Ctx &c)
{
    size_t at = c.line.find("$$VD");
    std::string_view frame = c.line.substr(at);
    // The frame's length is byte 5 plus 9: byte 5 = 20 means 29 bytes. Frames of 5 bytes or fewer,
    // or shorter than that length, are rejected before anything changes.
    int length = frame.size() > 5 ? static_cast<uint8_t>(frame[5]) + 9 : 0;
    if (length == 0 || static_cast<size_t>(length) > frame.size()) {
        LOG_ERROR("\"$$VD\" frame of %zu bytes shorter than it says (%d): not taken", frame.size(), length);
        return CHANNEL_RESULT_VD;
    }
    // Work mode is written only when not already 0, but OP_WORK_MODE is posted in both cases.
    if (GetByte(ITEM_WORK_MODE) != 0)
        SetByte(ITEM_WORK_MODE, 0);
    PostMonitorOperate(OP_WORK_MODE);
    // The frame is copied into the channel and flagged new for the follow-up; data link 5 is
    // stored after it.
    std::memcpy(c.ch->vd_frame, frame.data(), static_cast<size_t>(length));
    c.ch->vd_length = length;
    c.ch->vd_new = 1;
    SetByte(ITEM_DATA_LINK, 5);
    NtripClientBlock client{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
    // An enabled NTRIP client is disabled; a disabled block is not rewritten.
    if (client.Enable) {
        client.Enable = 0;
        SetReceiverConfigParaToShareMemory(ITEM_NTRIP_CLIENT, &client);
    }
    // Only a radio this channel switched on with "set datalink com3 on" is switched off.
    if (c.ch->radio_switched_on) {
        J61_RadioCtrl(0);
        c.ch->radio_switched_on = 0;
    }
    return CHANNEL_RESULT_VD;
}

int StationInfo(Ctx &c)
{
    c.ch->si_requested = 1;
    Com1_RoutePin(0);
    Otg_SetMode(0);
    Otg_ClearLineBuffer();
    char hw[16] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_HW_VERSION, hw);
    // The last byte is forced to NUL, so the version is at most 15 characters even when the item
    // fills all 16.
    hw[15] = '\0';
    uint8_t info[SI_INFO_SIZE];
    int n = Encode_SIInfo(hw, info);
    // The encoded answer is sent three times, reply_gap_ms apart; n of 0 or less sends nothing.
    for (int i = 0; i < 3 && n > 0; ++i) {
        if (i)
            Com1_SleepMs(ChannelTimes.reply_gap_ms);
        Reply(c, info, n);
    }
    return CHANNEL_RESULT_VERSION;
}

int Dizoveded(int on)
{
    // On: smart-station work mode and station state 1; off: work mode 0 and station state 2.
    SetByte(ITEM_WORK_MODE, on ? WORK_MODE_SMART_STATION : 0);
    PostMonitorOperate(OP_WORK_MODE);
    Com1_SetMonitorByte(MONITOR_STATION_STATE, on ? 1 : 2);
    return CMD_RESULT_INS;
}

int Restart(Ctx &)
{
    // Only a switch 2 value of 0 is changed, to 2; the save is posted before the restart.
    if (Com1_GetSwitch(2) == 0)
        Com1_SetSwitch(2, 2);
    PostMonitorOperate(OP_SAVE_61);
    PostMonitorOperate(OP_RESTART);
    return CMD_RESULT_ACTION;
}

double IntervalAfter(const Ctx &c, const char *word)
{
    // The word is found in the body, since the row matched it in the line and it holds no CR LF;
    // the number after it is read with sscanf.
    std::string rest(c.body.substr(c.body.find(word) + std::strlen(word)));
    double interval = 1.0;
    // A missing number, one not above 0 (NaN too), or one over 86400 gives 1.0: "ontime 0.2" gives
    // 0.2, "ontime 0" gives 1.0.
    if (std::sscanf(rest.c_str(), "%lf", &interval) != 1 || !(interval > 0) || interval > 86400)
        interval = 1.0;
    return interval;
}

int UnlogAll(Ctx &c)
{
    // Without "thisport" every port's output is dropped; with it only this port's controller
    // outputs stop: tilt and status off and both INS outputs cleared.
    if (c.line.find("thisport") == std::string_view::npos) {
        ControllerOutputs.unlog_all_ports = 1;
    } else {
        ControllerOutputs.unlog_all_ports = 0;
        ControllerOutputs.tilt_on = 0;
        ControllerOutputs.status_on = 0;
        InsRtk_SetOutput(INS_CMPT_ID, 0, 0);
        InsRtk_SetOutput(INS_M177_ID, 0, 0);
    }
    // Either way the follow-up restores the default output, and the result, -1, forwards the line
    // too.
    c.ch->default_output_request = 1;
    return CHANNEL_RESULT_UNLOGALL;
}

int CompVersion(Ctx &c)
{
    uint8_t message[512];
    // Built once and sent twice; a build of 0 or fewer bytes sends nothing.
    int n = Com1_BuildCompVersion(message, sizeof message);
    for (int i = 0; i < 2 && n > 0; ++i)
        Reply(c, message, n);
    return CMD_RESULT_COMP_VERSION;
}

// A COM1 command, with its own result on every channel.
template <int (*F)(const Com1Line &)>
int Line(Ctx &c)
{
    // The handler sees the Ctx's Com1Line: lower-cased on COM1, the body as received on the
    // channels.
    return F(c.com1());
}

// A COM1 command whose result the Bluetooth and OTG channels give as R.
template <int (*F)(const Com1Line &), int R>
int Reports(Ctx &c)
{
    // The handler runs on every channel; only the result the channels see is replaced by R, so
    // "set insrtk on" on Bluetooth answers -25.
    int result = F(c.com1());
    return c.on_com1() ? result : R;
}

// COM1's command F, the Bluetooth and OTG channels' G.
template <int (*F)(const Com1Line &), int (*G)(Ctx &)>
int Either(Ctx &c)
{
    return c.on_com1() ? F(c.com1()) : G(c);
}

// "reset" on COM1 resets the OEM board, unless an OEM update holds it.
int Com1Reset(const Com1Line &)
{
    // Declined, the search goes on; no later COM1 row matches "reset", so the line ends in
    // Com1Cmd_Otherwise.
    if (oem_update)
        return kDecline;
    Com1_RoutePin(1);
    Com1_Console("The oem board is about to reset!\r");
    return CMD_RESULT_ACTION;
}

int InsRtkReset(const Com1Line &)
{
    insrtk_reset();
    return CMD_RESULT_INS;
}

int InsRtkInit(const Com1Line &)
{
    InsRtk_Init();
    return CMD_RESULT_INS;
}

// Rows are tried top to bottom and the first that matches on the channel and does not decline
// wins, so a row shadows later rows whose words it also finds: "log compversiona" stands before
// "log compversion", and on Bluetooth "log version" also takes "log versionb". Channel words are
// cased as received and Is words carry CR LF, as in "TCP Client" and "gnss on\r\n".
#define HAS(w) Word{M::Has, w}
#define IS(w) Word{M::Is, w}
#define BEGINS(w) Word{M::Begins, w}

// Rows of one command that COM1 and the channels test in different places
// (their orders differ) stay apart, so that every channel finds what it did.
const Row kRows[] = {
    {kCom1, {HAS("set datalink radio on")}, Line<Com1Cmd_RadioOn>},
    {kChannels, {IS("set datalink com3 on\r\n")}, RadioOn},
    {kCom1, {HAS("set datalink radio off")}, Line<Com1Cmd_RadioOff>},
    {kChannels, {IS("set datalink com3 off\r\n")}, RadioOff},
    {kCom1, {HAS("ec20 debug open"), HAS("os debug open")}, [](Ctx &) { Com1_DebugOutput = 1; return CMD_RESULT_ACTION; }},
    {kCom1, {HAS("ec20 debug close"), HAS("os debug close")}, [](Ctx &) { Com1_DebugOutput = 0; return CMD_RESULT_ACTION; }},
    {kCom1, {HAS("dizoveded debug open")}, [](Ctx &) { flag_dizoveded_dbg = 1; return CMD_RESULT_ACTION; }},
    {kCom1, {HAS("dizoveded debug close")}, [](Ctx &) { flag_dizoveded_dbg = 0; return CMD_RESULT_ACTION; }},
    {kCom1, {HAS("log newfeatures")}, Line<Com1Cmd_NewFeatures>},
    {kCom1, {HAS("set sn")}, Line<Com1Cmd_SetSerial>},
    {kCom1, {HAS("set hwversion")}, Line<Com1Cmd_SetHwVersion>},
    {kCom1, {IS("ec20 rewrite"), IS("os rewrite")}, Line<Com1Cmd_Rewrite>},
    {kCom1, {IS("ec20 rewrite done"), IS("os rewrite done")}, Line<Com1Cmd_RewriteDone>},
    {kCom1, {HAS("trans configfile")}, Line<Com1Cmd_TransConfig>},
    {kCom1, {HAS("replace configfile")}, Line<Com1Cmd_ReplaceConfig>},
    {kCom1, {HAS("fdisk emmc")}, Line<Com1Cmd_FdiskEmmc>},
    {kCom1, {HAS("ec20 freset"), HAS("os freset"), IS("freset")},
     [](Ctx &) { PostMonitorOperate(OP_FACTORY_RESET); return CMD_RESULT_ACTION; }},
    {kBt, {IS("freset"), IS("freset\r\n")}, [](Ctx &) { PostMonitorOperate(OP_FACTORY_RESET); return CMD_RESULT_ACTION; }},
    {kCom1 | kBt, {IS("debug"), IS("debug\r\n")}, Reports<Com1Cmd_DebugMode, CHANNEL_RESULT_DONE>},
    {kChannels, {IS("saveconfig\r\n")}, [](Ctx &) { PostMonitorOperate(OP_SAVE_61); return CHANNEL_RESULT_SAVECONFIG; }},
    {kBt, {HAS("log loglista"), HAS("log bestposb")}, [](Ctx &) { nf3303_app.log_request_seen = 1; return CHANNEL_RESULT_SAVECONFIG; }},
    {kCom1, {HAS("log ec20 version"), HAS("log os version")}, [](Ctx &) { return COM1_RESULT_VERSION; }},
    {kBt, {IS("log ec20 version\r\n"), IS("log os version\r\n")}, [](Ctx &) { return CHANNEL_RESULT_DONE; }},
    {kCom1, {HAS("log ec20 sn"), HAS("log os sn")}, [](Ctx &) { return COM1_RESULT_IDENTITY; }},
    {kCom1, {HAS("log autotest")}, Line<Com1Cmd_Autotest>},
    {kCom1, {HAS("tst connect lemo uhfcmd")}, Line<Com1Cmd_LemoUhf>},
    {kChannels, {IS("tst connect lemo uhfcmd\r\n"), IS("tst connect com3 uhfcmd\r\n")},
     [](Ctx &) { Com1_SetSwitch(0, 1); J61_Uart1Ctrl(1); return CHANNEL_RESULT_DONE; }},
    {kCom1, {HAS("tst connect lemo lcd")}, Line<Com1Cmd_LemoLcd>},
    {kChannels, {IS("tst connect lemo lcd\r\n")}, [](Ctx &) { J61_Uart1Ctrl(0); Com1_SetSwitch(0, 0); return CHANNEL_RESULT_DONE; }},
    {kCom1, {HAS("tst connect lemo com1")}, [](Ctx &) { Com1_RoutePin(0); return COM1_RESULT_SWITCH; }},
    {kChannels, {IS("tst connect lemo com1\r\n")}, [](Ctx &) { Com1_RoutePin(0); return CHANNEL_RESULT_DONE; }},
    {kCom1, {HAS("os save open")}, [](Ctx &) { flag_save_open = 1; return COM1_RESULT_SWITCH; }},
    {kCom1, {HAS("os save close")}, [](Ctx &) { flag_save_open = 0; return COM1_RESULT_SWITCH; }},
    {kCom1, {HAS("tst connect lemo ec20"), HAS("tst connect lemo os")}, [](Ctx &) { Com1_RoutePin(1); return COM1_RESULT_ROUTE_MODULE; }},
    {kChannels, {IS("tst connect lemo ec20\r\n"), IS("tst connect lemo os\r\n")}, [](Ctx &) { Com1_RoutePin(1); return CHANNEL_RESULT_DONE; }},
    {kCom1, {HAS("gnss on")}, [](Ctx &c) { return Com1Cmd_GnssPower(c.com1(), 1); }},
    {kChannels, {IS("gnss on\r\n")}, [](Ctx &) { return GnssPower(1); }},
    {kCom1, {HAS("gnss off")}, [](Ctx &c) { return Com1Cmd_GnssPower(c.com1(), 0); }},
    {kChannels, {IS("gnss off\r\n")}, [](Ctx &) { return GnssPower(0); }},
    {kCom1, {HAS("log rawephemb onchanged")}, Line<Com1Cmd_StaticOn>},
    {kChannels, {IS("log rawephemb onchanged\r\n")}, [](Ctx &) { return Rec1(1); }},
    {kCom1, {HAS("unlog rawephemb")}, Line<Com1Cmd_StaticOff>},
    {kChannels, {IS("unlog rawephemb\r\n")}, [](Ctx &) { return Rec1(0); }},
    {kCom1, {HAS("saveconfig")}, [](Ctx &) { PostMonitorOperate(OP_SAVE_61); return COM1_RESULT_SAVECONFIG; }},
    {kAll, {HAS("fix none")},
     [](Ctx &c) {
         // COM1 always changes the work mode; a channel does so only when its selector is 1, after
         // "TCP Client", and otherwise only answers 12.
         if (c.on_com1()) {
             Com1_WorkModeChange(0);
             return COM1_RESULT_FIX_NONE;
         }
         if (c.ch->selector == 1)
             Com1_WorkModeChange(0);
         return CMD_RESULT_WORK_MODE;
     }},
    {kAll, {HAS("fix auto")}, [](Ctx &) { SetByte(ITEM_WORK_MODE, 1); return CMD_RESULT_WORK_MODE; }},
    {kAll, {HAS("fix position")}, Reports<Com1Cmd_FixPosition, CHANNEL_RESULT_FIX_POSITION>},
    {kChannels, {HAS("tst setcors disconn")},
     [](Ctx &) {
         uint8_t state = 0;
         // Each thread is destroyed only when its monitor state is non-zero.
         GetMonitorParaFromShareMemory(MONITOR_NTRIP_CLIENT_STATE, &state);
         if (state)
             DestroyNtripClientThread();
         GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &state);
         if (state)
             DestroyNtripServerThread();
         return CHANNEL_RESULT_DISCONNECT;
     }},
    {kCom1, {HAS("tcp client")}, Line<Com1Cmd_TcpClient>},
    {kChannels, {HAS("TCP Client")}, TcpClient},
    {kCom1, {HAS("tcp server")}, Line<Com1Cmd_TcpServer>},
    {kChannels, {HAS("TCP Server")}, TcpServer},
    {kAll, {HAS("cors srctable")}, Either<Com1Cmd_CorsSrctable, CorsSrctable>},
    {kCom1, {IS("$$01lcdreset")}, Line<Com1Cmd_LcdReset>},
    {kCom1, {IS("$$01radioreset")}, Line<Com1Cmd_RadioReset>},
    {kAll, {HAS("$$0000")}, Either<Com1Cmd_RadioConfig, RadioConfig>},
    {kChannels, {HAS("$$0011")}, RadioQuery},
    {kChannels, {HAS("$$RS")}, RadioSetting},
    {kChannels, {HAS("$$RA")}, GnssSwitchFrame},
    {kChannels, {HAS("$$SG")}, PowerOffFrame},
    {kBt, {HAS("set external com3 start")}, ExternalComStart},
    {kBt, {HAS("set external com3 end")}, ExternalComEnd},
    {kBt, {HAS("com com1")}, ToBoardAtOnce},
    {kBt, {HAS("$$RI")}, [](Ctx &) { return CHANNEL_RESULT_TO_BOARD; }},
    {kChannels, {HAS("$$RJ")}, RadioJump},
    {kChannels, {HAS("$$VD")}, Corrections},
    {kBt, {HAS("$$SI")}, StationInfo},
    {kBt, {BEGINS("set cpufreq")}, [](Ctx &) { return CHANNEL_RESULT_IGNORED; }},
    {kChannels, {HAS("log modelfeaturesb")}, [](Ctx &c) { c.ch->model_features_request = 1; return CHANNEL_RESULT_MODEL_FEATURES; }},
    {kBt, {HAS("log version")}, [](Ctx &c) { c.ch->version_request = 1; return CHANNEL_RESULT_VERSION; }},
    {kOtg, {HAS("log versionb")}, [](Ctx &c) { c.ch->version_request = 1; return CHANNEL_RESULT_VERSION; }},
    {kAll, {HAS("lumecloud")}, Reports<Com1Cmd_Cloud, CMD_RESULT_INS>},
    {kAll, {HAS("dizoveded on")}, [](Ctx &c) { return c.on_com1() ? Com1Cmd_Dizoveded(c.com1(), 1) : Dizoveded(1); }},
    {kAll, {HAS("dizoveded off")}, [](Ctx &c) { return c.on_com1() ? Com1Cmd_Dizoveded(c.com1(), 0) : Dizoveded(0); }},
    {kCom1, {HAS("tst wifi up")}, [](Ctx &c) { return Com1Cmd_Wifi(c.com1(), 1); }},
    {kCom1, {HAS("tst wifi down")}, [](Ctx &c) { return Com1Cmd_Wifi(c.com1(), 0); }},
    {kCom1, {HAS("at+csq")}, Line<Com1Cmd_Csq>},
    {kCom1, {HAS("at+cgsn")}, Line<Com1Cmd_Imei>},
    {kCom1, {HAS("unlogall")}, [](Ctx &) { OEM_DEFAULT_CMD(); return CMD_RESULT_NONE; }},
    {kCom1, {HAS("eg25 update")}, Line<Com1Cmd_SerialUpdate>},
    {kAll, {IS("reset"), IS("reset\r\n")}, Either<Com1Reset, Restart>},
    {kChannels, {HAS("log tiltcompensationparab ontime")},
     [](Ctx &c) {
         // The interval is kept and also given to the INS tilt output.
         ControllerOutputs.tilt_interval = IntervalAfter(c, "log tiltcompensationparab ontime");
         ControllerOutputs.tilt_on = 1;
         InsRtk_SetOutput(INS_CMPT_ID, 1, ControllerOutputs.tilt_interval);
         return CHANNEL_RESULT_TILT_ON;
     }},
    {kChannels, {HAS("unlog tiltcompensationparab\r\n")},
     [](Ctx &) {
         ControllerOutputs.tilt_on = 0;
         InsRtk_SetOutput(INS_CMPT_ID, 0, 0);
         return CHANNEL_RESULT_TILT_OFF;
     }},
    // The tilt-sensor status goes with the tilt output, at its pace.
    {kBt, {IS("log tiltsensorstatusb"), IS("log tiltsensorstatusb\r\n")},
     [](Ctx &) {
         InsRtk_SetOutput(INS_M177_ID, 1, 0.1);
         return CHANNEL_RESULT_IGNORED;
     }},
    {kBt, {IS("unlog tiltsensorstatusb\r\n")}, [](Ctx &) { InsRtk_SetOutput(INS_M177_ID, 0, 0); return CHANNEL_RESULT_IGNORED; }},
    {kChannels, {HAS("log insrtkstatusb ontime")},
     [](Ctx &c) {
         // Only stored; no INS output is started here.
         ControllerOutputs.status_interval = IntervalAfter(c, "log insrtkstatusb ontime");
         ControllerOutputs.status_on = 1;
         return CHANNEL_RESULT_INS_STATUS_ON;
     }},
    {kChannels, {HAS("unlog insrtkstatusb\r\n")}, [](Ctx &) { ControllerOutputs.status_on = 0; return CHANNEL_RESULT_INS_STATUS_OFF; }},
    {kAll, {HAS("set antheight")}, Reports<Com1Cmd_AntHeight, CMD_RESULT_ANT_HEIGHT>},
    {kAll, {HAS("insrtk reset")}, Reports<InsRtkReset, CHANNEL_RESULT_INS_RESET>},
    {kAll, {HAS("insrtk init")}, Reports<InsRtkInit, CHANNEL_RESULT_INS_RESET>},
    {kAll, {HAS("set rtkfreq ")}, Reports<Com1Cmd_RtkFreq, CMD_RESULT_INS>},
    {kAll, {HAS("rtkdynamics ")}, Reports<Com1Cmd_RtkDynamics, CMD_RESULT_INS>},
    {kAll, {HAS("set insrtk on")}, Reports<Com1Cmd_InsOn, CHANNEL_RESULT_INS_ON>},
    {kCom1, {HAS("tst ins debug 3")}, [](Ctx &) { ins_debug = 1; return CMD_RESULT_INS; }},
    {kCom1, {HAS("set insrtk off")}, Line<Com1Cmd_InsOff>},
    {kCom1, {HAS("set insrtk spath ")}, Line<Com1Cmd_InsSpath>},
    {kCom1, {HAS("get insrtk infor")}, Line<Com1Cmd_InsInfo>},
    {kAll, {HAS("set insrtk fastinit ")}, Line<Com1Cmd_InsFastInit>},
    {kChannels, {HAS("set insrtk off")}, Reports<Com1Cmd_InsOff, CHANNEL_RESULT_INS_OFF>},
    {kAll, {HAS("insrtk debug ")}, Reports<Com1Cmd_InsDebug, CMD_RESULT_INS>},
    {kAll, {HAS("tst ins fake ")}, Reports<Com1Cmd_InsFake, CHANNEL_RESULT_INS_FAKE>},
    {kAll, {HAS("tst ins sam ")}, Reports<Com1Cmd_InsSample, CHANNEL_RESULT_INS_SAMPLE>},
    {kAll, {HAS("tst ins stat ")}, Reports<Com1Cmd_InsStat, CHANNEL_RESULT_INS_STAT>},
    {kChannels, {HAS("interfacemode com2 auto auto on")}, [](Ctx &) { return CHANNEL_RESULT_INS_SAMPLE; }},
    {kChannels, {BEGINS("unlogall")}, UnlogAll},
    {kCom1, {HAS("log compversiona")}, Line<Com1Cmd_CompVersionText>},
    {kCom1 | kBt, {HAS("log compversion")}, Either<Com1Cmd_CompVersion, CompVersion>},
    {kCom1, {HAS("wifipw reset")}, Line<Com1Cmd_WifiPasswordReset>},
    {kCom1, {HAS("set rtd on")}, Line<Com1Cmd_SetRtd>},
    {kCom1, {HAS("set configfile update")}, Line<Com1Cmd_ConfigUpdate>},
    {kCom1, {HAS("update time")}, Line<Com1Cmd_UpdateTime>},
    {kCom1, {HAS("oem update")}, Line<Com1Cmd_OemUpdate>},
    {kCom1, {HAS("set tool")}, Line<Com1Cmd_SetTool>},
    {kCom1, {HAS("ftp debug")}, Line<Com1Cmd_FtpDebug>},
    {kCom1, {HAS("sync os")}, Line<Com1Cmd_SyncOs>},
    {kBt, {HAS("os save open")}, [](Ctx &) { flag_save_open = 1; return CHANNEL_RESULT_SAVE_FLAG; }},
    {kBt, {HAS("os save close")}, [](Ctx &) { flag_save_open = 0; return CHANNEL_RESULT_SAVE_FLAG; }},
};

#undef HAS
#undef IS
#undef BEGINS

int Interpret(Ctx &c)
{
    for (const Row &row : kRows) {
        // The channel bit is tested first, so rows of other channels are never matched or run.
        if (!(row.channels & c.channel) || !Matches(row, c))
            continue;
        int result = row.handler(c);
        if (result != kDecline)
            return result;
    }
    // An unanswered channel line gives CMD_RESULT_NONE, which forwards it; COM1 goes to
    // Com1Cmd_Otherwise.
    return c.on_com1() ? Com1Cmd_Otherwise(c.com1()) : CMD_RESULT_NONE;
}

unsigned ChannelBit(int kind)
{
    // Any kind other than CHANNEL_BT maps to OTG.
    return kind == CHANNEL_BT ? CMD_ON_BT : CMD_ON_OTG;
}

}  // namespace

int CommandTable_Rows()
{
    return static_cast<int>(std::size(kRows));
}

unsigned CommandTable_Channels(int row)
{
    // Out of range gives mask 0, which no channel matches.
    return row >= 0 && row < CommandTable_Rows() ? kRows[row].channels : 0;
}

int CommandTable_Find(unsigned channel, std::string_view line)
{
    // Only matching runs, no handler, so a row whose handler would decline is still reported; the
    // text is used as given, so COM1 callers pass it lower-cased and trimmed and channel callers
    // with its CR LF.
    Ctx c{channel, nullptr, line, line, Com1Line{line, line}};
    for (int i = 0; i < CommandTable_Rows(); ++i)
        if ((kRows[i].channels & channel) && Matches(kRows[i], c))
            return i;
    return -1;
}

int Channel_FindRow(int kind, const char *line, int length)
{
    if (!line || length <= 0)
        return -1;
    return CommandTable_Find(ChannelBit(kind), std::string_view(line, static_cast<size_t>(length)));
}

int Channel_Interpret(CommandChannel *channel, const char *line, int length)
{
    if (!channel || !line || length <= 0)
        return CMD_RESULT_NONE;
    std::string_view text(line, static_cast<size_t>(length));
    std::string_view body = text;
    // Only one trailing CR LF leaves the body, while the line keeps it for matching: "gnss on\r\n"
    // matches IS("gnss on\r\n") and splits into words as "gnss on".
    if (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n")
        body.remove_suffix(2);
    // Both Com1Line forms are the body, so words keep the received case.
    Ctx c{ChannelBit(channel->kind), channel, text, body, Com1Line{body, body}};
    int result = Interpret(c);
    LOG_DETAIL("%s line \"%.*s\": %d", channel->kind == CHANNEL_BT ? "bt" : "otg", static_cast<int>(body.size()),
               body.data(), result);
    return result;
}

// The COM1 interpreter on a line whose lower-cased and received forms are
// both known (the framing keeps the received form for values).
int Com1_InterpretLine(const char *lower, const char *original, int length)
{
    if (!lower || length <= 0)
        return CMD_RESULT_NONE;
    // Checked before trimming: update chunks reach the handler with every byte as read.
    if (EC20_upflag) {
        // Serial-update mode: the chunk is the self-update's, not commands
        // (every chunk: a frame's tail may come in a read of its own).
        if (SerialUpdate_HandleChunk(reinterpret_cast<const uint8_t *>(lower), length) > 0)
            return COM1_RESULT_SERIAL_UPDATE;
        return CMD_RESULT_NONE;
    }
    size_t n = static_cast<size_t>(length);
    // Trailing CR and LF in any order are dropped: "fix auto\r\n" of length 10 leaves n = 8.
    while (n > 0 && (lower[n - 1] == '\n' || lower[n - 1] == '\r'))
        --n;
    std::string_view text(lower, n);
    // On COM1 line and body are the same trimmed lower-case text and ch is null, so COM1 rows must
    // never reach channel state.
    Ctx c{CMD_ON_COM1, nullptr, text, text, Com1Line{text, std::string_view(original ? original : lower, n)}};
    int result = Interpret(c);
    LOG_DETAIL("com1 line \"%.*s\": %d", static_cast<int>(n), lower, result);
    return result;
}
