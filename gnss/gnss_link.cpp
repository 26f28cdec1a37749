#include "gnss/gnss_link.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "gnss/dispatch.h"
#include "gnss/ds_sample.h"
#include "core/ds_text.h"
#include "core/thread_registry.h"
#include "gnss/oem_command.h"
#include "gnss/routing.h"
#include "gnss/work_mode.h"
#include "platform/platform.h"

namespace {

constexpr int OEM_LINE_BAUD = 921600;
constexpr const char *OEM_LINE_DEVICE = "/dev/ttyHSL1";

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The shared pattern of the three transfer handlers.
int ApplySelection(int port, const DSConfigHeader *header, int kind)
{
    int count = 0;
    const DSGroupInfo *groups = DS_GroupsOfKind(kind, &count);
    const auto *entry = reinterpret_cast<const DSMsgEntry *>(header + 1);
    for (int i = 0; i < count; ++i) {
        if (groups[i].type != header->Type) {
            entry += groups[i].capacity;
            continue;
        }
        int mode = header->Enable ? OEM_CMD_LOG : OEM_CMD_UNLOG;
        for (int k = 0; k < groups[i].capacity; ++k)
            if (entry[k].Enable == 1)
                SendLogMsgCommandToOEMBoard(mode, port, entry[k].MsgID, entry[k].Interval);
        return groups[i].capacity;
    }
    return -1;
}

// Capacity of the header's selected group, -1 when the kind has no such type.
int SelectedCapacity(const DSConfigHeader *header, int kind)
{
    int count = 0;
    const DSGroupInfo *groups = DS_GroupsOfKind(kind, &count);
    for (int i = 0; i < count; ++i)
        if (groups[i].type == header->Type)
            return groups[i].capacity;
    return -1;
}

// Set while the line could not be opened; the reader thread waits on it.
// The same lock and condition carry the reader's pause.
std::mutex g_line_mutex;
std::condition_variable g_line_opened;
bool g_line_missing = false;
bool g_reader_running = false;
bool g_pause = false;   // asked for
bool g_parked = false;  // the reader waits, holding nothing

// Ends the reader's wait on the line at once when a pause is asked for.
int ReaderWake()
{
    static int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

}  // namespace

void GNSS_UartInit()
{
    Init_UartInfo(&GNSSUartInfo);
    GNSS_InitUartPort(OEM_PORT_SYSTEM);
}

// The switch is made twice so that a board already at 921600 (the controller
// restarted, the board did not) still ends on the same speed as the line.
static int SwitchLine(int fd, int port)
{
    int result = Set_Uart_Port(fd, 115200, 8, 'N', 1);
    for (int i = 0; i < 2; ++i) {
        SendSetCOMCommandToOEMBoard(port, OEM_LINE_BAUD);
        // The board must have read the command at the old speed before the
        // line changes under it.
        Platform_FixedWaitForPeer(500, 200);
        Set_Uart_Port(fd, OEM_LINE_BAUD, 8, 'N', 1);
        Platform_FixedWait(1000);
    }
    return result;
}

// The descriptor is published under the write lock (writers read it there)
// and the line lock (the reader thread waits on it).
static void PublishLine(int fd)
{
    pthread_mutex_lock(&GNSSUartInfo.write_mutex);
    GNSSUartInfo.fd = fd;
    pthread_mutex_unlock(&GNSSUartInfo.write_mutex);
    std::lock_guard<std::mutex> lock(g_line_mutex);
    g_line_missing = fd < 0;
    g_line_opened.notify_all();
    // A reader waiting on the former descriptor takes the new one.
    uint64_t one = 1;
    if (::write(ReaderWake(), &one, sizeof one) != sizeof one)
        LOG_ERROR("GNSS reader wake failed");
}

int GNSS_InitUartPort(int port)
{
    int fd = Open_Uart_Port(UART_LINE_GNSS);
    if (fd < 0) {
        PublishLine(-1);
        LOG_ERROR("open gnss uart error!\r\n");
        return -1;
    }
    PublishLine(fd);
    return SwitchLine(fd, port);
}

bool GNSS_LineMissing()
{
    std::lock_guard<std::mutex> lock(g_line_mutex);
    return g_line_missing;
}

// Quiet while the device does not exist: a board powered up late (or the
// simulator started after the controller) is waited for without a log line
// a second.
int GNSS_RetryUartPort()
{
    if (!GNSS_LineMissing())
        return 1;
    if (::access(Platform_Path(OEM_LINE_DEVICE).c_str(), F_OK) != 0)
        return -1;
    if (GNSS_InitUartPort(OEM_PORT_SYSTEM) < 0)
        return -1;
    std::printf("OEM board line opened: configuring the board\r\n");
    std::fflush(stdout);
    return 0;
}

// The reader is never cancelled: it stops between reads, where it holds no
// lock (the Bluetooth write lock included), and goes on when resumed.
void *GNSS_ReadHandle_Thread(void *)
{
    std::signal(SIGPIPE, SIG_IGN);
    int wake = ReaderWake();
    {
        std::lock_guard<std::mutex> lock(g_line_mutex);
        g_reader_running = true;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_line_mutex);
            if (g_pause) {
                g_parked = true;
                g_line_opened.notify_all();
                g_line_opened.wait(lock, [] { return !g_pause; });
                g_parked = false;
                uint64_t count;
                while (::read(wake, &count, sizeof count) > 0) {
                }
                continue;
            }
        }
        // Waits on the line without bound: a pause or a new line wakes it.
        int n = Read_UartPortWait(&GNSSUartInfo, wake, -1);
        if (n < 0) {
            // No line: sleep until GNSS_InitUartPort publishes one, or
            // half a second when no opening is awaited.
            std::unique_lock<std::mutex> lock(g_line_mutex);
            if (g_line_missing)
                g_line_opened.wait(lock, [] { return !g_line_missing || g_pause; });
            else
                g_line_opened.wait_for(lock, std::chrono::milliseconds(500), [] { return g_pause; });
            continue;
        }
        if (n > 0) {
            GNSS_RouteLineBytes(GNSSUartInfo.last_chunk, n);
        } else {
            uint64_t count;  // woken: the pause is seen above, a new line on the next wait
            while (::read(wake, &count, sizeof count) > 0) {
            }
        }
    }
    return nullptr;
}

bool GNSS_ReaderPause(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_line_mutex);
    if (!g_reader_running)
        return true;
    g_pause = true;
    uint64_t one = 1;
    if (::write(ReaderWake(), &one, sizeof one) != sizeof one)
        LOG_ERROR("GNSS reader wake failed");
    g_line_opened.notify_all();
    if (!g_line_opened.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_parked; })) {
        g_pause = false;
        g_line_opened.notify_all();
        return false;
    }
    std::printf("GNSS reader paused\r\n");
    std::fflush(stdout);
    return true;
}

void GNSS_ReaderResume()
{
    std::lock_guard<std::mutex> lock(g_line_mutex);
    if (!g_pause)
        return;
    g_pause = false;
    g_line_opened.notify_all();
    std::printf("GNSS reader resumed\r\n");
    std::fflush(stdout);
}

int GNSS_RestoreLineSpeed()
{
    return GNSSUartInfo.fd > 0 ? SwitchLine(GNSSUartInfo.fd, OEM_PORT_SYSTEM) : -1;
}

// Bytes are taken from the ring in runs; the dispatch gives the same frames
// as byte by byte, and the handler sleeps only while the ring is empty.
void GNSS_MessageHandle(UART_INFO *uart, const volatile int *running)
{
    static GNSSFramerState state;
    GNSS_FramerInit(&state);
    uint8_t run[4096];
    // A stoppable handler looks at its flag every 100 ms; the thread's own
    // handler runs for ever and only needs waking for data.
    const int wait_ms = running ? 100 : 60000;
    while (!running || *running) {
        size_t n = Uart_RingTake(uart, run, sizeof run, wait_ms);
        if (n > 0)
            GNSS_DispatchBytes(&state, run, n);
    }
}

void *GNSS_MessageHandle_Thread(void *)
{
    GNSS_MessageHandle(&GNSSUartInfo);
    return nullptr;
}

int GNSS_SystemInit(ShareMemory *config)
{
    uint8_t work_mode = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_WORK_MODE, &work_mode);
    if (work_mode == 0 || work_mode == 2) {
        GNSS_CancelStationMode();
    } else if (work_mode == 3) {
        GNSS_UnlogAll();
        GNSS_CancelStationMode();
    }
    for (int i = 0; i < 2; ++i) {
        GNSS_OEMVersionLog();
        SleepMs(5);
    }
    for (int i = 0; i < 2; ++i) {
        GNSS_OEMVersionBLog();
        SleepMs(5);
    }
    MsgSampleCtrlListInit(&MsgCtrlList);
    GNSS_DSSampleCycle(&MsgCtrlList, config);
    GNSS_SerialPortTransferHandle(OEM_PORT_COM1);
    OEM_DEFAULT_CMD();
    GNSS_WorkModeHandle();
    return 0;
}

int GNSS_SerialPortTransferHandle(int port)
{
    if (port != 1 && port != 2)
        return -1;
    SerialPortBlock block;
    GetReceiverConfigParaFromShareMemory(port == 1 ? ITEM_COM1 : ITEM_COM2, &block);
    if (port == OEM_PORT_SYSTEM) {
        // Port 2 feeds other outputs too: COM2's selection is part of the
        // merged list, which is sent as a whole.
        if (SelectedCapacity(&block.DS.hdr, DS_OUTPUT_COM) < 0)
            return -1;
        GNSS_DSSampleReissue();
        return 0;
    }
    return ApplySelection(port, &block.DS.hdr, DS_OUTPUT_COM) < 0 ? -1 : 0;
}

int GNSS_RadioTransferHandle(int port)
{
    if (port != OEM_PORT_RADIO)
        return -1;
    RadioBlock block;
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &block);
    return ApplySelection(port, &block.DS.hdr, DS_OUTPUT_RADIO);
}

int GNSS_NtripServerTransferHandle(int port)
{
    if (port != OEM_PORT_SYSTEM)
        return -1;
    NtripServerBlock block;
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &block);
    // The server's selection is part of the merged port-2 list: logging or
    // unlogging it on its own would change what the other outputs get.
    int capacity = SelectedCapacity(&block.DS.hdr, DS_OUTPUT_NTRIP_SERVER);
    if (capacity < 0)
        return -1;
    GNSS_DSSampleReissue();
    return capacity;
}

bool GNSS_StartThreads()
{
    bool reader = Thread_Register("gnss-read", GNSS_ReadHandle_Thread, nullptr, 256 * 1024);
    bool handler = Thread_Register("gnss-handle", GNSS_MessageHandle_Thread, nullptr, 256 * 1024);
    return reader && handler;
}
