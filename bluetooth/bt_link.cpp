/*
 * Brings up the Bluetooth module and stack, tracks which RFCOMM services are connected, and runs
 * one reader thread for as long as any of them is. The stack's connection callback keeps the
 * service bitmask in rfcomm_connected. It starts the reader on the first connection and joins it
 * on the last disconnect, both under g_reader_mutex. The reader polls each connected service and
 * passes every read to BT_HandleChunk. BT_HandleChunk routes the raw bytes, rebuilds whole CR LF
 * lines across reads in g_pending, feeds the update channel and hands complete lines to
 * BT_CommandHandler. Both hook pointers are set from outside and checked for null before each
 * call.
 */
#include "bluetooth/bt_link.h"

#include <cstdio>
#include <mutex>
#include <vector>
#include <cstring>
#include <string>
#include <thread>

#include "bluetooth/bt_send.h"
#include "core/config_file.h"
#include "core/device_table.h"
#include "core/items.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "core/thread_registry.h"
#include "core/threads.h"
#include "device/board_hardware.h"
#include "gnss/oem_command.h"
#include "platform/ql_bt.h"
#include "platform/ql_gpio.h"
#include "platform/platform.h"
#include "serial/com1_port.h"
#include "serial/uart.h"
#include "update/bt_update.h"

BtChannelState nf3303_app;
std::atomic<uint32_t> rfcomm_connected{0};
pthread_t thread_id_rfcomm_read = 0;
std::atomic<int> flag_getsourcelist{0};
void (*BT_CommandHandler)(const char *text, int length, bool transparent) = nullptr;
void (*BT_ChannelReset)() = nullptr;

namespace {

constexpr uint32_t kLastBit = 0x10000000;
constexpr int kPendingMax = 1348;
// This bound lets BT_HandleChunk's copy fit. g_pending holds at most kPendingMax on entry and a
// read from the reader adds at most BT_READ_SIZE, so the complete part plus its terminating NUL
// fits in cmd.
static_assert(sizeof nf3303_app.cmd > kPendingMax + BT_READ_SIZE);

std::mutex g_reader_mutex;  // thread_id_rfcomm_read between the callback and the reader

const NFBT_Callbacks kCallbacks = {FuncCallback_rfcomm_connect_states};

// The start of a line whose CR LF has not arrived yet: an RFCOMM read ends
// wherever the radio packet ended.
std::string g_pending;

uint8_t DataLink()
{
    uint8_t link = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_DATA_LINK, &link);
    return link;
}

bool Contains(const char *text, int length, const char *word)
{
    return std::string_view(text, static_cast<size_t>(length)).find(word) != std::string_view::npos;
}

}  // namespace

int BT_WantedName(char *out, int size)
{
    char serial[16] = {}, hw[10] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
    GetReceiverConfigParaFromShareMemory(ITEM_HW_VERSION, hw);
    serial[15] = '\0';
    hw[9] = '\0';
    // n comes from the hardware version and is returned as is, even when serial is shorter or out
    // is smaller, so it can exceed what was written.
    int n = DevTable_SerialDigits(hw);
    std::snprintf(out, static_cast<size_t>(size), "%.*s", n, serial);
    return n;
}

int BT_BringUp()
{
    ql_bt_sleepwake_pin_init();
    ql_bt_wake_high();
    ql_bt_module_enable();
    int result = 0;
    // A failed registration is only remembered in result; the bring-up carries on.
    if (NFBT_Init(&kCallbacks) != 0) {
        LOG_ERROR("Register CBK failed");
        result = -1;
    }
    char version[64] = {};
    NFBT_GetBtVersion(version, sizeof version);
    std::printf("****** nFore BlueGate Bluetooth Middleware (v%s) *****\r\n", version);
    std::fflush(stdout);

    NFBT_SetPairedDeviceNum(30);
    BluetoothBlock block{};
    GetReceiverConfigParaFromShareMemory(ITEM_BLUETOOTH, &block);
    uint8_t address[6] = {};
    bool have_address = false;
    // The address is read only after the stack is enabled with the stored switch value. Without
    // it, an empty MAC setting stays empty.
    if (NFBT_Enable(block.SW) == 0) {
        have_address = NFBT_GetAddr(address) == 0;
        if (!have_address)
            LOG_ERROR("get Bt addr err");
    }
    Platform_FixedWait(8000);
    NFBT_SetScanMode(2);

    char wanted[16] = {};
    int n = BT_WantedName(wanted, sizeof wanted);
    block.Name[sizeof block.Name - 1] = '\0';
    block.MAC[sizeof block.MAC - 1] = '\0';
    // An empty name or MAC in the settings is filled from the wanted name and the stack's address,
    // and the settings file is rewritten only in that case.
    if (block.Name[0] == '\0' || block.MAC[0] == '\0') {
        if (block.Name[0] == '\0')
            std::snprintf(block.Name, sizeof block.Name, "%s", wanted);
        if (block.MAC[0] == '\0' && have_address)
            std::snprintf(block.MAC, sizeof block.MAC, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                          address[2], address[3], address[4], address[5]);
        SetReceiverConfigParaToShareMemory(ITEM_BLUETOOTH, &block);
        WriteTolvanConfigPara(&TolvanConfig);
    }
    char current[32] = {};
    BT_GetLocalName(current, sizeof current);
    // Only the first n characters are compared, so a current name that starts with the wanted one
    // is left alone. local_name changes only when the name is set here.
    if (std::strncmp(current, wanted, static_cast<size_t>(n)) != 0) {
        NFBT_SetLocalDeviceName(static_cast<int>(std::strlen(wanted)), wanted);
        std::snprintf(nf3303_app.local_name, sizeof nf3303_app.local_name, "%s", wanted);
    }
    return result;
}

void *BT_MessageHandle_Thread(void *)
{
    // The stack calls back on its own threads: nothing is left to do here.
    BT_BringUp();
    return nullptr;
}

int BT_GetLocalName(char *name, int size)
{
    if (!name || size <= 0)
        return -1;
    return NFBT_GetLocalDeviceName(name, size);
}

void FuncCallback_rfcomm_connect_states(const uint8_t *, uint32_t service, int state)
{
    const char *name = NFBT_ServiceName(service);
    if (!name)
        name = "Unknown RFCOMM service";
    if (state == 0) {
        std::printf("%s is now disconnected to \r\n", name);
        // connected drops to 0 on any disconnect, even while another service bit is still set.
        rfcomm_connected &= ~service;
        nf3303_app.connected = 0;
        if (BT_ChannelReset)
            BT_ChannelReset();
        if (nf3303_app.serial_passthrough) {
            Ql_GPIO_SetLevel(BOARD_COM1_ROUTE_PIN, PINLEVEL_LOW);
            nf3303_app.serial_passthrough = 0;
            if (Com1Info.fd > 0)
                Set_Uart_Port(Com1Info.fd, COM1_BAUD, 8, 'N', 1);
        }
    } else {
        std::printf("%s is now connected to \r\n", name);
        nf3303_app.connected = 1;
        nf3303_app.log_request_seen = 0;
        rfcomm_connected |= service;
    }
    std::fflush(stdout);

    std::lock_guard<std::mutex> hold(g_reader_mutex);
    // Only transitions act here. A reader is started when none runs and a service is connected,
    // and joined when one runs and none is left. A failed start leaves the id at 0, so the next
    // callback tries again.
    if (!thread_id_rfcomm_read && rfcomm_connected != 0) {
        int r = Thread_Start(&thread_id_rfcomm_read, thread_rfcomm_read, nullptr, 512 * 1024, "bt-read",
                             THREAD_JOINABLE);
        if (r != 0) {
            thread_id_rfcomm_read = 0;
            LOG_ERROR("system lacked the necessary resources to create RFCOMM read thread.");
        }
    } else if (thread_id_rfcomm_read && rfcomm_connected == 0) {
        // The reader leaves its loop once rfcomm_connected reads 0, so this waits for at most the
        // read in progress (up to BT_READ_TIMEOUT_MS) and the 2 ms pause.
        pthread_join(thread_id_rfcomm_read, nullptr);
        thread_id_rfcomm_read = 0;
        BtUpdate_Abandon();
    }
}

void BT_HandleChunk(const uint8_t *bytes, int length)
{
    // Routing before interpretation.
    bool transparent = DataLink() == 5;
    if (length > 0) {
        if (transparent)
            Write_Msg_To_Uart(&GNSSUartInfo, bytes, length);
        if (nf3303_app.serial_passthrough)
            Write_Msg_To_Uart(&Com1Info, bytes, length);
    }

    // The received text, with a line begun by the previous read in front.
    std::string text = g_pending;
    text.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length > 0 ? length : 0));
    // Everything up to the last CR LF is complete. With g_pending "log com" and a read "1 x\r\nlog
    // r", complete is 12, cmd gets "log com1 x\r\n", and "log r" waits for the next read.
    size_t end = text.rfind("\r\n");
    size_t complete = end == std::string::npos ? 0 : end + 2;
    g_pending.assign(text, complete, std::string::npos);
    // A tail longer than kPendingMax is dropped rather than kept, which keeps the bound that lets
    // cmd hold the copy.
    if (g_pending.size() > static_cast<size_t>(kPendingMax)) {
        LOG_ERROR("%zu bytes from the controller without CR LF: dropped", g_pending.size());
        g_pending.clear();
    }
    nf3303_app.cmd_length = static_cast<int32_t>(complete);
    std::memcpy(nf3303_app.cmd, text.data(), complete);
    nf3303_app.cmd[complete] = '\0';
    if (nf3303_app.debug_echo && length > 0)
        std::printf("OrderFromBt:%.*s\n", length, reinterpret_cast<const char *>(bytes));

    // The update channel sees every read first, as received.
    static const uint8_t kNone[1] = {0};
    update_bt(length > 0 ? bytes : kNone, length > 0 ? length : 0);

    // The whole text is searched, including the unfinished tail. The flag is set only here and
    // cleared only by a new connection.
    if (!nf3303_app.log_request_seen &&
        (Contains(text.data(), static_cast<int>(text.size()), "log loglista") ||
         Contains(text.data(), static_cast<int>(text.size()), "log bestposb") ||
         Contains(text.data(), static_cast<int>(text.size()), "ecutoff")))
        nf3303_app.log_request_seen = 1;

    if (nf3303_app.cmd_length == 0)
        return;
    if (BT_CommandHandler)
        BT_CommandHandler(nf3303_app.cmd, nf3303_app.cmd_length, transparent);
}

void *thread_rfcomm_read(void *)
{
    // Static, since the callback starts a reader only while thread_id_rfcomm_read is 0, so only
    // one reader uses it.
    static uint8_t buffer[BT_READ_SIZE];
    while (rfcomm_connected != 0) {
        uint32_t mask = rfcomm_connected;
        for (uint32_t bit = NFBT_SERVICE_SPP; bit && bit <= mask && bit < kLastBit; bit <<= 1) {
            if (!(rfcomm_connected & bit))
                continue;
            int n = NFBT_RFCOMM_Read(bit, buffer, sizeof buffer, BT_READ_TIMEOUT_MS);
            // An empty or failed read is skipped unless ss_flag is 1, in which case BT_HandleChunk
            // still runs with length 0 so the update channel is polled.
            if (n < 1 && ss_flag != 1)
                continue;
            BT_HandleChunk(buffer, n > 0 ? n : 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g_pending.clear();
    return nullptr;
}

void BT_Shutdown()
{
    // Deinit comes first. The reader is joined here only when no service bit is left; otherwise it
    // keeps running.
    NFBT_Deinit();
    // Normally the last disconnect's callback has joined the reader.
    std::lock_guard<std::mutex> hold(g_reader_mutex);
    if (thread_id_rfcomm_read && rfcomm_connected == 0) {
        pthread_join(thread_id_rfcomm_read, nullptr);
        thread_id_rfcomm_read = 0;
    }
}

bool BT_Start()
{
    return Thread_Register("bluetooth", BT_MessageHandle_Thread, nullptr, 512 * 1024);
}
