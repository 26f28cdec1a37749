/*
 * The COM1 receiver thread waits on the port or on a wake counter, takes chunks out of the port's
 * ring, joins lines cut between reads and hands the complete lines to Com1_DecodeChunk, which
 * calls AfterLine for each line's result to set the COM1 route and write the reply.
 * COM1_ReadHandle_Func leaves the raw bytes in g_taken and their count in g_taken_length, and the
 * thread loop then forwards them to Bluetooth or Uart2. In OTG mode the loop skips interpretation
 * and gives every byte to Otg_ReceiveChunk. COM1_InitUartPort clears the partial line and signals
 * the wake counter whenever the port is opened again.
 */
#include "command/com1.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth/bt_send.h"
#include "command/com1_actions.h"
#include "command/otg_send.h"
#include "core/log.h"
#include "core/thread_registry.h"
#include "platform/platform.h"
#include "platform/serial_device.h"
#include "update/serial_update.h"

int Com1_DecodeChunk(char *text, int length, void (*each)(int result));

namespace {

constexpr char kCommandOk[] = "\nEG00 command ok!\n";
static_assert(sizeof kCommandOk - 1 == 18);

// Only the receiver thread (or a test standing in for it) uses these.
std::string g_pending;  // start of a line whose CR LF has not arrived yet
// Counts empty takes in a row while EC20_Updata is 3 or 4; any data resets it.
int g_empty_polls = 0;

// Ends the reader's wait on the line when the line is opened again.
int ReaderWake()
{
    // Made once on first call and shared by COM1_InitUartPort (writer) and the reader;
    // non-blocking, so the drain loop stops once the counter is empty.
    static int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

// The line is waited on without bound; only the serial update's retry
// ("$$SX" asked again after four empty waits) needs the waits to end.
int ReadWaitMs()
{
    // Read once so both comparisons see the same value of the atomic.
    int state = EC20_Updata;
    return state == 3 || state == 4 ? 500 : -1;
}
// Raw bytes of the last take, kept unchanged for the thread loop's forwarding; ProcessChunk works
// on a copy.
uint8_t g_taken[COM1_CHUNK_MAX];
int g_taken_length = 0;

// Called once per line result, so a chunk of several commands gets the route and reply of each
// line, and the last line's route stays in force.
void AfterLine(int result)
{
    UartCom1.type = result;
    switch (result) {
    case COM1_RESULT_VERSION:
    case COM1_RESULT_PANEL_TEST:
        UartCom1.passthrough = 1;
        UartCom1.panel_route = 0;
        break;
    case COM1_RESULT_LCD_RESET:
        UartCom1.passthrough = 1;
        UartCom1.panel_route = 1;
        break;
    case COM1_RESULT_RADIO_RESET:
        UartCom1.passthrough = 1;
        UartCom1.panel_route = 2;
        std::printf("UartCom1.type=18\r\n");
        std::fflush(stdout);
        break;
    default:
        break;
    }
    Com1_Reply(result);
}

// Example: pending "ver" plus "sion\r\nab" gives "version\r\nab"; the last CR LF ends at 9, so
// "ab" stays pending and 9 bytes are decoded.
int ProcessChunk(uint8_t *bytes, int length)
{
    std::vector<char> buffer;
    // During an update the bytes are taken as they are, and any partial line is dropped so it
    // cannot join update data.
    if (EC20_upflag) {
        g_pending.clear();
        if (std::string_view(reinterpret_cast<char *>(bytes), static_cast<size_t>(length)).find("$$SX") !=
            std::string_view::npos)
            length = FindlastCmd(bytes, length);
        buffer.assign(bytes, bytes + length);
    } else {
        // A line cut between two reads is joined again: a serial line gives
        // no guarantee where a read ends.
        buffer.assign(g_pending.begin(), g_pending.end());
        buffer.insert(buffer.end(), bytes, bytes + length);
        size_t end = 0;
        for (size_t i = 0; i + 1 < buffer.size(); ++i)
            if (buffer[i] == '\r' && buffer[i + 1] == '\n')
                end = i + 2;
        g_pending.assign(buffer.begin() + static_cast<long>(end), buffer.end());
        if (g_pending.size() > static_cast<size_t>(COM1_PENDING_LINE_MAX)) {
            LOG_ERROR("COM1: %zu bytes without CR LF dropped", g_pending.size());
            g_pending.clear();
        }
        buffer.resize(end);
    }
    if (buffer.empty())
        return 0;
    int result = Com1_DecodeChunk(buffer.data(), static_cast<int>(buffer.size()), AfterLine);
    // A decoder result of -1 becomes 0, which means no reply.
    return result == -1 ? 0 : result;
}

}  // namespace

void Com1_SetUpdateProgress(int progress)
{
    UartCom1.update_progress = progress;
}

int COM1_InitUartPort()
{
    if (Com1Info.fd > 0)
        ::close(Com1Info.fd);
    Init_UartInfo(&Com1Info);
    // Bytes of the previous port must not join a line on the new one.
    g_pending.clear();
    int fd = Open_Uart_Port(UART_LINE_COM1);
    Com1Info.fd = fd;
    if (fd < 0)
        return -1;
    int result = Set_Uart_Port(fd, COM1_BAUD, 8, 'N', 1);
    uint64_t one = 1;
    // Ends a reader wait begun on the previous descriptor, so the reader waits again on the new
    // one.
    if (::write(ReaderWake(), &one, sizeof one) != sizeof one)
        LOG_ERROR("COM1 reader wake failed");
    std::string slave = Platform_OfferedSerialSlave("/dev/ttyHSL0");
    if (!slave.empty()) {
        std::printf("COM1: %s is %s; open it with socat or screen to type commands\r\n",
                    Platform_Path("/dev/ttyHSL0").c_str(), slave.c_str());
        std::fflush(stdout);
    }
    // On a setup failure that error is returned, though Com1Info.fd keeps the opened descriptor.
    return result < 0 ? result : fd;
}

int COM1_ReadHandle_Func(UART_INFO *port)
{
    g_taken_length = 0;
    size_t n = Uart_RingTake(port, g_taken, sizeof g_taken, 2);
    if (n == 0) {
        int state = EC20_Updata;
        // After four empty takes in a row in update states 3 or 4, "$$SX" is asked for again.
        if (state == 3 || state == 4) {
            if (++g_empty_polls >= 4) {
                g_empty_polls = 0;
                Send_Updata_Msg('S', 'X', 0);
            }
        }
        return 0;
    }
    g_empty_polls = 0;
    g_taken_length = static_cast<int>(n);
    uint8_t chunk[COM1_CHUNK_MAX];
    std::memcpy(chunk, g_taken, n);
    int result = ProcessChunk(chunk, static_cast<int>(n));
    // Replaces the per-line types set by AfterLine with the chunk's final result.
    UartCom1.type = result;
    return result;
}

void Com1_Reply(int result)
{
    // Result 0 writes nothing; the serial update result gets no "command ok" line, only its stage
    // reply.
    if (result == 0)
        return;
    if (result != COM1_RESULT_SERIAL_UPDATE)
        Com1_Write(kCommandOk, sizeof kCommandOk - 1);
    switch (result) {
    case COM1_RESULT_VERSION:
        Com1_WriteVersionReply();
        break;
    case COM1_RESULT_IDENTITY:
        Com1_WriteIdentityReply();
        break;
    case COM1_RESULT_SERIAL_UPDATE:
        // The stage reply depends on EC20_Updata: stages 1, 2 and 3 each send their own message,
        // and any other stage sends nothing.
        switch (EC20_Updata.load()) {
        case 1: Send_Updata_Msg('S', 'S', 0); break;
        case 2: Send_Updata_Msg('A', 'T', 9); break;
        case 3: Send_Updata_Msg('S', 'X', 1); break;
        default: break;
        }
        break;
    case COM1_RESULT_TOOL:
        Com1_FinishToolSequence();
        break;
    default:
        break;
    }
}

void *Com1_Rec_Thread(void *)
{
    // A write to a closed peer then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    for (;;) {
        // Descriptors below 1, including 0, are taken as no port.
        if (Com1Info.fd < 1) {
            // No port: nothing to wait on; look again now and then.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        // The wait happens only when the ring is empty; when it returns 0, the wake counter is
        // drained so the next wait blocks again.
        if (Uart_RingPending(&Com1Info) == 0 && Read_UartPortWait(&Com1Info, ReaderWake(), ReadWaitMs()) == 0) {
            uint64_t count;
            while (::read(ReaderWake(), &count, sizeof count) > 0) {
            }
        }
        // In OTG mode nothing is interpreted: every byte in the ring goes to the OTG receiver.
        if (OtgCom1.mode) {
            uint8_t bytes[COM1_CHUNK_MAX];
            size_t n;
            while ((n = Uart_RingTake(&Com1Info, bytes, sizeof bytes, 0)) > 0)
                Otg_ReceiveChunk(bytes, static_cast<int>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        COM1_ReadHandle_Func(&Com1Info);
        if (g_taken_length > 0) {
            // In the Bluetooth external-COM mode the device on COM1 talks to
            // the controller: all its bytes go over, not only recognised
            // commands.
            if (BT_ForwardCom1())
                SendMsg2BT(g_taken, g_taken_length);
            if (UartCom1.passthrough)
                Write_Msg_To_Uart(&Uart2Info, g_taken, g_taken_length);
        }
        // A failed install ends the thread with -1.
        if (crc_ec20_ok == 1) {
            if (SerialUpdate_Install() < 0)
                return reinterpret_cast<void *>(-1);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return nullptr;
}

bool Com1_Start()
{
    return Thread_Register("com1", Com1_Rec_Thread, nullptr, 256 * 1024);
}
