/*
 * Receives an update package over COM1 as framed chunks, rebuilds it into an image and installs
 * it. SerialUpdate_HandleChunk joins chunks in g_pending, takes "$$AT" as the start of a transfer
 * and "$$SS" as the tool's probe, and hands each complete "$$SX" frame to SaveSXMsg. SaveSXMsg
 * writes data blocks into g_image in arrival order and, on the end frame, checks the chained CRC
 * and decodes the image. Each outcome is left in EC20_Updata for the reply, and crc_ec20_ok tells
 * the COM1 thread to call SerialUpdate_Install, which unpacks, installs and reboots.
 */
#include "update/serial_update.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config_check.h"
#include "core/config_file.h"
#include "core/log.h"
#include "core/runtime.h"
#include "device/board_hardware.h"
#include "core/device_table.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "update/update_archive.h"
#include "update/update_frame.h"
#include "update/update_image.h"
#include "update/update_install.h"
#include "update/update_package.h"

std::atomic<int> EC20_upflag{0};
std::atomic<int> crc_ec20_ok{0};

namespace {

// Used by the COM1 thread only.
UpdateImage g_image;
// Data blocks stored so far; block k was written at offset k * UPDATE_SX_DATA, so the count is
// also where the next block goes.
int g_blocks = 0;
uint32_t g_crc = 0;
std::string g_pending;  // a "$$SX" frame whose end has not arrived yet

// Runs on each "$$AT" and on a refused package: zeroes the count, CRC and pending bytes and
// restarts g_image, so the next data frame lands at offset 0 again.
void StartTransfer()
{
    g_blocks = 0;
    g_crc = 0;
    UpdateImage_Start(&g_image);
    g_pending.clear();
}

void Decided(int verdict)
{
    EC20_Updata = verdict == 1 ? 3 : 4;
}

}  // namespace

// Only the first 140 bytes are read: the data start at byte 11, and byte 139 must equal the XOR of
// bytes 0..138; byte 4 tells a data frame from the end frame. With 128-byte blocks, the third data
// frame (g_blocks 2) is stored at offset 256. A bad XOR, an unknown type or a frame before "$$AT"
// gives 2.
int SaveSXMsg(const uint8_t *frame, int length)
{
    if (!frame || length < 140 || Update_Xor(frame, 139) != frame[139])
        return 2;
    if (!g_image.open)
        return 2;  // no "$$AT" yet
    if (frame[4] == UPDATE_SX_DATA_PC) {
        if (g_blocks >= SERIAL_UPDATE_MAX_BLOCKS) {
            LOG_ERROR("serial update: more than %d blocks refused", SERIAL_UPDATE_MAX_BLOCKS);
            return 2;
        }
        UpdateImage_Write(&g_image, static_cast<size_t>(g_blocks) * UPDATE_SX_DATA, frame + 11, UPDATE_SX_DATA);
        g_crc = Update_CrcChain(g_crc, frame + 11, UPDATE_SX_DATA);
        ++g_blocks;
        return 1;
    }
    if (frame[4] == UPDATE_SX_END) {
        // The end frame carries the expected CRC little-endian at byte 11; crc_ec20_ok is set only
        // when it matches and Decodefile returns 0.
        uint32_t expected = Update_Le32(frame + 11);
        if (expected != g_crc) {
            LOG_ERROR("serial update: image CRC %08x, expected %08x", g_crc, expected);
            return 2;
        }
        int decoded = Decodefile(g_image.bytes, UPDATE_IMAGE_SIZE);
        if (decoded != 0) {
            // Refused package: the transfer starts again from "$$AT".
            StartTransfer();
            return 2;
        }
        UpdateImage_Release(&g_image);
        crc_ec20_ok = 1;
        return 1;
    }
    return 2;
}

// Start markers count only when the chunk holds no "$$SX" and no frame is half received, since
// frame data may contain those bytes. Example: a 100-byte chunk starting "$$SX" is kept and 0
// returned; a following 60-byte chunk is appended because a frame is pending, giving 160 bytes,
// and the frame goes to SaveSXMsg. EC20_Updata ends up with the verdict of the last frame handled.
int SerialUpdate_HandleChunk(const uint8_t *chunk, int length)
{
    if (!chunk || length <= 0)
        return 0;
    size_t n = static_cast<size_t>(length);
    bool sx = Update_Contains(chunk, n, "$$SX");
    // The tail of a frame is package data, whatever it spells.
    bool mid_frame = !g_pending.empty();
    if (!sx && !mid_frame && Update_Contains(chunk, n, "$$AT")) {
        StartTransfer();
        EC20_Updata = 2;
        return 1;
    }
    if (!sx && !mid_frame && Update_Contains(chunk, n, "$$SS")) {
        g_pending.clear();
        EC20_Updata = 1;
        return 1;
    }
    if (!sx && g_pending.empty())
        return 0;
    g_pending.append(reinterpret_cast<const char *>(chunk), n);
    // When frames never complete, the buffer is bounded: past four frames plus one chunk, only the
    // last UPDATE_SX_FRAME_SIZE bytes are kept.
    if (g_pending.size() > 4 * UPDATE_SX_FRAME_SIZE + COM1_CHUNK_MAX)
        g_pending.erase(0, g_pending.size() - UPDATE_SX_FRAME_SIZE);
    int handled = 0;
    bool cut_short = false;
    for (;;) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(g_pending.data());
        long at = Update_Find(bytes, g_pending.size(), "$$SX");
        if (at < 0) {
            g_pending.clear();
            break;
        }
        size_t have = g_pending.size() - static_cast<size_t>(at);
        // Only a frame start ends a frame early: "$$" alone may be data.
        long next = -1;
        for (const char *start : {"$$SX", "$$AT", "$$SS"}) {
            long found = Update_Find(bytes, g_pending.size(), start, static_cast<size_t>(at) + 4);
            if (found >= 0 && (next < 0 || found < next))
                next = found;
        }
        // A frame shorter than 140 bytes is waited for, unless another frame start follows it;
        // then it is refused and the scan resumes at that start.
        if (have < 140) {
            if (next < 0) {
                g_pending.erase(0, static_cast<size_t>(at));  // wait for the rest
                break;
            }
            // Cut short by the next frame.
            Decided(2);
            handled = 1;
            cut_short = true;
            g_pending.erase(0, static_cast<size_t>(next));
            continue;
        }
        // have may span several frames; SaveSXMsg reads only the first 140 bytes, and the erase
        // below drops one UPDATE_SX_FRAME_SIZE, or every held byte if fewer are held.
        Decided(SaveSXMsg(bytes + at, static_cast<int>(have)));
        handled = 1;
        g_pending.erase(0, std::min(g_pending.size(), static_cast<size_t>(at) + UPDATE_SX_FRAME_SIZE));
        if (crc_ec20_ok)
            break;
    }
    if (crc_ec20_ok)
        g_pending.clear();
    // A start that cut a broken frame short is still a start.
    if (cut_short && !sx && g_pending.empty()) {
        // Example: 80 bytes of a frame are pending and the next chunk is "$$AT"; the loop refuses
        // the short frame, finds no "$$SX" after it and clears the buffer, so the start is taken
        // here and EC20_Updata becomes 2 instead of 4.
        if (Update_Contains(chunk, n, "$$AT")) {
            StartTransfer();
            EC20_Updata = 2;
        } else if (Update_Contains(chunk, n, "$$SS")) {
            EC20_Updata = 1;
        }
    }
    return handled;
}

// Acts only on chunks of at least 143 bytes with a "$$SX" at offset 142 or later, moving the bytes
// from the first "$$" at or past 142 to the front. Example: 300 bytes with "$$SX" at 150 and no
// "$$" in 142..149 become 150 bytes.
int FindlastCmd(uint8_t *chunk, int length)
{
    if (!chunk || length < 143)
        return length;
    size_t n = static_cast<size_t>(length);
    if (Update_Find(chunk, n, "$$SX", 142) < 0)
        return length;
    long at = Update_Find(chunk, n, "$$", 142);
    if (at < 0)
        return length;
    std::memmove(chunk, chunk + at, n - static_cast<size_t>(at));
    return length - static_cast<int>(at);
}

// "SS" replies carry the 31 identity bytes, others one status byte; the flag byte is 1 only for
// "SC". The XOR covers every byte before it, so an "SS" reply is 40 bytes and any other 10, inside
// Send_Updata_Msg's 48-byte buffer.
int SerialUpdate_BuildReply(char c1, char c2, int status, uint8_t *out)
{
    int n = 0;
    out[n++] = '$';
    out[n++] = '$';
    out[n++] = static_cast<uint8_t>(c1);
    out[n++] = static_cast<uint8_t>(c2);
    out[n++] = (c1 == 'S' && c2 == 'C') ? 1 : 0;
    if (c1 == 'S' && c2 == 'S') {
        out[n++] = 31;
        std::memcpy(out + n, UPDATE_IDENTITY, 31);
        n += 31;
    } else {
        out[n++] = 1;
        out[n++] = static_cast<uint8_t>(status);
    }
    out[n] = Update_Xor(out, static_cast<size_t>(n));
    ++n;
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

int Send_Updata_Msg(char c1, char c2, int status)
{
    uint8_t frame[48];
    int n = SerialUpdate_BuildReply(c1, c2, status, frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Com1_Write(frame, n);
}

void SerialUpdate_Reset()
{
    EC20_Updata = 0;
    crc_ec20_ok = 0;
    g_blocks = 0;
    g_crc = 0;
    g_pending.clear();
    UpdateImage_Close(&g_image);
}

int SerialUpdate_BlockCount()
{
    return g_blocks;
}

int SerialUpdate_Install()
{
    crc_ec20_ok = 0;
    EC20_upflag = 0;
    EC20_Updata = 0;
    if (!Dev_IsChargerVariant(DevTypeNum)) {
        oem_led_ctrl(0);
        network_led_control(0);
        download_led_control(0);
    }
    if (Platform_MoveFile("/app/EC20FIRMWARE", "/app/EC20.zip") != 0) {
        LOG_ERROR("serial update: the received image cannot be moved into place: nothing installed");
        set_web_update_state(-1);
        return 0;
    }
    Update_RemovePath("/usrdata/update");
    Platform_FixedWait(1000);
    // The archive is checked and unpacked whole before anything is installed
    // from it, the web pages inside too.
    std::string reason = "no folder to unpack into";
    int unpacked = UPDATE_UNPACK_FAILED;
    if (Platform_MakeDirectory("/usrdata/update/") == 0)
        unpacked = Update_Unpack("/app/EC20.zip", "/usrdata/update/", UpdateArchiveRule{}, &reason);
    if (unpacked == UPDATE_UNPACK_NO_TOOL) {
        std::printf("popen error\r\n");
        return -1;
    }
    if (unpacked == UPDATE_UNPACK_OK && check_file_exist("/usrdata/update/www.bin") &&
        !Update_CheckWebPages("/usrdata/update/www.bin", &reason))
        unpacked = UPDATE_UNPACK_REFUSED;
    if (unpacked != UPDATE_UNPACK_OK) {
        std::printf("update package refused (%s): nothing installed\r\n", reason.c_str());
        LOG_ERROR("update package refused: %s", reason.c_str());
        if (Platform_RemoveFile("/app/EC20.zip") != 0)
            LOG_ERROR("serial update: the refused image stays in /app");
        Update_RemovePath("/usrdata/update");
        set_web_update_state(-1);
        return 0;
    }
    bool libraries = false;
    if (DIR *d = ::opendir(Platform_Path("/usrdata/update").c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::strstr(e->d_name, ".so"))
                libraries = true;
        ::closedir(d);
    }
    if (libraries)
        update_lib_so();
    Platform_FixedWait(2000);
    update_other();
    Update_InstallWebPages(true);
    if (Platform_RemoveFile("/app/EC20.zip") != 0)
        LOG_ERROR("serial update: the installed image stays in /app");
    Update_InstallApplication();
    Update_RemovePath("/usrdata/update");
    int unsynced = Platform_Sync() != 0;
    Config_ReplaceLine(CONFIG_FILE_PATH, 306, "Update:1");
    unsynced += Platform_Sync() != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    unsynced += Platform_Sync() != 0;
    if (unsynced)
        LOG_ERROR("serial update: sync after installing failed");
    Send_Updata_Msg('S', 'C', 142);
    SystemBeep(0);
    if (Platform_Reboot() != 0)
        LOG_ERROR("serial update: reboot failed");
    return 0;
}
