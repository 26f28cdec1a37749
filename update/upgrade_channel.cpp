/*
 * Receives update packages from a PC or phone tool over TCP and writes them to /usrdata/J6.zip.
 * The server thread accepts one connection at a time. Serve polls it, and UpgradeChannel_Feed cuts
 * the byte stream into frames. DecodeWifiUpgrade keeps the transfer state (image buffer, block
 * count, running CRC, overflow flag) and picks a reply. Served sends that reply and, after a good
 * end frame, runs Upgrade_FinishTransfer. Between reads, Beat nudges or drops a quiet tool, and
 * dropping a connection returns flag_file_trans to 0 unless the package was already written.
 */
#include "update/upgrade_channel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/config_record.h"
#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "core/device_table.h"
#include "core/thread_registry.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "update/update_frame.h"
#include "update/update_image.h"

std::atomic<int> flag_file_trans{0};
// Four bytes copied from the end frame. The SP reply echoes them, and Upgrade_FinishTransfer turns
// each byte equal to 1 into a bit of the selection word.
uint8_t flag_wifiupgrade[4];
UpgradeTiming g_upgrade_timing;

namespace {

// Transfer state: the server thread only (the watcher reads the flags).
UpdateImage g_image;
// Blocks stored so far; a block's offset in the image is its index times UPGRADE_BLOCK.
int g_blocks = 0;
// CRC chained over every stored block in order, compared with the end frame's value.
uint32_t g_crc = 0;
// Set when a block could not be stored. Only $$SS or a reset clears it, and while set it fails the
// end frame.
bool g_overflow = false;
// Received bytes not yet consumed as a whole frame.
std::vector<uint8_t> g_stream;

std::atomic<int> g_listen_fd{-1};
std::atomic<int> g_conn_fd{-1};
// Serialises sends with the clearing of g_conn_fd.
std::mutex g_send_mutex;

// Zeroes an 8-byte field and copies at most count characters; text that fills the field gets no
// terminator.
void Text(char *field, const char *text, size_t count)
{
    std::memset(field, 0, 8);
    std::memcpy(field, text, std::min(std::strlen(text), count));
}

// Reads at most size bytes up to the first NUL. Returns count characters from position from, or
// empty text when the text is shorter than that.
std::string Substr(const char *text, size_t size, size_t from, size_t count)
{
    std::string s(text, strnlen(text, size));
    return from < s.size() ? s.substr(from, count) : std::string();
}

// The 64-byte identity: hardware version, serial number, five components.
void Identity(uint8_t out[64])
{
    // Layout: the hardware version in bytes 0-2, two spaces, then the serial number in 5-13. Five
    // 10-byte entries follow at 14, 24, 34, 44 and 54. Each is a little-endian id and an 8-byte
    // text field, holding up to 8 characters for the first entry and 5 for the rest. A null config
    // record leaves these fields empty.
    std::memset(out, 0, 64);
    ConfigRecord copy{};
    if (ConfigRecord *cfg = Config_Record(&TolvanConfig))
        std::memcpy(&copy, cfg, sizeof copy);
    std::memcpy(out, copy.HWVersion, strnlen(copy.HWVersion, 3));
    out[3] = ' ';
    out[4] = ' ';
    std::memcpy(out + 5, copy.SerialNumber, strnlen(copy.SerialNumber, 9));
    struct Entry {
        uint16_t id;
        std::string text;
    } entries[5];
    entries[0] = {2002, "1.3.8.18"};
    entries[1] = {1040, Substr(copy.OEMVersion, sizeof copy.OEMVersion, 0, 5)};
    std::string radio(copy.RadioVersion, strnlen(copy.RadioVersion, sizeof copy.RadioVersion));
    // Id 3002 when the radio version contains K31, 3003 for K37, otherwise 0; the text skips its
    // first two characters.
    uint16_t radio_id = radio.find("K31") != std::string::npos ? 3002 : radio.find("K37") != std::string::npos ? 3003 : 0;
    entries[2] = {radio_id, Substr(copy.RadioVersion, sizeof copy.RadioVersion, 2, 5)};
    bool new_family = Dev_IsChargerVariant(DevTypeNum);
    // 4003 only for a charger variant with a panel; without a panel the text reads null.
    uint16_t panel_id = new_family && Dev_Check_Lcd == 1 ? 4003 : 4002;
    entries[3] = {panel_id, Dev_Check_Lcd == 1 ? Substr(copy.DisplayVersion, sizeof copy.DisplayVersion, 2, 5)
                                               : std::string("null")};
    char web[7] = "V1.0.3";
    int fd = ::open(Platform_Path("/WEBSERVER/www/web_version.txt").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char got[7] = {};
        // A missing or empty file keeps the default. The copy includes got's zero seventh byte, so
        // web stays terminated.
        if (::read(fd, got, 6) > 0)
            std::memcpy(web, got, sizeof web);
        ::close(fd);
    }
    entries[4] = {5001, Substr(web, 6, 2, 5)};
    for (int i = 0; i < 5; ++i) {
        uint8_t *e = out + 14 + 10 * i;
        e[0] = static_cast<uint8_t>(entries[i].id);
        e[1] = static_cast<uint8_t>(entries[i].id >> 8);
        Text(reinterpret_cast<char *>(e + 2), entries[i].text.c_str(), i == 0 ? 8 : 5);
    }
}

std::vector<uint8_t> Reply(char c1, char c2, int status)
{
    uint8_t out[96];
    // out must hold the longest frame, the 73-byte SS reply.
    int n = Encode_Updata_Msg_Web(c1, c2, out, status);
    return std::vector<uint8_t>(out, out + n);
}

int SendToTool(const std::vector<uint8_t> &reply)
{
    // -1 when no tool is connected. MSG_NOSIGNAL turns a closed peer into an error return instead
    // of SIGPIPE.
    int fd = g_conn_fd;
    if (fd < 0 || reply.empty())
        return -1;
    std::lock_guard<std::mutex> lock(g_send_mutex);
    return static_cast<int>(::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL));
}

}  // namespace

int Encode_Updata_Msg_Web(char c1, char c2, uint8_t *out, int status)
{
    int n = 0;
    out[n++] = '$';
    out[n++] = '$';
    out[n++] = static_cast<uint8_t>(c1);
    out[n++] = static_cast<uint8_t>(c2);
    out[n++] = 0x81;
    // The payload depends on the command. SS carries the 64-byte identity, AT the byte 9 and SX
    // the byte 1. SP carries the web update state plus the four selection bytes. Any other command
    // carries status, forced to 0 for SC. Total lengths: SS 73, SP 14, the rest 10.
    if (c1 == 'S' && c2 == 'S') {
        out[n++] = 64;
        Identity(out + n);
        n += 64;
    } else if (c1 == 'A' && c2 == 'T') {
        out[n++] = 1;
        out[n++] = 9;
    } else if (c1 == 'S' && c2 == 'X') {
        out[n++] = 1;
        out[n++] = 1;
    } else if (c1 == 'S' && c2 == 'P') {
        out[n++] = 5;
        out[n++] = static_cast<uint8_t>(get_web_update_state());
        std::memcpy(out + n, flag_wifiupgrade, 4);
        n += 4;
    } else {
        out[n++] = 1;
        out[n++] = static_cast<uint8_t>(c1 == 'S' && c2 == 'C' ? 0 : status);
    }
    out[n] = Update_Xor(out + 2, static_cast<size_t>(n - 2));
    ++n;
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

int DecodeWifiUpgrade(const uint8_t *frame, int length, std::vector<uint8_t> *reply)
{
    reply->clear();
    // Nine bytes is the shortest frame: $$, two letters, command, length byte, checksum and CR LF,
    // with no payload.
    if (!frame || length < 9 || frame[0] != '$' || frame[1] != '$')
        return UPGRADE_NOTHING;
    bool sx = frame[2] == 'S' && frame[3] == 'X';
    // SX frames have a fixed length, so the checksum sits at 1035, right after the 1024 data bytes
    // that start at 11. Other frames put it at 6 plus their length byte.
    size_t check_at = sx ? UPGRADE_SX_FRAME - 3 : 6u + frame[5];
    if (check_at >= static_cast<size_t>(length) || Update_Xor(frame + 2, check_at - 2) != frame[check_at]) {
        // A damaged data block is still answered with SX 1, though nothing is stored.
        if (sx && frame[4] == UPDATE_SX_DATA_PC) {
            LOG_ERROR("$$SX 0x15 failed, SX jiaoyan err");
            *reply = Reply('S', 'X', 1);
            return UPGRADE_REPLY;
        }
        LOG_ERROR("jiaoyan err");
        return UPGRADE_NOTHING;
    }
    // $$SS starts a transfer: counters and overflow are cleared and the image buffer opened.
    if (frame[2] == 'S' && frame[3] == 'S') {
        g_blocks = 0;
        g_crc = 0;
        g_overflow = false;
        UpdateImage_Start(&g_image);
        *reply = Reply('S', 'S', 0);
        return UPGRADE_REPLY;
    }
    if (frame[2] == 'A' && frame[3] == 'T') {
        *reply = Reply('A', 'T', 9);
        return UPGRADE_REPLY;
    }
    if (!sx)
        return UPGRADE_NOTHING;  // the progress query and others: the watcher reports
    if (frame[4] == UPDATE_SX_DATA_PC) {
        // Any data block marks a transfer as running, even a refused one.
        flag_file_trans = 1;
        // Blocks are placed in arrival order; 8192 blocks fill the 8 MiB image.
        if (g_blocks >= UPGRADE_MAX_BLOCKS ||
            !UpdateImage_Write(&g_image, static_cast<size_t>(g_blocks) * UPGRADE_BLOCK, frame + 11, UPGRADE_BLOCK)) {
            // Beyond the buffer (or before "$$SS"): not stored, and the end
            // frame of this transfer is refused.
            g_overflow = true;
            LOG_ERROR("upgrade block %d refused: no room", g_blocks);
        } else {
            g_crc = Update_CrcChain(g_crc, frame + 11, UPGRADE_BLOCK);
            ++g_blocks;
        }
        *reply = Reply('S', 'X', 1);
        return UPGRADE_REPLY;
    }
    if (frame[4] == UPDATE_SX_END) {
        uint32_t expected = Update_Le32(frame + 11);
        // The end frame carries the expected CRC at 11 and the selection bytes at 15. An overflow,
        // a CRC mismatch or no blocks gives no reply and keeps the stored blocks.
        if (g_overflow || expected != g_crc || g_blocks == 0) {
            std::printf("crc failed,file checkout fail\r\n");
            return UPGRADE_NOTHING;
        }
        std::memcpy(flag_wifiupgrade, frame + 15, 4);
        *reply = Reply('S', 'C', 0);
        return UPGRADE_COMPLETE;
    }
    return UPGRADE_NOTHING;
}

void UpgradeChannel_Feed(const uint8_t *bytes, size_t length,
                         void (*each)(int action, const std::vector<uint8_t> &reply, void *context), void *context)
{
    g_stream.insert(g_stream.end(), bytes, bytes + length);
    std::vector<uint8_t> reply;
    for (;;) {
        long at = Update_Find(g_stream.data(), g_stream.size(), "$$");
        if (at < 0) {
            // Keep a lone '$' that may begin the next frame.
            bool dollar = !g_stream.empty() && g_stream.back() == '$';
            g_stream.clear();
            if (dollar)
                g_stream.push_back('$');
            return;
        }
        // Everything before the frame marker is dropped.
        g_stream.erase(g_stream.begin(), g_stream.begin() + at);
        // Six bytes are needed to read the length byte at offset 5; a shorter tail waits for more
        // data.
        if (g_stream.size() < 6)
            return;
        bool sx = g_stream[2] == 'S' && g_stream[3] == 'X';
        // Frame size is 1038 for SX, else 9 plus the length byte, so a length of 64 means 73
        // bytes.
        size_t need = sx ? UPGRADE_SX_FRAME : 9u + g_stream[5];
        if (g_stream.size() < need)
            return;
        int action = DecodeWifiUpgrade(g_stream.data(), static_cast<int>(need), &reply);
        // The frame is consumed whatever the decode result, so a bad frame cannot stall the
        // stream.
        g_stream.erase(g_stream.begin(), g_stream.begin() + static_cast<long>(need));
        if (each)
            each(action, reply, context);
    }
}

void UpgradeChannel_Reset()
{
    // Unlike a new connection, which clears only the stream, this also drops the received blocks
    // and selection bytes.
    g_stream.clear();
    g_blocks = 0;
    g_crc = 0;
    g_overflow = false;
    UpdateImage_Close(&g_image);
    flag_file_trans = 0;
    std::memset(flag_wifiupgrade, 0, sizeof flag_wifiupgrade);
}

int UpgradeChannel_BlockCount()
{
    return g_blocks;
}

int Upgrade_FinishTransfer()
{
    // The new archive replaces the old one by a rename below in any case.
    int failed = Platform_RemoveFile("/usrdata/J6.zip") != 0;
    // Waits the configured time and syncs before writing; a failure so far is logged but does not
    // stop the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(Platform_FixedWaitMs(g_upgrade_timing.write_wait_ms)));
    failed += Platform_Sync() != 0;
    if (failed)
        LOG_ERROR("upgrade: clearing the previous archive failed");
    std::string path = Platform_Path("/usrdata/J6.zip"), part = path + ".part";
    // Made afresh, never written through a link left in its place.
    ::unlink(part.c_str());
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd < 0) {
        std::printf("open failed !!!!!!!!!!!!\r\n");
        return -1;
    }
    std::printf("start write os!!!!!!!!\r\n");
    // Exactly the stored blocks are written, so the file is a whole number of 1024-byte blocks.
    size_t total = static_cast<size_t>(g_blocks) * UPGRADE_BLOCK, done = 0;
    while (done < total) {
        ssize_t n = ::write(fd, g_image.bytes + done, total - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == total && ::fsync(fd) == 0;
    // close is checked too, since a deferred write error may show only there.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(part.c_str(), path.c_str()) != 0) {
        ::unlink(part.c_str());
        std::printf("open failed !!!!!!!!!!!!\r\n");
        return -1;
    }
    // Two syncs around a short pause. A failure here is only logged, because the archive is
    // already in place.
    int unsynced = Platform_Sync() != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unsynced += Platform_Sync() != 0;
    if (unsynced)
        LOG_ERROR("upgrade: sync after writing the archive failed");
    // The image buffer is released only after a good write; on failure the blocks stay in memory.
    UpdateImage_Release(&g_image);
    flag_file_trans = 2;
    uint32_t word = 0;
    // Selection bytes equal to 1 set bits, so 1, 0, 1, 0 gives word 5; other values count as
    // unset.
    for (int c = 0; c < 4; ++c)
        if (flag_wifiupgrade[c] == 1)
            word |= 1u << c;
    SetMonitorParaToShareMemory(MONITOR_UPDATE_MASK, &word);
    PostMonitorOperate(OP_WEB_UPDATE);
    return 0;
}

namespace {

void Served(int action, const std::vector<uint8_t> &reply, void *)
{
    // The reply goes out before the write, so the tool hears SC even if writing then fails.
    if (action == UPGRADE_NOTHING)
        return;
    SendToTool(reply);
    if (action == UPGRADE_COMPLETE)
        Upgrade_FinishTransfer();
}

int Listen()
{
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(Platform_Port(17777)));
        // SO_REUSEADDR lets the port be bound again right after an earlier socket on it closed.
        if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 5) == 0)
            return fd;
        // A port someone else holds must not end the receiver: try again later.
        LOG_ERROR("upgrade port %d: %s; trying again in 10 s", Platform_Port(17777), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }
}

// What the watcher does at each beat of a connection: a tool silent for a
// beat during a transfer is asked to go on ("SX" 1); silent for two beats it
// is dropped.  While the package installs, a tool that is still talking
// hears "SP" 0.  False: drop the connection.
bool Beat(bool heard, int *misses)
{
    // A failed nudge does not count as a miss. Example of a silent transfer: the first beat sends
    // SX 1 and misses becomes 1. The second beat sends again, misses becomes 2, and the connection
    // is dropped.
    if (heard) {
        *misses = 0;
        if (flag_file_trans == 2)
            SendToTool(Reply('S', 'P', 0));
        return true;
    }
    if (flag_file_trans == 1) {
        if (SendToTool(Reply('S', 'X', 1)) > 0)
            ++*misses;
    } else {
        ++*misses;
    }
    if (*misses < 2)
        return true;
    *misses = 0;
    // Dropping returns the state to 0 unless the package was already written.
    if (flag_file_trans != 2)
        flag_file_trans = 0;
    return false;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One tool's connection, until it closes or falls silent.  The thread sleeps
// in poll until bytes come or the next beat is due.
void Serve(int fd)
{
    int empty = 0, misses = 0;
    bool heard = false;
    // Beats are timed from the previous beat, not the last read, so steady traffic does not
    // postpone them; heard records whether bytes came in between.
    int64_t next_beat = NowMs() + g_upgrade_timing.beat_ms;
    for (;;) {
        int64_t wait = next_beat - NowMs();
        pollfd p{fd, POLLIN, 0};
        // A beat already due skips poll and runs at once.
        int ready = wait > 0 ? ::poll(&p, 1, static_cast<int>(wait)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0) {
            next_beat = NowMs() + g_upgrade_timing.beat_ms;
            bool keep = Beat(heard, &misses);
            heard = false;
            if (!keep)
                break;
            continue;
        }
        uint8_t chunk[UPGRADE_CHUNK];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        // A zero-byte read is tolerated six times in a row, and the seventh ends the connection;
        // any data resets the count.
        if (n == 0) {
            std::printf("nbytes<0, cnt:%d\n", empty);
            if (++empty > 6)
                break;
            continue;
        }
        empty = 0;
        heard = true;
        // Frames act at once on this thread: replies are sent and a finished transfer is written
        // before the next read.
        UpgradeChannel_Feed(chunk, static_cast<size_t>(n), Served, nullptr);
    }
}

}  // namespace

// The channel's thread: accepts one tool at a time and watches it.
void *server_upgrade(void *)
{
    // Listen retries until the port is bound, so accept always has a socket.
    if (g_listen_fd < 0)
        g_listen_fd = Listen();
    for (;;) {
        int fd = ::accept4(g_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Only the byte stream is cleared. Blocks, CRC and image persist, so a tool that
        // reconnects continues the same transfer unless it sends $$SS.
        g_stream.clear();
        g_conn_fd = fd;
        Serve(fd);
        {
            // Cleared under the send lock, so a send already holding it finishes before the
            // descriptor is closed.
            std::lock_guard<std::mutex> lock(g_send_mutex);
            g_conn_fd = -1;
        }
        ::close(fd);
        if (flag_file_trans != 2)
            flag_file_trans = 0;
    }
    return nullptr;
}

bool UpgradeChannel_Start()
{
    // Runs server_upgrade on a registered thread with a 256 KiB stack.
    return Thread_Register("upgrade", server_upgrade, nullptr, 256 * 1024);
}
