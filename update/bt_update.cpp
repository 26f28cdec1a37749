/*
 * Receives a firmware package from a phone over Bluetooth and installs it. update_bt takes each
 * received chunk: '$$SS' and '$$AT' get identity replies, and '$$AT' also opens a fresh image.
 * After that, every byte goes through Byte, which finds '$$SX' headers in a nine-byte window and
 * files data blocks into numbered slots of g_image, acknowledging each by its XOR check. The end
 * frame's CRC over the slots decides; EndFrame then writes, unpacks and stages the parts through
 * BtUpdate_StageComponents, and a later chunk runs SecondStep to install them and report progress.
 * EC20_upflag_bt holds the phase: 0 idle, 1 receiving, 2 image accepted.
 */
#include "update/bt_update.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/config_check.h"
#include "core/config_record.h"
#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "core/device_table.h"
#include "net/ntrip_client.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "serial/uart.h"
#include "update/gnss_update.h"
#include "update/panel_firmware.h"
#include "update/update_archive.h"
#include "update/update_frame.h"
#include "update/update_image.h"
#include "update/update_install.h"
#include "update/update_package.h"

static int debug = 1;

// 1 is set by '$$AT', 2 by a matching end-frame CRC, and 0 by a refused package, a completed
// install or BtUpdate_Reset.
std::atomic<int> EC20_upflag_bt{0};
// Set once the '$$SS' identity reply has gone out, so repeated requests are not answered again
// until BtUpdate_Reset clears it.
std::atomic<int> ss_flag{0};
// The Bluetooth link is above this layer: it sets the write at start-up
// (BT_WriteUpdateFrame).
int (*g_bt_update_write)(const void *data, int length) = nullptr;
BtUpdateTiming g_bt_update_timing;
// A list ended by nullptr; with no entries before it, the loop in BtUpdate_PanelBrandOk finds no
// mark.
const char *const BT_UPDATE_BRAND_MARKS[] = {nullptr};

namespace {

// The frame parser (Bluetooth receive thread only).
struct Parser {
    // Offset of the next byte within the current frame, counted from the header's first '$'.
    int64_t position = 0;
    int64_t frame_start = 0;
    int mode = 0;  // 0 none, 1 data block, 2 end frame
    int64_t count = 0;
    // XOR of the data-block bytes from frame offset 2 up to the end of the data, compared with the
    // check byte that follows them.
    uint8_t xor_value = 0;
    // Block bytes from frame offset 5 on: offsets 5-8 are the little-endian length, 9 is the block
    // number, and the data begins at offset 14, which is staging index 9.
    std::vector<uint8_t> staging = std::vector<uint8_t>(BT_UPDATE_BLOCK + 16);
    size_t fill = 0;
    // Offset just past the data. It starts as the bound for a full block and becomes length_l + 9
    // once the length is read; the check byte sits at this offset and the block completes two
    // bytes later.
    int64_t dete_len = BT_UPDATE_BLOCK + 14;
    // Data bytes are length_l - 5, so only values from 5 to BT_UPDATE_BLOCK + 5 are accepted.
    uint32_t length_l = 0;
    int block_number = 0;
    uint8_t check = 0;
    uint8_t end_crc[4] = {};
    uint8_t window[9] = {};  // the last nine bytes, for headers cut between chunks
    // Reset to 0 on a match, so the same nine header bytes cannot match a second time.
    int window_fill = 0;
};

Parser g_p;
UpdateImage g_image;
std::vector<uint32_t> g_slot_length;  // data bytes of each slot (0 = not received)
// Counts staged parts; progress frames report twice this number as their step.
int g_steps = 0;     // S
int g_sequence = 1;  // progress sequence number
// True while SecondStep runs, so a chunk or BtUpdate_Abandon arriving then neither starts it again
// nor resets its state.
std::atomic<bool> g_installing{false};
// Bytes WriteImage actually wrote, kept even when the write fell short; BtUpdate_ImageSize reports
// it.
size_t g_image_size = 0;

// A step nothing after it depends on: a failure is only logged.
void BestEffort(int result, const char *what)
{
    if (result != 0)
        LOG_ERROR("bt update: %s failed", what);
}

void Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// With no link writer set, frames are dropped and 0 is returned.
int Write(const void *data, int length)
{
    return g_bt_update_write ? g_bt_update_write(data, length) : 0;
}

// Gives a zeroed record when Config_Record returns none, so its text fields then read as empty.
ConfigRecord ConfigCopy()
{
    ConfigRecord copy{};
    if (ConfigRecord *cfg = Config_Record(&TolvanConfig))
        std::memcpy(&copy, cfg, sizeof copy);
    return copy;
}

// 4003 only for a charger-variant device with Dev_Check_Lcd at 1; every other device gets 4002.
uint32_t PanelId()
{
    bool new_family = Dev_IsChargerVariant(DevTypeNum);
    return new_family && Dev_Check_Lcd == 1 ? 4003 : 4002;
}

// 3002 for a radio version containing "K31" and 3003 for "K37", checked in that order, otherwise
// 0. strnlen bounds the text by its field, which need not end in a zero.
uint32_t RadioId()
{
    ConfigRecord c = ConfigCopy();
    std::string radio(c.RadioVersion, strnlen(c.RadioVersion, sizeof c.RadioVersion));
    if (radio.find("K31") != std::string::npos)
        return 3002;
    if (radio.find("K37") != std::string::npos)
        return 3003;
    return 0;
}

// A header is '$$SX', a type byte, then four length bytes starting at h[5]. Requiring h[7] at most
// 1 and h[8] zero keeps that length below 2^17.
bool IsDataHeader(const uint8_t *h)
{
    return std::memcmp(h, "$$SX", 4) == 0 && h[4] == UPDATE_SX_DATA_PC && h[7] <= 1 && h[8] == 0;
}

bool IsEndHeader(const uint8_t *h)
{
    return std::memcmp(h, "$$SX", 4) == 0 && h[4] == UPDATE_SX_END && h[7] <= 1 && h[8] == 0;
}

// Returns the parser to 'no frame' but leaves the window alone; callers that begin a new transfer
// also clear window_fill.
void ResetBlock()
{
    g_p.mode = 0;
    g_p.count = 0;
    g_p.xor_value = 0;
    g_p.fill = 0;
    g_p.dete_len = BT_UPDATE_BLOCK + 14;
    g_p.length_l = 0;
    g_p.block_number = 0;
    g_p.position = 0;
}

// Chains the CRC over slots 1 up to the highest received one: each slot counts as a full block
// except the last, which counts its received length. For example, with slot 3 highest and holding
// 100 bytes, total is 2 * BT_UPDATE_BLOCK + 100, and an empty slot below it still counts as a full
// block.
uint32_t ImageCrc(size_t *total)
{
    uint32_t crc = 0;
    *total = 0;
    if (!g_image.open)
        return crc;  // the image was written out or given back already
    int last = 0;
    for (int i = 0; i < BT_UPDATE_MAX_BLOCKS; ++i)
        if (g_slot_length[static_cast<size_t>(i)])
            last = i + 1;
    for (int i = 0; i < last; ++i) {
        size_t n = i + 1 < last ? BT_UPDATE_BLOCK : g_slot_length[static_cast<size_t>(i)];
        crc = Update_CrcChain(crc, g_image.bytes + static_cast<size_t>(i) * BT_UPDATE_BLOCK, n);
        *total += n;
    }
    return crc;
}

// Runs two bytes after the check byte. The data sits at staging index 9, and its length is
// length_l - 5, so a length field of 1029 stores 1024 bytes into slot n at (n - 1) *
// BT_UPDATE_BLOCK.
void BlockComplete()
{
    size_t data_length = g_p.length_l - 5;
    int n = g_p.block_number;
    bool good = g_p.check == g_p.xor_value;
    // A bad block is kept too: the phone sends it again into its slot, and
    // the CRC over the slots at the end decides.  The last slot is shorter
    // than the others: what does not fit the image is refused.
    if (n < 1 || n > BT_UPDATE_MAX_BLOCKS || data_length > BT_UPDATE_BLOCK ||
        !UpdateImage_Write(&g_image, static_cast<size_t>(n - 1) * BT_UPDATE_BLOCK, g_p.staging.data() + 9,
                           data_length)) {
        LOG_ERROR("bt update: block %d of %zu bytes refused", n, data_length);
        good = false;
    } else {
        g_slot_length[static_cast<size_t>(n - 1)] = static_cast<uint32_t>(data_length);
    }
    LOG_INFO(good ? "cksum success" : "cksum failed");
    // The phone gets 'SX' with status 1 for a matching check and a stored block, 0 otherwise.
    Send_Updata_Msg_bt('S', 'X', good ? 1 : 0);
    ResetBlock();
}

// Removes any earlier image, then writes the first total bytes of the image to a new file, looping
// over partial writes. A zero or failed write stops the loop and makes the result false.
bool WriteImage(size_t total)
{
    BestEffort(Platform_RemoveFile("/usrdata/EC20.zip"), "removing the previous image");
    Sleep(Platform_FixedWaitMs(g_bt_update_timing.step_wait_ms));
    BestEffort(Platform_Sync(), "sync");
    std::string path = Platform_Path("/usrdata/EC20FIRMWARE");
    // Made afresh, never written through a link left in its place.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < total) {
        ssize_t w = ::write(fd, g_image.bytes + done, total - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    bool ok = done == total;
    ::close(fd);
    g_image_size = done;
    return ok;
}

// The image is whole: write, unpack, check and stage.
void EndFrame()
{
    size_t total = 0;
    uint32_t crc = ImageCrc(&total);
    // The expected CRC is end-frame offsets 14-17, little-endian.
    uint32_t expected = Update_Le32(g_p.end_crc);
    // The parser is reset before any slow step, so later bytes start from 'no frame'.
    ResetBlock();
    // A bad CRC or empty image leaves the flag at 1 and the image open, so the phone can resend
    // blocks into their slots and send a new end frame.
    if (crc != expected || total == 0) {
        std::printf("ec20 date crc failed!!!!!!!!!!!\r\n");
        return;
    }
    std::printf("EC20_update success!!!!!!!!!\r\n");
    // Set before the slow steps: update_bt stops feeding bytes once it sees 2, and a later chunk
    // starts SecondStep.
    EC20_upflag_bt = 2;
    g_steps = 0;
    bool written = WriteImage(total);
    // Released right after writing; from then on ImageCrc gives 0 and a total of 0.
    UpdateImage_Release(&g_image);
    if (Platform_MoveFile("/usrdata/EC20FIRMWARE", "/usrdata/EC20.zip") != 0)
        written = false;
    if (check_file_exist("/usrdata/update/cfg.ini"))
        Update_RemovePath("/usrdata/update");
    std::string reason = "image not written";
    if (Platform_MakeDirectory("/usrdata/update/") != 0) {
        LOG_ERROR("bt update: /usrdata/update cannot be made: image not unpacked");
        written = false;
        reason = "no folder to unpack into";
    }
    // Unpacking is skipped when writing, renaming or making the folder failed. In that case reason
    // still holds "image not written" or the folder message.
    int unpacked = written ? Update_Unpack("/usrdata/EC20.zip", "/usrdata/update/", UpdateArchiveRule{}, &reason)
                           : UPDATE_UNPACK_FAILED;
    if (unpacked == UPDATE_UNPACK_OK)
        Sleep(Platform_FixedWaitMs(g_bt_update_timing.unpack_wait_ms));
    BestEffort(Platform_RemoveFile("/usrdata/EC20.zip"), "removing the unpacked image");
    BestEffort(Platform_Sync(), "sync");
    // On refusal the flag returns to 0, so the transfer ends and only a new '$$AT' starts over;
    // progress reports state 2 for component 2002.
    if (unpacked != UPDATE_UNPACK_OK || BtUpdate_StageComponents() < 0) {
        if (unpacked != UPDATE_UNPACK_OK)
            std::printf("bt update package refused (%s): nothing installed\r\n", reason.c_str());
        else
            std::printf("bt update package refused: nothing installed\r\n");
        Update_RemovePath("/usrdata/update");
        set_web_update_state(-1);
        BtUpdate_SendProgress(0, 2, 2002);
        EC20_upflag_bt = 0;
    }
}

// Every byte shifts the window. A header match resets the block state and replays the nine header
// bytes as frame offsets 0-8, putting the first four length bytes into staging. Inside a data
// block, offsets 2 to dete_len - 1 enter the XOR and offsets from 5 enter staging.
void Byte(uint8_t b)
{
    std::memmove(g_p.window, g_p.window + 1, 8);
    g_p.window[8] = b;
    if (g_p.window_fill < 9)
        ++g_p.window_fill;
    if (g_p.window_fill == 9 && (IsDataHeader(g_p.window) || IsEndHeader(g_p.window))) {
        bool data = IsDataHeader(g_p.window);
        LOG_DETAIL(data ? "eg25 date" : "eg25 crc32");
        ResetBlock();
        g_p.mode = data ? 1 : 2;
        g_p.frame_start = 0;
        g_p.position = 0;
        uint8_t header[9];
        std::memcpy(header, g_p.window, 9);
        g_p.window_fill = 0;
        // The header's own nine bytes are the frame's first.
        for (uint8_t h : header) {
            int64_t offset = g_p.position++;
            if (g_p.mode == 1) {
                ++g_p.count;
                if (offset >= 2)
                    g_p.xor_value ^= h;
                if (offset >= 5)
                    g_p.staging[g_p.fill++] = h;
            }
        }
        return;
    }
    if (g_p.mode == 0)
        return;
    int64_t offset = g_p.position++;
    if (g_p.mode == 1) {
        if (offset < g_p.dete_len) {
            ++g_p.count;
            if (offset >= 2)
                g_p.xor_value ^= b;
            if (offset >= 5) {
                // A block that would overrun staging is dropped instead of written past the
                // buffer.
                if (g_p.fill >= g_p.staging.size()) {
                    ResetBlock();
                    return;
                }
                g_p.staging[g_p.fill++] = b;
            }
            // At offset 9 the length (offsets 5-8) and block number are known. For example, a
            // length of 1029 makes dete_len 1038, so the check byte comes at 1038 and the block
            // completes at 1040.
            if (offset == 9) {
                g_p.length_l = Update_Le32(g_p.staging.data());
                g_p.block_number = g_p.staging[4];
                if (g_p.length_l < 5 || g_p.length_l > BT_UPDATE_BLOCK + 5) {
                    LOG_ERROR("bt update: block length %u refused", g_p.length_l);
                    ResetBlock();
                    return;
                }
                g_p.dete_len = g_p.length_l + 9;
            }
        } else if (offset == g_p.dete_len) {
            g_p.check = b;
        } else if (offset == g_p.dete_len + 2) {
            BlockComplete();
        }
        return;
    }
    // In an end frame, offsets 14-17 carry the CRC and the frame completes at offset 19.
    if (offset >= 14 && offset <= 17)
        g_p.end_crc[offset - 14] = b;
    if (offset == 19)
        EndFrame();
}

// Installs what BtUpdate_StageComponents staged. The update mask word it reads has bit 0 for the
// OS archive, bit 1 the panel, bit 2 the radio and bit 3 the GNSS firmware. It waits for
// OP_WEB_UPDATE's install, then for each other part's result flag to reach 1 or 2, sending a
// progress frame before and after each wait.
void SecondStep()
{
    const BtUpdateTiming &t = g_bt_update_timing;
    g_installing = true;
    unsigned generation = Update_InstallGeneration();
    // Looked at before operation 45 runs: it moves the pages into the
    // unpack folder.
    bool web = check_file_exist("/usrdata/www.bin") != 0;
    PostMonitorOperate(OP_WEB_UPDATE);
    Sleep(100);
    uint32_t word = 0;
    GetMonitorParaFromShareMemory(MONITOR_UPDATE_MASK, &word);
    // The NTRIP client thread is stopped unless the low four bits are exactly 1, that is, unless
    // the OS archive is the only part.
    if ((word & 0xF) != 1)
        DestroyNtripClientThread();
    bool failed = false;
    if ((word & 1) || web) {
        // Web pages without the OS archive count as one more step.
        if (!(word & 1))
            ++g_steps;
        std::printf("start update os or web\r\n");
        BtUpdate_SendProgress(g_steps * 2, 0, 2002);
        Sleep(t.step_wait_ms);
    }
    // Operation 45 empties the unpack folder first: the OEM firmware goes
    // in only after it finished.
    bool done = Update_WaitInstallFinished(generation, t.result_timeout_ms);
    if ((word & 1) || web) {
        bool ok = done && !Update_PackageRefused();
        BtUpdate_SendProgress(g_steps * 2, ok ? 1 : 2, 2002);
        failed |= !ok;
    }
    // Without a GNSS part there is no file to move.
    bool gnss_staged = Platform_MoveFile("/usrdata/GNSS.bin", "/usrdata/update/GNSS.bin") == 0;
    if (!gnss_staged && (word & 8))
        LOG_ERROR("bt update: the GNSS firmware cannot be moved into the package");
    BestEffort(Platform_Sync(), "sync");
    struct Part {
        uint32_t bit;
        uint32_t id;
        std::atomic<int> *result;
    } parts[] = {{2, PanelId(), &lcd_update_result}, {4, RadioId(), &radio_update_result},
                 {8, 1040, &gnss_update_succ}};
    bool oem_ok = false;
    for (auto &p : parts) {
        if (!(word & p.bit))
            continue;
        BtUpdate_SendProgress(g_steps * 2, 0, p.id);
        if (p.bit == 8 && !gnss_staged) {
            // Nothing to install: no result will come.
            BtUpdate_SendProgress(g_steps * 2, 2, p.id);
            failed = true;
            continue;
        }
        bool got = Update_WaitUntil([&] { return p.result->load() == 1 || p.result->load() == 2; },
                                    t.result_timeout_ms);
        bool ok = got && p.result->load() == 1;
        BtUpdate_SendProgress(g_steps * 2, ok ? 1 : 2, p.id);
        failed |= !ok;
        if (p.bit == 8)
            oem_ok = ok;
    }
    if (!failed) {
        Btupdate_success();
        EC20_upflag_bt = 0;
        std::printf("\nbt update success!\r\n");
    } else {
        std::printf("\nbt update failed!\r\n");
    }
    g_installing = false;
    if (oem_ok)
        return;  // the OEM update restarts the receiver itself
    // Every outcome but a successful GNSS part, failures included, ends with the package folder
    // removed and the receiver rebooted.
    Sleep(t.step_wait_ms);
    SystemBeep(0);
    J61_OEM_Reset(0);
    set_web_update_state(7);
    BestEffort(Platform_RemoveTree("/usrdata/update/"), "removing the package");
    Write_Msg_To_Uart(&GNSSUartInfo, "\r\nreset\r\n", 9);
    Sleep(Platform_FixedWaitMs(t.reboot_wait_ms));
    BestEffort(Platform_Reboot(), "reboot");
}

// Gives an empty string for a missing or non-string member, which callers treat as absent.
std::string Member(json_object *root, const char *name)
{
    json_object *m = nullptr;
    if (!json_object_object_get_ex(root, name, &m) || !json_object_is_type(m, json_type_string))
        return {};
    return json_object_get_string(m);
}

}  // namespace

// Builds '$$', the two letters, a length byte at offset 4, then either the 31-byte identity (for
// 'SS' and 'AT') or one status byte, followed by the XOR of all bytes so far and CR LF. A status
// frame is 9 + 1 + 1 + 2 = 13 bytes and an identity frame 43, both within the 64-byte buffer.
int Send_Updata_Msg_bt(char c1, char c2, int status)
{
    uint8_t frame[64] = {'$', '$', static_cast<uint8_t>(c1), static_cast<uint8_t>(c2), 0, 0, 0, 0, 0};
    int n = 9;
    if ((c1 == 'S' && c2 == 'S') || (c1 == 'A' && c2 == 'T')) {
        frame[4] = 31;
        std::memcpy(frame + n, UPDATE_IDENTITY, 31);
        n += 31;
    } else {
        frame[4] = 1;
        frame[n++] = static_cast<uint8_t>(status);
    }
    frame[n] = Update_Xor(frame, static_cast<size_t>(n));
    ++n;
    frame[n++] = '\r';
    frame[n++] = '\n';
    Sleep(g_bt_update_timing.reply_delay_ms);
    return Write(frame, n);
}

// A fixed 19-byte 'SE' frame: step, a sequence number that wraps at 256 through the byte cast, the
// state, and the component id little-endian at 12. The XOR covers bytes 2 to 15.
int BtUpdate_SendProgress(int step, int state, uint32_t component)
{
    uint8_t f[19] = {'$', '$', 'S', 'E', 0x11, 0x07, 0, 0, 0};
    f[9] = static_cast<uint8_t>(step);
    f[10] = static_cast<uint8_t>(g_sequence++);
    f[11] = static_cast<uint8_t>(state);
    Update_PutLe32(f + 12, component);
    f[16] = Update_Xor(f + 2, 14);
    f[17] = '\r';
    f[18] = '\n';
    return Write(f, sizeof f);
}

// Sends the 'SC' frame with its XOR over bytes 2-9, then rewrites update.txt with the component
// codes. The frame's write result is returned whatever happens to the file.
int Btupdate_success()
{
    uint8_t f[13] = {'$', '$', 'S', 'C', 0x01, 0x01, 0x00, 0x00, 0x00, 0x8E};
    f[10] = Update_Xor(f + 2, 8);
    f[11] = '\r';
    f[12] = '\n';
    int r = Write(f, sizeof f);
    char text[256];
    int n = std::snprintf(text, sizeof text,
                          "product.code :%d\r\ngnss.code :%d\r\nos.code :%d\r\nuhf.code :%d\r\nscreen.code :%d\r\n"
                          "web.code :%d\r\n",
                          2001, 1040, 2002, static_cast<int>(RadioId()), static_cast<int>(PanelId()), 5001);
    int fd = ::open(Platform_Path("/app/update.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (::write(fd, text, static_cast<size_t>(n)) != n)
            LOG_ERROR("write /app/update.txt failed");
        ::close(fd);
    }
    return r;
}

// A version text containing "LOGO" passes only if it also holds the one mark tested on the next
// line. Any other text passes unless it contains an entry of BT_UPDATE_BRAND_MARKS.
bool BtUpdate_PanelBrandOk(const std::string &panel_version)
{
    if (panel_version.find("LOGO") != std::string::npos)
        return panel_version.find("Lumetrix") != std::string::npos;
    for (const char *const *mark = BT_UPDATE_BRAND_MARKS; *mark; ++mark)
        if (panel_version.find(*mark) != std::string::npos)
            return false;
    return true;
}

// Reads the first line of cfg.ini as JSON naming each part's file and MD5. A part that is named
// must have a safe name and a matching MD5; the OS archive must also pass the archive check and
// the web pages their own. Any failure refuses the whole package before anything is installed.
// Accepted parts are then installed, their bits set in the update mask, and the count of staged
// parts returned.
int BtUpdate_StageComponents()
{
    char line[1025] = {};
    // A cfg.ini that is a link is refused like a missing one.
    FILE *f = Update_IsLink("/usrdata/update/cfg.ini") ? nullptr : std::fopen(Platform_Path("/usrdata/update/cfg.ini").c_str(), "r");
    if (!f) {
        std::printf("\nopen %s failed\n", "/usrdata/update/cfg.ini");
        return -1;
    }
    bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) {
        std::printf("fgets fp_config name failed\r\n");
        return -1;
    }
    json_object *root = json_tokener_parse(line);
    if (!root) {
        LOG_ERROR("cfg.ini is not a JSON object");
        return -1;
    }
    ConfigRecord cfg = ConfigCopy();
    std::string panel(cfg.DisplayVersion, strnlen(cfg.DisplayVersion, sizeof cfg.DisplayVersion));
    uint32_t panel_id = PanelId(), radio_id = RadioId();
    struct Component {
        std::vector<const char *> files;
        const char *md5;
        std::string destination;
        int bit;  // -1 none
    } table[] = {
        {{"Gnss_Q415.bin"}, "Gnss_Q415.md5", "/usrdata/GNSS.bin", 3},
        {{"OS_EG25.bin"}, "OS_EG25.md5", "/usrdata/J6.zip", 0},
        {{"Screen_ScreenJ6.bin", "Screen_ScreenJ61(q7).bin", "Screen_ScreenJ61(GD).bin", "Screen_ScreenJ6(GD).bin"},
         "Screen_ScreenJ6.md5",
         panel_id == 4002 || panel_id == 4004 ? "/usrdata/P7_LCD.bin" : "/usrdata/LCD.bin",
         BtUpdate_PanelBrandOk(panel) ? 1 : -1},
        {{"Radio_K31.bin", "Radio_K37.bin"}, "Radio_K37.md5",
         radio_id == 3003 ? "/usrdata/K37.bin" : radio_id == 3002 ? "/usrdata/K31.bin" : "", 2},
        {{"MD_Web.bin"}, "MD_Web.md5", "/usrdata/www.bin", -1},
    };
    struct Staged {
        std::string source, destination;
        int bit;
    };
    std::vector<Staged> staged;
    bool refused = false;
    for (auto &c : table) {
        std::string name;
        // The first listed member with a non-empty value names the file; for the panel, the plain
        // name is tried first.
        for (const char *member : c.files)
            if (!(name = Member(root, member)).empty())
                break;
        if (name.empty())
            continue;
        if (!Update_SafeName(name)) {
            LOG_ERROR("cfg.ini names \"%s\": refused", name.c_str());
            refused = true;
            continue;
        }
        std::string source = "/usrdata/update/" + name, md5;
        if (!Update_Md5File(source, &md5) || md5 != Member(root, c.md5)) {
            LOG_ERROR("%s: MD5 does not check: package refused", name.c_str());
            refused = true;
            continue;
        }
        // The archives inside are unpacked later, after other parts went
        // in: they are checked now, so that a bad one refuses the whole.
        std::string reason;
        if (c.bit == 0 && Update_CheckArchive(source, UpdateArchiveRule{}, "/usrdata/update", &reason) != 0) {
            LOG_ERROR("%s refused: %s", name.c_str(), reason.c_str());
            refused = true;
            continue;
        }
        if (c.destination == "/usrdata/www.bin" && !Update_CheckWebPages(source, &reason)) {
            LOG_ERROR("%s refused: %s", name.c_str(), reason.c_str());
            refused = true;
            continue;
        }
        // A radio part with no fitted radio of a known kind is left out without refusing the
        // package.
        if (c.destination.empty()) {
            LOG_ERROR("%s: no radio of that kind fitted; left out", name.c_str());
            continue;
        }
        staged.push_back({source, c.destination, c.bit});
    }
    json_object_put(root);
    if (refused)
        return -1;
    uint32_t word = 0;
    GetMonitorParaFromShareMemory(MONITOR_UPDATE_MASK, &word);
    bool os = false;
    for (auto &s : staged) {
        ++g_steps;
        if (s.bit >= 0)
            word |= 1u << s.bit;
        os |= s.bit == 0;
        BestEffort(Platform_RemoveFile(s.destination), "removing an earlier staged part");
        Update_InstallFile(s.source, s.destination, 0644);
    }
    // A software archive from an earlier upload must not be taken for this one.
    if (!os && Platform_RemoveFile("/usrdata/J6.zip") != 0) {
        LOG_ERROR("bt update: an earlier software archive cannot be removed: package refused");
        return -1;
    }
    // Bits already in the mask are kept, since the word was read before the loop added to it.
    SetMonitorParaToShareMemory(MONITOR_UPDATE_MASK, &word);
    return static_cast<int>(staged.size());
}

// Returns 1 when the update took the chunk, and 0 when it did not. An empty chunk is a poll that
// starts SecondStep once an image has been accepted.
int update_bt(const uint8_t *chunk, int length)
{
    if (!chunk || length < 0)
        return 0;
    if (length == 0) {
        if (EC20_upflag_bt == 2 && !g_installing) {
            SecondStep();
            return 1;
        }
        return 0;
    }
    size_t n = static_cast<size_t>(length);
    int used = 0;
    // Inside a block the bytes are package data, whatever they spell.
    bool mid_frame = EC20_upflag_bt == 1 && g_p.mode != 0;
    // '$$SS' is answered only once until a reset; an answered chunk returns 1 even when no
    // transfer is under way.
    if (!mid_frame && Update_Contains(chunk, n, "$$SS") && !ss_flag) {
        Sleep(g_bt_update_timing.identity_delay_ms);
        ss_flag = 1;
        Send_Updata_Msg_bt('S', 'S', 0);
        used = 1;
    }
    if (!mid_frame && Update_Contains(chunk, n, "$$AT")) {
        Send_Updata_Msg_bt('A', 'T', 0);
        // A repeated '$$AT' while an accepted image waits is answered but does not discard that
        // image.
        if (EC20_upflag_bt != 2) {
            EC20_upflag_bt = 1;
            ResetBlock();
            g_p.window_fill = 0;
            UpdateImage_Start(&g_image);
            g_slot_length.assign(BT_UPDATE_MAX_BLOCKS, 0);
        }
        return 1;
    }
    if (EC20_upflag_bt == 2) {
        // The first chunk after acceptance starts the install; chunks that come while one runs are
        // swallowed.
        if (g_installing)
            return 1;
        SecondStep();
        return 1;
    }
    if (EC20_upflag_bt != 1)
        return used;
    for (size_t i = 0; i < n; ++i) {
        Byte(chunk[i]);
        if (EC20_upflag_bt == 2) {
            LOG_INFO("bt update start inter second step");
            break;
        }
        // A refused package ends the transfer: what follows it in the same
        // chunk waits for the phone's next "$$AT".
        if (EC20_upflag_bt != 1)
            break;
    }
    return 1;
}

bool Update_BluetoothOrdered()
{
    return EC20_upflag_bt == 2;
}

size_t BtUpdate_ImageSize()
{
    return g_image_size;
}

// Does nothing during an install or when no update was begun; otherwise it drops everything
// received so far.
void BtUpdate_Abandon()
{
    if (g_installing || (!ss_flag && !EC20_upflag_bt))
        return;
    LOG_ERROR("bt update: the phone went away in the middle; what it sent is dropped");
    BtUpdate_Reset();
}

// Clears every part of the transfer state, closes the image and restarts the progress sequence at
// 1.
void BtUpdate_Reset()
{
    EC20_upflag_bt = 0;
    ResetBlock();
    g_p.window_fill = 0;
    UpdateImage_Close(&g_image);
    g_slot_length.clear();
    ss_flag = 0;
    g_steps = 0;
    g_sequence = 1;
    g_installing = false;
}
