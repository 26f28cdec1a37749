/*
 * Serves the display panel's serial line. Received chunks are split into DisplayText records by
 * Display_ParseText, and Display_HandleChunk turns them into actions on configuration items, the
 * radio, static recording, WLAN and the firmware loader, except while a firmware update owns the
 * loader's answers. Display_Attach puts the line on the device event loop. There a once-a-second
 * cycle sends the host record to the GNSS board and arms a one-shot timer that later sends the
 * status message to the panel and steps the radio relay. The version check moves through
 * CheckVerOnce, advanced by the panel and radio answers and by
 * UartToPanel_RadioSwitch_CloseTimer2.
 */
#include "panel/display.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "bluetooth/bt_send.h"
#include "command/com1.h"
#include "command/com1_actions.h"
#include "command/otg_send.h"
#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "core/device_table.h"
#include "device/device_loop.h"
#include "panel/display_text.h"
#include "gnss/oem_command.h"
#include "gnss/status_decoders.h"
#include "gnss/work_mode.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "record/record_manager.h"
#include "update/panel_firmware.h"

static int debug = 1;

// Version check state: 1 waits for the panel's version, 2 waits for the radio's, 3 has both, and 0
// means the check is over.
std::atomic<int> CheckVerOnce{1};
// Set to 1 by a radio answer of type 37 and to 0 by type 31; other types leave it unchanged.
std::atomic<int> radio_mode{0};
// 1 once radio-on asked for relay mode, 2 while the relay runs (set by Display_RelayStep or
// RadioStatus), 0 after radio-off or relay stop.
std::atomic<int> relay_flag{0};

namespace {

constexpr uint8_t WORK_MODE_DIZOVEDED = 3;

// The device loop.
EventLoop *g_loop = nullptr;
// Counts calls of UartToPanel_RadioSwitch_CloseTimer2 since Display_CheckReset.
int g_check_counter = 0;

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int ToUart2(const void *data, size_t length)
{
    return Write_Msg_To_Uart(&Uart2Info, data, static_cast<int>(length));
}

int ToUart2(const char *text)
{
    return ToUart2(text, std::strlen(text));
}

int ToBoard(const char *text)
{
    return GNSS_WriteCMDToOEM(&GNSSUartInfo, text, static_cast<int>(std::strlen(text)));
}

// Radio power on, with its settling time when it was off.
void RadioOnSettled()
{
    // The power state is read before switching, so the long wait of 3000 applies only when the
    // radio was off; otherwise the wait is 10.
    bool was_on = radio_power_on.load() != 0;
    J61_RadioCtrl(1);
    Platform_FixedWait(was_on ? 10 : 3000);
}

void AskRadioVersion()
{
    // RadioVersion, on the radio's version text, ends this step when CheckVerOnce is 2.
    J61_Uart1Ctrl(1);
    J61_RadioCtrl(1);
    ToUart2("$$01log radioinfo\r\n");
    ToUart2("$$01SET COM3 OUTPUT\r\n");
}

void EndCheck()
{
    // The panel check flag is cleared only when it holds 1; any other value is left as it is.
    if (Dev_Check_Lcd == 1)
        Dev_Check_Lcd = 0;
    CheckVerOnce = 0;
    Ask_version_Timer = 0;
}

void SetWorkMode(uint8_t mode)
{
    // The monitor is notified only on a real change, so repeated panel commands post nothing.
    if (GetConfigByte(ITEM_WORK_MODE) != mode) {
        SetConfigByte(ITEM_WORK_MODE, mode);
        PostMonitorOperate(OP_WORK_MODE);
    }
}

void StaticOn(const DisplayText &t)
{
    static_mode = 1;
    RecordChannelBlock rec{};
    GetReceiverConfigParaFromShareMemory(ITEM_REC1, &rec);
    if (t.has_args) {
        float r = t.rate;
        // The sampling interval is the code of the first EPH entry: the
        // observation log of the recording is requested at that code.  A
        // rate that is not a positive number keeps the code.
        int8_t &code = rec.DS.EPH[0].Interval;
        // A rate below 1 becomes the positive count 1/r capped at 127 (0.25 gives 4). A rate of 1
        // or more becomes its negated whole part, and anything above 128 gives -128 (2.5 gives
        // -2).
        if (r > 0 && r < 1) {
            float hz = 1 / r;
            code = static_cast<int8_t>(hz > 127 ? 127 : static_cast<int>(hz));
        } else if (r >= 1) {
            code = static_cast<int8_t>(r > 128 ? -128 : -static_cast<int>(r));
        }
        rec.RecInterval = static_cast<float>(t.interval);
        rec.RecMaxSpace = t.next;
    }
    Com1_SetStaticRecording(&rec, true);
}

void StaticOff()
{
    RecordChannelBlock rec{};
    GetReceiverConfigParaFromShareMemory(ITEM_REC1, &rec);
    Com1_SetStaticRecording(&rec, false);
}

void Wifi(uint8_t on)
{
    WlanBlock wlan{};
    // The whole WLAN block is read and written back with only Enable changed.
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wlan);
    wlan.Enable = on;
    SetReceiverConfigParaToShareMemory(ITEM_WLAN, &wlan);
    PostMonitorOperate(OP_WLAN);
    // A sync is done only when switching off; its failure is logged and nothing else.
    if (!on && Platform_Sync() != 0)
        LOG_ERROR("panel WLAN off: sync failed");
}

void UpperCase(char *text)
{
    // Only ASCII letters are changed; other bytes pass through as they are.
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z')
            *text = static_cast<char>(*text - 'a' + 'A');
}

void PanelVersion(const DisplayText &t)
{
    char version[64] = {};
    // At most the first six characters of the panel's text are kept.
    std::snprintf(version, sizeof version, "%.6s", t.text);
    UpperCase(version);
    SetReceiverConfigParaToShareMemory(ITEM_DISPLAY_VERSION, version);
    LOG_INFO("display panel version %s", version);
    // Only the first panel version moves the check on to asking the radio; later answers just
    // update the stored version.
    if (CheckVerOnce == 1) {
        AskRadioVersion();
        CheckVerOnce = 2;
    }
}

void RadioVersion(const DisplayText &t)
{
    ToUart2("$$01SET COM3 OUTPUT\r\n");
    SleepMs(50);
    ToUart2("$$01SET COM3 OUTPUT\r\n");
    char text[7] = {};
    std::snprintf(text, sizeof text, "%.6s", t.text);
    UpperCase(text);
    // The text is uppercased and then its first character is forced to 'v', so "V1.2a" is stored
    // as "v1.2A", plus "(K37)" or "(K31)" for those radio types.
    if (text[0])
        text[0] = 'v';
    char version[64] = {};
    if (t.radio_type == 37) {
        radio_mode = 1;
        std::snprintf(version, sizeof version, "%s(K37)", text);
    } else if (t.radio_type == 31) {
        radio_mode = 0;
        std::snprintf(version, sizeof version, "%s(K31)", text);
    } else {
        std::snprintf(version, sizeof version, "%s", text);
    }
    SetReceiverConfigParaToShareMemory(ITEM_RADIO_VERSION, version);
    LOG_INFO("radio version %s", version);
    // The radio answer ends the check's active part here; the next call of
    // UartToPanel_RadioSwitch_CloseTimer2 then runs EndCheck.
    if (CheckVerOnce == 2) {
        J61_Uart1Ctrl(0);
        SystemLastExe(&TolvanConfig);
        CheckVerOnce = 3;
    }
}

void RadioOn()
{
    // In the Dizoveded work mode the station state is set to 2 and a wait of 1000 comes first.
    if (GetConfigByte(ITEM_WORK_MODE) == WORK_MODE_DIZOVEDED) {
        Com1_SetMonitorByte(MONITOR_STATION_STATE, 2);
        Platform_FixedWait(1000);
    }
    // Without relay mode, data link 1 is chosen and the radio is switched on directly. With relay
    // mode, relay_flag is set, and the radio is powered only when the data link is 4 and the fix
    // quality is 4 or 15, the same test Display_RelayStep uses.
    bool relay = GetConfigByte(ITEM_RELAY_MODE) == 1;
    if (relay)
        relay_flag = 1;
    if (!relay) {
        SetConfigByte(ITEM_DATA_LINK, 1);
        Com1_SetSwitch(1, 1);
        J61_RadioCtrl(1);
        PostMonitorOperate(OP_SAVE_61);
        return;
    }
    GGAInfo gga{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    if (GetConfigByte(ITEM_DATA_LINK) == 4 && (gga.quality == 4 || gga.quality == 15)) {
        Com1_SetSwitch(1, 1);
        J61_RadioCtrl(1);
        PostMonitorOperate(OP_SAVE_61);
    }
}

void RadioOff(bool from_relay_command)
{
    // The data link is cleared only when it is 1, so other link choices survive radio-off.
    if (GetConfigByte(ITEM_DATA_LINK) == 1)
        SetConfigByte(ITEM_DATA_LINK, 0);
    relay_flag = 0;
    Com1_SetSwitch(1, 0);
    J61_RadioCtrl(0);
    PostMonitorOperate(OP_SAVE_61);
    // Radio-off implied by a relay-off command leaves the stored radio block enabled; a plain
    // radio-off disables it.
    if (!from_relay_command) {
        RadioBlock radio{};
        GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
        radio.DS.hdr.Enable = 0;
        SetReceiverConfigParaToShareMemory(ITEM_RADIO, &radio);
        PostMonitorOperate(OP_RADIO);
    }
}

void RadioConfigFrame(const uint8_t *chunk, const DisplayText &t)
{
    // Relay state 2 marks the configuration as sent from the panel, so RadioStatus returns the
    // radio's answer on the panel line.
    Radio_SetRelayState(2);
    std::memset(Radio_msg.Frequency, 0, sizeof Radio_msg.Frequency);
    // Seven bytes of the text are copied, with the rest of Frequency zeroed just before.
    std::memcpy(Radio_msg.Frequency, t.text, 7);
    Radio_msg.Workmode = static_cast<uint8_t>(t.params[0]);
    Radio_msg.Protocol = static_cast<uint8_t>(t.params[1]);
    Radio_msg.Power = static_cast<uint8_t>(t.params[2]);
    // Work mode '1' also resets the receiver's work mode to 0 and the station state to 2.
    if (t.params[0] == '1') {
        SetWorkMode(0);
        Com1_SetMonitorByte(MONITOR_STATION_STATE, 2);
    }
    J61_Uart1Ctrl(1);
    RadioOnSettled();
    // The panel's own frame is forwarded unchanged, after the radio has had its settling time.
    ToUart2(chunk + t.start, t.length);
}

// The radio's answer with its CR LF when it follows.
size_t AnswerLength(size_t chunk_length, const DisplayText &t)
{
    size_t n = t.length;
    // With start 5, length 10 and a 17-byte chunk, 5 + 10 + 2 fits, so 12 bytes are sent; a
    // 16-byte chunk gives 10.
    if (t.start + n + 2 <= chunk_length)
        n += 2;
    return n;
}

void ToController(const uint8_t *bytes, size_t length)
{
    // A connected OTG host takes precedence over Bluetooth.
    if (Otg_HostConnected())
        SendMsg2Otg(bytes, static_cast<int>(length));
    else
        SendMsg2BT(bytes, static_cast<int>(length));
}

void StoreRadioInfo(const RadioBlock &from)
{
    // Only the frequency, work mode, protocol and power are merged into the stored block.
    // Radio_Info is then re-read so that it matches share memory.
    RadioBlock radio{};
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    std::memcpy(radio.Frequency, from.Frequency, sizeof radio.Frequency);
    radio.Workmode = from.Workmode;
    radio.Protocol = from.Protocol;
    radio.Power = from.Power;
    SetReceiverConfigParaToShareMemory(ITEM_RADIO, &radio);
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &Radio_Info);
    PostMonitorOperate(OP_SAVE_60);
}

void RadioStatus(const uint8_t *chunk, size_t length, const DisplayText &t)
{
    // Radio_msg holds the values RadioConfigFrame last sent. They are stored before the answer is
    // routed by relay state: 1 sends it to the controller, 2 sends it to the panel line, and any
    // other state sends nothing.
    StoreRadioInfo(Radio_msg);
    const uint8_t *answer = chunk + t.start;
    size_t answer_length = AnswerLength(length, t);
    int state = Radio_RelayState;
    if (state == 1) {
        Radio_SetRelayState(0);
        J61_Uart1Ctrl(0);
        ToController(answer, answer_length);
    } else if (state == 2) {
        Radio_SetRelayState(0);
        J61_Uart1Ctrl(0);
        ToUart2(answer, answer_length);
        char mode = static_cast<char>(Radio_msg.Workmode);
        // Work mode '0' starts the relay only when relay_flag is 1; with any other flag value it
        // applies radio transmission. Mode '1' disables the stored radio.
        if (mode == '0' && relay_flag != 1) {
            set_radio_trans();
            PostMonitorOperate(OP_RADIO);
        } else if (mode == '0') {
            relay_flag = 2;
            relay_mode_ctrl(1);
        } else if (mode == '1') {
            RadioBlock radio{};
            GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
            radio.DS.hdr.Enable = 0;
            SetReceiverConfigParaToShareMemory(ITEM_RADIO, &radio);
            PostMonitorOperate(OP_RADIO);
        }
    }
}

void RadioInformation(const uint8_t *chunk, size_t length, const DisplayText &t, bool sw)
{
    RadioBlock info{};
    std::memcpy(info.Frequency, t.text, 7);
    info.Workmode = static_cast<uint8_t>(t.params[0]);
    info.Protocol = static_cast<uint8_t>(t.params[1]);
    info.Power = static_cast<uint8_t>(t.params[2]);
    StoreRadioInfo(info);
    // Both answer kinds store the radio's values, but only an SW answer during relay state 1 is
    // forwarded to the controller.
    if (sw && Radio_RelayState == 1) {
        Radio_SetRelayState(0);
        J61_Uart1Ctrl(0);
        ToController(chunk + t.start, AnswerLength(length, t));
    }
}

void LoaderIdentity(int loader)
{
    // The current code is read once: 714 sets 3, or 5 when it already was 3; 745 sets 4, or 5 when
    // it already was 4; unknown loaders give 6.
    int flag = start_flag;
    switch (loader) {
    case 714: start_flag = flag == 3 ? 5 : 3; break;
    case 745: start_flag = flag == 4 ? 5 : 4; break;
    case 583: start_flag = 1; break;
    case 636: start_flag = 2; break;
    default: start_flag = 6; break;
    }
    LOG_INFO("firmware loader R%d: start code %d", loader, start_flag.load());
}

void LoaderDone()
{
    J61_Uart1Ctrl(0);
    finish = 1;
    // The passthrough and the update progress are reset together, only when passthrough was on.
    if (UartCom1.passthrough) {
        UartCom1.passthrough = 0;
        UartCom1.update_progress = 0;
    }
}

void Dizoveded(bool on)
{
    // Switching on stops relay mode first, then sets work mode 3 and station state 1; switching
    // off sets work mode 0 and station state 2.
    if (on)
        relay_mode_ctrl(0);
    SetWorkMode(on ? WORK_MODE_DIZOVEDED : 0);
    Com1_SetMonitorByte(MONITOR_STATION_STATE, on ? 1 : 2);
}

}  // namespace

void Display_HandleChunk(const uint8_t *chunk, size_t length)
{
    DisplayText texts[DISPLAY_TEXT_MAX];
    int count = Display_ParseText(chunk, length, texts, DISPLAY_TEXT_MAX);
    bool plain_on = false, plain_off = false;
    // A first pass notes whether the chunk also holds plain radio-on or radio-off texts. A relay
    // text then skips its own radio request, so the radio is not switched twice; a relay text sent
    // alone still switches it.
    for (int i = 0; i < count; ++i) {
        plain_on |= texts[i].kind == DT_RADIO_ON;
        plain_off |= texts[i].kind == DT_RADIO_OFF;
    }
    for (int i = 0; i < count; ++i) {
        const DisplayText &t = texts[i];
        switch (t.kind) {
        case DT_FORMAT_CARD: Storage_DeviceFormat(); break;
        case DT_STATIC_ON: StaticOn(t); break;
        case DT_STATIC_OFF: StaticOff(); break;
        case DT_WIFI_UP: Wifi(1); break;
        case DT_WIFI_DOWN: Wifi(0); break;
        case DT_FRESET: PostMonitorOperate(OP_FACTORY_RESET); break;
        case DT_EXIT_AUTO_START:
        case DT_SET_AUTO_START:
            Com1_SetSwitch(2, t.kind == DT_SET_AUTO_START ? 1 : 0);
            PostMonitorOperate(OP_SAVE_61);
            break;
        case DT_PANEL_VERSION: PanelVersion(t); break;
        case DT_RADIO_VERSION: RadioVersion(t); break;
        case DT_RELAY_ON:
            // Relay mode is stored before RadioOn runs, because RadioOn reads it to choose the
            // relay branch.
            SetConfigByte(ITEM_RELAY_MODE, 1);
            PostMonitorOperate(OP_SAVE_61);
            if (!plain_on)
                RadioOn();  // its radio-on request
            break;
        case DT_RADIO_ON: RadioOn(); break;
        case DT_RELAY_OFF:
            SetConfigByte(ITEM_RELAY_MODE, 0);
            PostMonitorOperate(OP_SAVE_61);
            relay_mode_ctrl(0);
            if (!plain_off)
                RadioOff(true);  // its radio-off request
            break;
        case DT_RADIO_OFF: RadioOff(false); break;
        case DT_RADIO_CONFIG: RadioConfigFrame(chunk, t); break;
        case DT_RADIO_SR: RadioStatus(chunk, length, t); break;
        case DT_RADIO_RS:
            Radio_SetRelayState(2);
            Display_SetRadioAnswer(t.text);
            break;
        case DT_RADIO_SW: RadioInformation(chunk, length, t, true); break;
        case DT_RADIO_RI: RadioInformation(chunk, length, t, false); break;
        case DT_LOADER_ID: LoaderIdentity(t.loader); break;
        case DT_LOADER_ACK: ack_update = 1; break;
        case DT_LOADER_DONE: LoaderDone(); break;
        case DT_DIZOVEDED_ON: Dizoveded(true); break;
        case DT_DIZOVEDED_OFF: Dizoveded(false); break;
        default: break;
        }
    }
}

int UART2_ReadHandle_Func(UART_INFO *port, int wait_ms)
{
    // The static buffer is shared by every call, so only one thread may read the line through this
    // function.
    static uint8_t chunk[UART_CHUNK_SIZE];
    size_t n = Uart_RingTake(port, chunk, sizeof chunk, wait_ms);
    if (n == 0)
        return 0;
    int progress = UartCom1.update_progress;
    // During update progress 3 to 6 the bytes go only to the loader handler and are never parsed
    // as panel texts.
    if (progress >= 3 && progress <= 6) {
        // The firmware chain owns the loader's answers while it runs.
        Update_LoaderAnswer(chunk, static_cast<int>(n));
        return static_cast<int>(n);
    }
    Display_HandleChunk(chunk, n);
    return static_cast<int>(n);
}

void Display_ForwardReceived(const uint8_t *bytes, size_t length)
{
    if (length == 0)
        return;
    // Both targets can receive the same bytes: COM1 in passthrough, and Bluetooth during relay
    // state 1.
    if (UartCom1.passthrough)
        Com1_Write(bytes, static_cast<int>(length));
    if (Radio_RelayState == 1)
        SendMsg2BT(bytes, static_cast<int>(length));
}

void Set_Uart2_Select()
{
    J61_Uart1Ctrl(0);
    UartCom1.passthrough = 1;
}

int OLED_InitUartPort()
{
    // A descriptor of 0 counts as not open and is not closed. A failed open leaves the negative
    // value in Uart2Info.fd, so the display cycle's watcher skips it.
    if (Uart2Info.fd > 0)
        ::close(Uart2Info.fd);
    Init_UartInfo(&Uart2Info);
    int fd = Open_Uart_Port(UART_LINE_DISPLAY);
    Uart2Info.fd = fd;
    if (fd < 0) {
        LOG_ERROR("display panel line not opened");
        return -1;
    }
    int result = Set_Uart_Port(fd, 115200, 8, 'N', 1);
    // The passthrough and switch settings are applied even when the port settings failed; the
    // failure still shows in the return value.
    Set_Uart2_Select();
    Com1_SetSwitch(0, 0);
    return result < 0 ? result : fd;
}

void Display_RelayStep()
{
    uint8_t data_link = GetConfigByte(ITEM_DATA_LINK);
    GGAInfo gga{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    bool rtk = gga.quality == 4 || gga.quality == 15;
    // The relay starts only with data link 4, an RTK fix of quality 4 or 15, relay mode 1 and
    // relay_flag not yet 2, so the board command is sent once and not every second.
    if (data_link == 4 && rtk && GetConfigByte(ITEM_RELAY_MODE) == 1 && relay_flag != 2) {
        relay_flag = 2;
        uint8_t work_mode = GetConfigByte(ITEM_WORK_MODE);
        // Station mode is cancelled first for work modes 0 and 2.
        if (work_mode == 0 || work_mode == 2)
            GNSS_CancelStationMode();
        ToBoard("set relayrt3 on com3\r\n");
        LOG_INFO("radio relay on");
    } else if (data_link != 4 && relay_flag == 2) {
        relay_flag = 0;
        SetConfigByte(ITEM_RELAY_MODE, 0);
        PostMonitorOperate(OP_SAVE_61);
        J61_RadioCtrl(0);
        relay_mode_ctrl(0);
        LOG_INFO("radio relay off");
    }
}

void Display_HostRecordStep()
{
    uint8_t host[HOST_INFO_FRAME_SIZE];
    int n = SendHostInfoToOEMBoard(host);
    // The record is built every cycle but written only while the board's line is open.
    if (GNSSUartInfo.fd > 0)
        Write_Msg_To_Uart(&GNSSUartInfo, host, n);
}

void Display_PanelStatusStep()
{
    // The status block is static, so each read fills the same storage across ticks.
    static ReceiverStatus status;
    GetGNSSInfoFromShareMemory(GNSS_ITEM_RECEIVER_STATUS, &status);
    Display_RelayStep();
    uint8_t message[M904_SIZE];
    M925ToDisplayInfo(reinterpret_cast<const uint8_t *>(&status), message);
    int progress = UartCom1.update_progress;
    // The status message goes out only while switch 0 is off and no update runs. During progress 3
    // to 6 the panel firmware chain is stepped instead, under the line's write mutex, so its
    // writes do not interleave with other writers.
    if (Com1_GetSwitch(0) == 0 && progress == 0) {
        ToUart2(message, sizeof message);
    } else if (progress >= 3 && progress <= 6) {
        pthread_mutex_lock(&Uart2Info.write_mutex);
        Update_PanelChainStep();
        pthread_mutex_unlock(&Uart2Info.write_mutex);
    }
}

namespace {

// Stays -1 until Display_Attach creates the status timer.
std::atomic<int> g_status_timer{-1};
int g_watched_fd = -1;  // the panel line's descriptor the loop watches

void ConnectorCheck()
{
    // The connector is only looked at while the panel check flag is 0.
    if (Dev_Check_Lcd == 0 && oled_lemo_recover_check())
        oled_lemo_recover();
}

void PanelLineReadable(int fd, short revents, void *)
{
    if (!(revents & POLLIN) || fd != Uart2Info.fd) {
        // Hung up, closed or replaced: the display cycle looks again each second.
        EventLoop_RemoveFd(g_loop, fd);
        g_watched_fd = -1;
        return;
    }
    // The raw bytes of this read are forwarded first. The ring is then drained with zero wait
    // until it is empty, so a chunk is not left waiting for the next readiness event.
    int n = Read_UartPortWait(&Uart2Info, -1, 0);
    if (n > 0)
        Display_ForwardReceived(Uart2Info.last_chunk, static_cast<size_t>(n));
    while (UART2_ReadHandle_Func(&Uart2Info, 0) > 0) {
    }
}

void WatchPanelLine()
{
    int fd = Uart2Info.fd;
    // Nothing changes while the same descriptor is watched. A failed add leaves g_watched_fd at
    // -1, so the next cycle tries again.
    if (fd == g_watched_fd)
        return;
    if (g_watched_fd >= 0)
        EventLoop_RemoveFd(g_loop, g_watched_fd);
    g_watched_fd = -1;
    if (fd > 0 && EventLoop_AddFd(g_loop, fd, POLLIN, PanelLineReadable, nullptr))
        g_watched_fd = fd;
}

// Once a second: the host record to the board now, the status message to
// the panel DISPLAY_STATUS_DELAY_MS later.  The connector is looked at in
// both wake-ups.
void DisplayCycle(void *)
{
    WatchPanelLine();
    ConnectorCheck();
    Display_HostRecordStep();
    // The one-shot status timer is re-armed each cycle, so the status follows each host record by
    // the fixed delay.
    EventLoop_SetTimer(g_loop, g_status_timer, DISPLAY_STATUS_DELAY_MS);
}

void DisplayStatus(void *)
{
    ConnectorCheck();
    Display_PanelStatusStep();
}

}  // namespace

void Display_Attach(EventLoop *loop)
{
    // Only the first call attaches; later calls leave the first loop in place.
    if (g_loop)
        return;
    g_loop = loop;
    // The status timer is created and disarmed at once, so it fires only when DisplayCycle arms
    // it.
    g_status_timer = EventLoop_AddTimer(loop, 0, 0, DisplayStatus, nullptr);
    EventLoop_DisarmTimer(loop, g_status_timer);
    Radio_AttachRelayTimer(loop);
    // A zero-delay timer starts watching the line right away, rather than after the first
    // one-second cycle.
    EventLoop_AddTimer(loop, 0, 0, [](void *) { WatchPanelLine(); }, nullptr);
    DeviceLoop_Every(1000, DisplayCycle);
}

void Display_CheckReset()
{
    // Restarts the check at the panel-version step with the counter at 0.
    CheckVerOnce = 1;
    g_check_counter = 0;
}

void UartToPanel_RadioSwitch_CloseTimer2()
{
    // With the check over, only the timer variable is cleared; state 3 runs EndCheck.
    if (CheckVerOnce == 0) {
        Ask_version_Timer = 0;
        return;
    }
    if (CheckVerOnce == 3) {
        EndCheck();
        return;
    }
    // Calls 1 to 5 ask the panel while the state is still 1. Call 6 asks the radio whatever the
    // state. Call 10 gives up. For example, if the panel answers at call 3 and the radio never
    // does, the radio is asked again at call 6 and the check ends at call 10.
    ++g_check_counter;
    if (g_check_counter == 6) {
        LOG_INFO("display check: asking the radio");
        AskRadioVersion();
    } else if (g_check_counter >= 10) {
        LOG_INFO("display check over (state %d)", CheckVerOnce.load());
        J61_Uart1Ctrl(0);
        SystemLastExe(&TolvanConfig);
        EndCheck();
        return;
    }
    // Asked again while the panel line is routed to it.
    if (CheckVerOnce == 1 && g_check_counter < 6)
        ToUart2("log lcd version\r\n");
}

void relay_mode_ctrl(int on)
{
    // The mode is stored and the matching command is sent to the board on every call, even when
    // the mode is unchanged.
    SetConfigByte(ITEM_RELAY_MODE, on ? 1 : 0);
    ToBoard(on ? "set relayrtcmv3 on com3\r\n" : "set relayrtcmv3 off com3\r\n");
    PostMonitorOperate(OP_SAVE_61);
}
