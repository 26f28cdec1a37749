/*
 * Drives firmware uploads to the display loader and the radio loader over Uart2, as a chain of
 * steps that Update_PanelChainStep advances one call at a time. Loader bytes arrive through
 * Update_LoaderAnswer, which turns "$$SS" identity, "$$SX" acknowledgement and "$$SC" completion
 * frames into start_flag, ack_update and finish, and wakes waiters through g_changed. Each step
 * pulses power or resets its target and probes until start_flag names a loader.
 * ReadFirmwareDataForUpdate then picks the file from that code and sends it frame by frame, each
 * frame waiting for its acknowledgement. The display step runs before the radio step, and each
 * makes up to three attempts before it records a failure and moves on.
 */
#include "update/panel_firmware.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/config_check.h"
#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "serial/com1_port.h"
#include "serial/uart.h"
#include "update/update_frame.h"
#include "update/update_install.h"

// Identity of the answering loader, as Update_LoaderAnswer sets it: 1 and 2 select the radio
// files, 3 and 4 the display files, 5 a repeated display identity, and 6 a loader that is sent
// nothing. The steps clear it to 0 before probing.
std::atomic<int> start_flag{0};
std::atomic<int> ack_update{0};
std::atomic<int> finish{0};
// 0 until a display attempt ends, then 1 on success or 2 after the third failed attempt;
// radio_update_result follows the same rule for the radio step.
std::atomic<int> lcd_update_result{0};
std::atomic<int> radio_update_result{0};
PanelUpdateTiming g_panel_update_timing;

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::string g_rx;  // loader bytes not yet read as whole frames
// Counts consecutive failed display attempts across calls of DisplayStep; it is reset on success
// and on the third failure.
int g_display_failures = 0;
int g_radio_failures = 0;
// Set by each display identity frame, so that code 5 still sends the file that loader asked for.
const char *g_display_file = "LCD.bin";

void Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Notify()
{
    { std::lock_guard<std::mutex> lock(g_mutex); }
    g_changed.notify_all();
}

// Waits until the flag is set or `ms` passed; true when set.
bool WaitFlag(const std::atomic<int> &flag, int ms)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return flag.load() != 0; });
}

// A display identity equal to the current one becomes 5. For example, start_flag 3 and another
// R714 frame give 5, which ReadFirmwareDataForUpdate maps back through g_display_file to LCD.bin.
int SetAnswer(int code)
{
    int now = start_flag;
    if ((code == 3 || code == 4) && now == code)
        return 5;
    return code;
}

int Write(const void *data, int length)
{
    return Write_Msg_To_Uart(&Uart2Info, data, length);
}

void RemoveUpdateFile(const char *name)
{
    if (Platform_RemoveFile(std::string("/usrdata/update/") + name) != 0)
        LOG_ERROR("panel firmware: %s stays in /usrdata/update", name);
}

// Sends one frame and waits for its acknowledgement.
bool SendAcknowledged(const uint8_t *frame, bool display, bool end_frame)
{
    const PanelUpdateTiming &t = g_panel_update_timing;
    // Cleared before the write so that an acknowledgement of the previous frame is not taken for
    // this one.
    ack_update = 0;
    Write(frame, UPDATE_SX_FRAME_SIZE);
    // Wait budgets: a radio data frame waits 1001 ms and any end frame 1000 ms. A display data
    // frame waits 800 ms, then up to 601 rounds of probe, resend_wait_ms pause, resend and a 2 ms
    // wait.
    int period = display && !end_frame ? 2 : 1;
    int polls = end_frame ? 1000 : 1001;
    if (!display || end_frame)
        return WaitFlag(ack_update, polls * period);
    if (WaitFlag(ack_update, 400 * period))
        return true;
    // A display loader that fell silent is probed and sent the frame again.
    for (int poll = 400; poll < polls; ++poll) {
        Tervak_UartTest_Send();
        Sleep(t.resend_wait_ms);
        ack_update = 0;
        Write(frame, UPDATE_SX_FRAME_SIZE);
        if (WaitFlag(ack_update, period))
            return true;
    }
    return false;
}

}  // namespace

void Update_LoaderAnswer(const uint8_t *bytes, int length)
{
    if (!bytes || length <= 0)
        return;
    g_rx.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
    // Beyond 1024 buffered bytes only the last 256 are kept, so a stream that never closes a frame
    // cannot grow the buffer.
    if (g_rx.size() > 1024)
        g_rx.erase(0, g_rx.size() - 256);
    bool changed = false;
    for (;;) {
        size_t at = g_rx.find("$$");
        if (at == std::string::npos) {
            // Without a "$$" only the last byte is kept, since it may be the first '$' of a frame
            // split across reads.
            g_rx.erase(0, g_rx.size() > 1 ? g_rx.size() - 1 : 0);
            break;
        }
        size_t end = g_rx.find("\r\n", at + 2);
        // A CR LF too close to "$$" to hold a two-letter kind drops those bytes. A missing CR LF
        // keeps the partial frame, starting at "$$", for the next call.
        if (end == std::string::npos || at + 4 > end) {
            if (end == std::string::npos) {
                g_rx.erase(0, at);
                break;
            }
            g_rx.erase(0, end + 2);
            continue;
        }
        std::string frame = g_rx.substr(at, end + 2 - at);
        g_rx.erase(0, end + 2);
        std::string kind = frame.substr(2, 2);
        if (kind == "SS") {
            int code = 0;
            if (frame.find("R714") != std::string::npos)
                code = 3;
            else if (frame.find("R745") != std::string::npos)
                code = 4;
            else if (frame.find("R583") != std::string::npos)
                code = 1;
            else if (frame.find("R636") != std::string::npos)
                code = 2;
            else if (frame.find("R769") != std::string::npos)
                code = 6;
            // An identity frame without a known mark is ignored and leaves start_flag unchanged.
            if (code) {
                start_flag = SetAnswer(code);
                if (code == 3 || code == 4)
                    g_display_file = code == 3 ? "LCD.bin" : "P7_LCD.bin";
                changed = true;
            }
        } else if (kind == "SX") {
            ack_update = 1;
            changed = true;
        } else if (kind == "SC") {
            finish = 1;
            J61_Uart1Ctrl(0);
            changed = true;
        }
    }
    if (changed)
        Notify();
}

int Tervak_UartTest_Send()
{
    char probe[16];
    int n = std::snprintf(probe, sizeof probe, "$$SS%c%c16%c\r\n", 24, 2, 29);
    return Write(probe, n);
}

int ReadFirmwareDataForUpdate()
{
    const PanelUpdateTiming &t = g_panel_update_timing;
    const char *name = nullptr;
    bool display = false;
    // Code 6 succeeds without opening any file; any other unlisted code, including 0 when no
    // loader answered, fails.
    switch (start_flag.load()) {
    case 1: name = "K31.bin"; break;
    case 2: name = "K37.bin"; break;
    case 3: name = "LCD.bin"; display = true; break;
    case 4: name = "P7_LCD.bin"; display = true; break;
    case 5: name = g_display_file; display = true; break;
    case 6: return 0;
    default: return -1;
    }
    std::string staged = std::string("/usrdata/") + name, target = std::string("/usrdata/update/") + name;
    // A copy in /usrdata is moved into /usrdata/update first. When there is none, or the move
    // fails, whatever already sits in /usrdata/update is sent.
    if (check_file_exist(staged.c_str()) && Platform_MoveFile(staged, target) != 0)
        std::printf("%s not staged, the one in /usrdata/update/ is sent\r\n", name);
    Sleep(t.move_wait_ms);
    if (Platform_Sync() != 0)
        LOG_ERROR("panel firmware: sync after staging %s failed", name);
    int fd = ::open(Platform_Path(target).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A failed open gets one retry after change_file_mode.
    if (fd < 0) {
        change_file_mode(target.c_str());
        fd = ::open(Platform_Path(target).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        std::printf("OPEN FAILED!\r\n");
        return -1;
    }
    if (display) {
        Tervak_UartTest_Send();
        Sleep(t.display_probe_gap_ms);
        Tervak_UartTest_Send();
    }
    finish = 0;
    int index = 0;
    bool short_last = false;
    for (;;) {
        uint8_t data[UPDATE_SX_DATA];
        size_t have = 0;
        ssize_t n;
        while (have < sizeof data && (n = ::read(fd, data + have, sizeof data - have)) > 0)
            have += static_cast<size_t>(n);
        if (have == 0)
            break;
        // Only a short read pads with 0xFF and ends the loop. A file whose size is a whole number
        // of blocks ends on the next empty read instead, and no end frame follows.
        if (have < sizeof data) {
            std::memset(data + have, 0xFF, sizeof data - have);
            short_last = true;
        }
        uint8_t frame[UPDATE_SX_FRAME_SIZE];
        // Two frames share one sequence byte and are told apart by the flag byte: index 0 gives
        // 0/0x00, index 1 gives 0/0x80, index 2 gives 1/0x00.
        Update_BuildSXFrame(frame, UPDATE_SX_DATA_LOADER, 0x85, static_cast<uint8_t>(index / 2),
                            index % 2 ? 0x80 : 0x00, data);
        if (!SendAcknowledged(frame, display, false)) {
            LOG_ERROR("%s: frame %d not acknowledged", name, index);
            ::close(fd);
            return -1;
        }
        ++index;
        if (short_last)
            break;
    }
    ::close(fd);
    if (short_last) {
        uint8_t frame[UPDATE_SX_FRAME_SIZE];
        Update_BuildSXFrame(frame, UPDATE_SX_END, 0x85, static_cast<uint8_t>(index / 2), index % 2 ? 0x80 : 0x00,
                            nullptr);
        if (!SendAcknowledged(frame, display, true)) {
            LOG_ERROR("%s: end frame not acknowledged", name);
            return -1;
        }
    }
    // Waits at most 51 steps of finish_step_ms for "$$SC"; once every frame was acknowledged the
    // result is 0 either way.
    for (int i = 0; i < 51 && !finish; ++i)
        WaitFlag(finish, t.finish_step_ms);
    std::printf("update success!\r\n");
    return 0;
}

namespace {

// Probes until a loader answers; false after `probes` probes.
bool ProbeDisplay(int probes)
{
    const PanelUpdateTiming &t = g_panel_update_timing;
    for (int n = 1; n <= probes; ++n) {
        // Checked first, since an identity may already have arrived from a probe sent before this
        // call.
        if (start_flag != 0)
            return true;
        // Every 100th probe pulses the display power, e.g. probes 100 and 200 of the 300 that
        // DisplayStep allows.
        if (n % 100 == 0) {
            lcd_power_ctrl(1);
            Sleep(t.power_pulse_ms);
            lcd_power_ctrl(0);
        }
        Tervak_UartTest_Send();
        if (WaitFlag(start_flag, t.probe_period_ms))
            return true;
    }
    return start_flag != 0;
}

void RadioReset(bool power_cycle)
{
    const PanelUpdateTiming &t = g_panel_update_timing;
    J61_Uart1Ctrl(1);
    if (power_cycle) {
        J61_RadioCtrl(0);
        Sleep(t.power_pulse_ms);
        J61_RadioCtrl(1);
    }
    // After the reset command the loader gets radio_reset_wait_ms to announce itself, with a probe
    // first after a power cycle. One more probe and a radio_probe_wait_ms wait follow in both
    // cases.
    Write("$$01radioreset\r\n", 16);
    if (power_cycle) {
        Tervak_UartTest_Send();
        WaitFlag(start_flag, t.radio_reset_wait_ms);
    } else {
        WaitFlag(start_flag, t.radio_reset_wait_ms);
    }
    Tervak_UartTest_Send();
    WaitFlag(start_flag, t.radio_probe_wait_ms);
}

int DisplayStep()
{
    const PanelUpdateTiming &t = g_panel_update_timing;
    if (!is_update(1)) {
        RemoveUpdateFile("LCD.bin");
        RemoveUpdateFile("P7_LCD.bin");
        // Returning 4 moves the chain on to the radio step.
        return 4;
    }
    set_web_update_state(3);
    J61_Uart1Ctrl(0);
    start_flag = 0;
    lcd_power_ctrl(1);
    Sleep(t.power_pulse_ms);
    lcd_power_ctrl(0);
    Tervak_UartTest_Send();
    // The && short-circuits: with no identity after 300 probes, no file is opened.
    bool ok = ProbeDisplay(300) && ReadFirmwareDataForUpdate() == 0;
    if (ok) {
        set_update_success_failed(1, 1);
        lcd_update_result = 1;
        Update_Notify();
        RemoveUpdateFile("LCD.bin");
        RemoveUpdateFile("P7_LCD.bin");
        g_display_failures = 0;
        return 4;
    }
    // Returns 3 to repeat the display step. Failures 1 and 2 return 3; the third records result 2
    // and returns 4, moving on to the radio step.
    if (++g_display_failures < 3)
        return 3;
    g_display_failures = 0;
    lcd_update_result = 2;
    Update_Notify();
    return 4;
}

int RadioStep()
{
    if (!is_update(2)) {
        RemoveUpdateFile("K31.bin");
        RemoveUpdateFile("K37.bin");
        PostMonitorOperate(OP_OEM_UPDATE);
        // The radio step ends the chain with 0 after posting OP_OEM_UPDATE; only a retry returns
        // 4.
        return 0;
    }
    UartCom1.passthrough = 0;
    J61_RadioCtrl(1);
    set_web_update_state(4);
    start_flag = 0;
    RadioReset(false);
    // Up to seven power-cycled resets follow the plain one while no loader has answered. If none
    // answers, ReadFirmwareDataForUpdate fails on start_flag 0 and the attempt counts as failed.
    for (int round = 0; round < 7 && start_flag == 0; ++round)
        RadioReset(true);
    if (ReadFirmwareDataForUpdate() == 0) {
        RemoveUpdateFile("K31.bin");
        RemoveUpdateFile("K37.bin");
        set_update_success_failed(2, 1);
        radio_update_result = 1;
        Update_Notify();
        J61_Uart1Ctrl(0);
        PostMonitorOperate(OP_OEM_UPDATE);
        g_radio_failures = 0;
        return 0;
    }
    if (++g_radio_failures < 3)
        return 4;
    g_radio_failures = 0;
    radio_update_result = 2;
    Update_Notify();
    PostMonitorOperate(OP_OEM_UPDATE);
    return 0;
}

}  // namespace

int Update_PanelChainStep()
{
    int progress = UartCom1.update_progress;
    int next = progress;
    if (Update_PackageRefused()) {
        next = 0;  // a refused package installs nothing further
    } else if (progress == 3 || progress == 5) {
        next = DisplayStep();
    } else if (progress == 4 || progress == 6) {
        next = RadioStep();
    }
    UartCom1.update_progress = next;
    return next;
}
