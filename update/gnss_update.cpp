#include "update/gnss_update.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/config_check.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "serial/uart.h"
#include "update/bt_update.h"
#include "update/update_frame.h"
#include "update/update_install.h"

static int debug = 1;

std::atomic<int> gnss_update_succ{0};
GnssUpdateTiming g_gnss_update_timing;

namespace {

const uint8_t kProbe[11] = {'$', '$', 'S', 'S', 0x18, 0x02, '1', '6', 0x1D, '\r', '\n'};
const uint8_t kStart[9] = {'$', '$', 'A', 'T', 0x18, 0x00, 0x0D, '\r', '\n'};
const uint8_t kFinished[10] = {'$', '$', 'S', 'C', 0x01, 0x01, 0x8E, 0x9E, '\r', '\n'};

// What the board answered since the last clear.
std::vector<uint8_t> g_answer;

void Clear()
{
    g_answer.clear();
}

// Moves what the board sent into the answer buffer, waiting up to
// timeout_ms for the first byte.  Bytes read.
int Receive(int timeout_ms)
{
    int fd = GNSSUartInfo.fd;
    if (fd < 1)
        return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN))
        return 0;
    uint8_t buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return 0;
    if (g_answer.size() > 4096)
        g_answer.erase(g_answer.begin(), g_answer.end() - 256);
    g_answer.insert(g_answer.end(), buffer, buffer + n);
    return static_cast<int>(n);
}

// Keeps reading until min_bytes are there or timeout_ms passed.
void ReceiveAtLeast(size_t min_bytes, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (g_answer.size() < min_bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        Receive(static_cast<int>(left.count()));
    }
}

int Send(const void *data, int length)
{
    // The port's write lock is held by the update itself.
    return Write_UartPort(GNSSUartInfo.fd, data, length);
}

int Evaluate()
{
    return WaitGnssResMsg(g_answer.data(), static_cast<int>(g_answer.size()));
}

// A block is answered by "$$SX" only: a late answer to a probe or to the
// start (sent more than once while the board was slow) is passed over, not
// taken for the block's acceptance.
int EvaluateBlockAnswer()
{
    for (;;) {
        int r = Evaluate();
        if (r != 1)
            return r;
        long at = Update_Find(g_answer.data(), g_answer.size(), "$$");
        if (at >= 0 && static_cast<size_t>(at) + 3 < g_answer.size() && g_answer[at + 2] == 'S' &&
            g_answer[at + 3] == 'X')
            return 1;
        long end = Update_Find(g_answer.data(), g_answer.size(), "\r\n", static_cast<size_t>(at) + 2);
        g_answer.erase(g_answer.begin(), g_answer.begin() + end + 2);
    }
}

// Cleaning up and restarting after the firmware went in or was skipped:
// nothing depends on these steps, so a failure is logged.
void BestEffort(int result, const char *what)
{
    if (result != 0)
        LOG_ERROR("OEM firmware update: %s failed", what);
}

void Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void Succeeded(bool hold_reset)
{
    gnss_update_succ = 1;
    Update_Notify();
    set_web_update_state(7);
    BestEffort(Platform_RemoveTree("/usrdata/update/"), "removing the package");
    std::printf("\r\nUpdate OEM Firmware success,system will reboot!\r\n\r\n");
    std::fflush(stdout);
    Send("\r\nreset\r\n", 9);
    SystemBeep(0);
    if (hold_reset)
        J61_OEM_Reset(0);
    Sleep(Platform_FixedWaitMs(g_gnss_update_timing.reboot_wait_ms));
    BestEffort(Platform_Reboot(), "reboot");
    // Only a module without a shell gets here.
    for (;;)
        ::pause();
}

bool ReadFirmware(std::vector<uint8_t> *image)
{
    std::string path = Platform_Path("/usrdata/update/GNSS.bin");
    if (check_file_exist("/usrdata/update/GNSS.bin") == 0) {
        std::printf("Update gnss-file does not exist!\r\n");
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::printf("Open update file failed\r\n");
        return false;
    }
    image->assign(GNSS_FIRMWARE_MAX + 1, 0);
    size_t have = 0;
    ssize_t n;
    while (have < image->size() && (n = ::read(fd, image->data() + have, image->size() - have)) > 0)
        have += static_cast<size_t>(n);
    ::close(fd);
    if (have > GNSS_FIRMWARE_MAX) {
        std::printf("Update gnss-file larger than %d bytes: refused\r\n", GNSS_FIRMWARE_MAX);
        return false;
    }
    image->resize(have);
    return true;
}

}  // namespace

// Scans for "$$" and the CR LF after it.  A complete message: check byte
// (before the CR) not the XOR of the bytes between "$$" and it -> 2; kind
// other than "SX" -> 1; "SX" with byte 6 equal to 1 -> 1, else 2.  Only the
// start of a message -> 3.  Nothing -> 0.
int WaitGnssResMsg(const uint8_t *bytes, int count)
{
    if (!bytes || count < 2)
        return 0;
    size_t n = static_cast<size_t>(count);
    long start = Update_Find(bytes, n, "$$");
    if (start < 0)
        return 0;
    long end = Update_Find(bytes, n, "\r\n", static_cast<size_t>(start) + 2);
    if (end < 0)
        return 3;
    size_t s = static_cast<size_t>(start), e = static_cast<size_t>(end);
    if (e < s + 5)
        return 2;  // no room for a kind and a check byte
    uint8_t check = bytes[e - 1];
    if (Update_Xor(bytes + s + 2, e - 1 - (s + 2)) != check)
        return 2;
    if (bytes[s + 2] != 'S' || bytes[s + 3] != 'X')
        return 1;
    return e > s + 6 && bytes[s + 6] == 1 ? 1 : 2;
}

bool GNSS_UpdateFinished(const uint8_t *bytes, int count)
{
    if (!bytes || count < 10)
        return false;
    std::string_view all(reinterpret_cast<const char *>(bytes), static_cast<size_t>(count));
    return all.find(std::string_view(reinterpret_cast<const char *>(kFinished), sizeof kFinished)) !=
           std::string_view::npos;
}

int GNSS_Update()
{
    const GnssUpdateTiming &t = g_gnss_update_timing;
    std::vector<uint8_t> image;
    if (!ReadFirmware(&image))
        return -1;
    std::printf("GNSS_UPDATE begin!!\r\n");
    SendSetCOMCommandToOEMBoard(2, 115200);
    Sleep(t.settle_ms);
    Set_Uart_Port(GNSSUartInfo.fd, 115200, 8, 'N', 1);
    Sleep(t.settle_ms);
    // The port stays the update's until it ends: a failure gives it back
    // here (only the holder releases it), a success ends in a reboot.
    pthread_mutex_lock(&GNSSUartInfo.write_mutex);
    struct PortHold {
        ~PortHold() { pthread_mutex_unlock(&GNSSUartInfo.write_mutex); }
    } hold;
    Send("unlogall\r\n", 10);
    Sleep(t.settle_ms);

    // Probe: the board is reset and the loader answers its probe.
    int polls = 0, result = 0;
    for (int round = 0; round < 3 && result != 1; ++round) {
        Send("reset\r\n", 7);
        Send("reset\r\n", 7);
        SYS_HWRESET();
        Sleep(1);
        for (int in_round = 0; in_round < 134 && result != 1; ++in_round) {
            if (++polls >= 400) {
                std::printf("Update OEM Failed,SS command not response!\r\n");
                return -1;
            }
            if (result != 3) {
                Clear();
                Send(kProbe, sizeof kProbe);
            }
            Receive(t.poll_ms);
            result = Evaluate();
        }
    }
    if (result != 1) {
        std::printf("Update OEM Failed,SS command not response!\r\n");
        return -1;
    }

    std::printf("\r\nSend BS command! SendCount:%d\r\n", 0);
    result = 0;
    for (int n = 0; result != 1; ++n) {
        if (n >= 10)
            return -1;
        if (result != 3) {
            Clear();
            Send(kStart, sizeof kStart);
        }
        Receive(t.poll_ms);
        result = Evaluate();
        if (result != 1)
            LOG_DETAIL("Wait for 'BS' or 'AT' response!");
    }

    Clear();
    std::printf("Gnss update Ready!\r\n");
    set_web_update_state(6);
    uint32_t crc = 0;
    int errors = 0, silent = 0;
    bool last_accepted = false;
    size_t blocks = (image.size() + UPDATE_SX_DATA - 1) / UPDATE_SX_DATA;
    for (size_t b = 0; b < blocks && errors < 11 && silent < 11;) {
        uint8_t data[UPDATE_SX_DATA] = {};
        size_t take = std::min<size_t>(UPDATE_SX_DATA, image.size() - b * UPDATE_SX_DATA);
        std::memcpy(data, image.data() + b * UPDATE_SX_DATA, take);
        uint8_t frame[UPDATE_SX_FRAME_SIZE];
        Update_BuildSXFrame(frame, UPDATE_SX_DATA_PC, 0x85, 0, 0x80, data);
        Send(frame, sizeof frame);
        last_accepted = false;
        // Silence is bounded: after answer_ms it counts as "nothing".
        ReceiveAtLeast(10, t.answer_ms);
        int r = EvaluateBlockAnswer();
        if (r == 0 && g_answer.size() < 10) {
            // Only a late answer to the start was there: wait for the block's.
            ReceiveAtLeast(10, t.answer_ms);
            r = EvaluateBlockAnswer();
        }
        for (int waits = 0; (r == 0 || r == 3) && waits < 5; ++waits) {
            if (r == 0)
                LOG_DETAIL("Wait for ResMsg again!");
            // Also when only part of the answer is in: it is on its way.
            ReceiveAtLeast(g_answer.size() + 1, r == 3 ? t.answer_ms : 0);
            if (r == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            r = EvaluateBlockAnswer();
        }
        if (r == 1) {
            crc = Update_CrcChain(crc, data, UPDATE_SX_DATA);
            Clear();
            errors = 0;
            silent = 0;
            last_accepted = true;
            ++b;
        } else if (r == 2) {
            std::printf("Checksum error \\File received error!\r\n");
            ++errors;
            Clear();
            if (errors >= 11)
                std::printf("Trans failed too many times!\r\n");
        } else {
            if (r == 0)
                std::printf("Wait too long time!\r\n");
            Clear();
            // A board that never answers must not keep the update forever.
            if (++silent >= 11) {
                errors = silent;
                std::printf("Trans failed too many times!\r\n");
            }
        }
    }
    if (errors != 0) {
        std::printf("Trans Failed too many times,quit!\r\n");
        return -1;
    }

    Clear();
    uint8_t end[UPDATE_SX_FRAME_SIZE];
    uint8_t crc_bytes[UPDATE_SX_DATA] = {};
    Update_PutLe32(crc_bytes, crc);
    Update_BuildSXFrame(end, UPDATE_SX_END, 0x85, 0, 0x80, crc_bytes);
    Send(end, sizeof end);
    ReceiveAtLeast(sizeof kFinished, 20);
    if (GNSS_UpdateFinished(g_answer.data(), static_cast<int>(g_answer.size()))) {
        BestEffort(Platform_RemoveFile("/usrdata/update/GNSS.bin"), "removing the firmware image");
        Succeeded(false);
    }
    BestEffort(Platform_RemoveFile("/usrdata/update/GNSS.bin"), "removing the firmware image");
    for (int s = 0; s < t.final_wait_s; ++s) {
        ReceiveAtLeast(g_answer.size() + 1, 1000);
        if (GNSS_UpdateFinished(g_answer.data(), static_cast<int>(g_answer.size())))
            Succeeded(true);
    }
    if (last_accepted)
        return 0;
    std::printf("Update OEM Failed,receive NON-SC response,you should disconnect powersuply of receiver\r\n");
    return -2;
}

int Update_GnssFirmwareHandle()
{
    if (is_update(3)) {
        set_web_update_state(5);
        gnss_update_succ = 0;
        // The reader would take the loader's answers: it pauses between two
        // reads (never cancelled, so it cannot leave a lock held).
        if (!GNSS_ReaderPause(3000)) {
            std::printf("GNSS reader did not pause: OEM firmware update not started\r\n");
            gnss_update_succ = 2;
            set_web_update_state(-1);
            Update_Notify();
            return 0;
        }
        change_file_mode("/usrdata/update/GNSS.bin");
        std::printf("GNSS_Update\r\n");
        int r = -1;
        for (int attempt = 0; attempt < 3 && r == -1; ++attempt)
            r = GNSS_Update();
        if (r == -1) {
            gnss_update_succ = 2;
            set_web_update_state(-1);
            Update_Notify();
            std::printf("OEM firmware update failed three times\r\n");
        }
        // Still running (a success reboots): the line goes back to its
        // speed and the reader reads again.
        GNSS_RestoreLineSpeed();
        GNSS_ReaderResume();
        return 0;
    }
    set_web_update_state(7);
    BestEffort(Platform_RemoveTree("/usrdata/update/"), "removing the package");
    std::printf("\r\nskip Update OEM Firmware,system will reboot!\r\n\r");
    std::fflush(stdout);
    Write_Msg_To_Uart(&GNSSUartInfo, "\r\nreset\r\n", 9);
    SystemBeep(0);
    J61_OEM_Reset(0);
    Sleep(Platform_FixedWaitMs(g_gnss_update_timing.reboot_wait_ms));
    BestEffort(Platform_Reboot(), "reboot");
    return -1;
}
