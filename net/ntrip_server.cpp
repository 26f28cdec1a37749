// The NTRIP server thread: SOURCE request, upload of the ring's data,
// reconnects with a growing pause.
#include "net/ntrip_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/config_record.h"
#include "core/counters.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "net/cloud_state.h"
#include "net/link_backoff.h"
#include "net/ntrip_thread.h"

static int debug = 0;

pthread_t NtripServer_Thread = 0;
// 1 while an accepted upload runs in send_receive_loop; set to 0 after each attempt and when the
// thread is stopped.
std::atomic<int> isNsTransOk{0};
std::atomic<int> inputmode{NTRIP_SERVER_MODE_RING};
// Works as a give-up flag: 0 after a failure that retrying cannot cure, which ends the thread's
// loop; each new thread and each lost upload set it back to kReconnectLimit.
std::atomic<int> reconnect_sec_max{256};
NtripServerTiming NtripServerTimes;

namespace {

// Holds the current socket and the stop request that every wait in this file checks; close_session
// closes the socket it holds.
NtripThreadControl control;

constexpr int kRequestMax = 5120;
constexpr int kReconnectLimit = 256;
constexpr char kAgent[] = "QVK_v0.8/2016";
constexpr char kRevision[] = "$Revision: 1.51 $";
// Counts reconnect pauses; every sixth resets it and may report the reconnect state.
int reconnect_count = 0;
std::atomic<bool> g_between_attempts{false};  // the upload thread waits before its next attempt

void RevisionNumber(char *out, size_t size)
{
    // The same extraction as the client's: the text after ": " up to the next space.
    const char *start = std::strchr(kRevision, ':');
    std::snprintf(out, size, "%s", start ? start + 2 : "");
    if (char *space = std::strchr(out, ' '))
        *space = '\0';
}

// The reply's first line with non-printable characters as ".".
void PrintFirstLine(const char *reply, int length)
{
    for (int i = 0; i < length && reply[i] != '\n' && reply[i] != '\r'; ++i) {
        unsigned char c = static_cast<unsigned char>(reply[i]);
        std::fputc((c >= 0x20 && c < 0x7f) ? c : '.', stderr);
    }
    std::fputc('\n', stderr);
}

int Connect(const char *server, int port, const char *mount)
{
    addrinfo hints{};
    // IPv4 only, and only the first address found is tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo *found = nullptr;
    if (getaddrinfo(server, service, &hints, &found) != 0 || !found) {
        std::fprintf(stderr, "ERROR: Destination caster or proxy host <%s> unknown\n", server);
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("ERROR: tcp socket");
        // Without a socket no retry can help, so the thread gives up.
        reconnect_sec_max = 0;
        freeaddrinfo(found);
        return -1;
    }
    // Stored before connecting, so close_session closes the socket after any failure below, which
    // returns -1 without closing it.
    control.set_socket(fd);
    std::fprintf(stderr, "caster output: host = %s, port = %d, mountpoint = %s, mode = %s\n\n", server, port, mount, "ntrip1");
    // Non-blocking only for the connect, so the wait can be cut into 10 ms polls that notice a
    // stop request; the saved flags are restored afterwards.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (r != 0 && errno == EINPROGRESS) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(NtripServerTimes.connect_timeout_ms);
        r = -1;
        while (!control.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd = {fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 10) > 0) {
                // Writability ends the wait; SO_ERROR then tells whether the connect succeeded.
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                r = error == 0 ? 0 : -1;
                break;
            }
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    if (r != 0) {
        std::fprintf(stderr, "WARNING: can't connect output to %s at port %d\n", server, port);
        return -1;
    }
    return fd;
}

// The caster has closed the connection (or it failed) while we had nothing
// to send.
bool PeerGone(int fd)
{
    char scratch[256];
    // Any data the caster sends is read and discarded; EAGAIN means the connection is open with
    // nothing to read.
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0)
        return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Reads the caster's reply up to the end of its first line (it may come in
// pieces), the size limit, the time limit or the caster's close.
int ReadReply(int fd, char *reply, int size)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(NtripServerTimes.reply_timeout_ms);
    int got = 0;
    // Returns the bytes read, possibly 0, stopping once they hold a newline, which may bring bytes
    // after it. The caller writes a zero at reply[got], so size must be one less than the buffer.
    while (got < size && !control.stop_requested()) {
        if (std::memchr(reply, '\n', static_cast<size_t>(got)))
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd = {fd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = ::recv(fd, reply + got, static_cast<size_t>(size - got), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    return got;
}

// Frames the uploader has finished with (sent, or skipped when data from
// before a connection is dropped); the ring's mutex is held.
uint64_t g_frames_done = 0;

void CountSentFramesLocked(uint64_t sent_position)
{
    const NtripServerTransInfo &ring = NtripServerInfo;
    // More than NTRIP_SERVER_FRAME_ENDS frames not yet seen means the oldest ends were
    // overwritten; those are passed over without being counted.
    if (ring.frames_written - g_frames_done > NTRIP_SERVER_FRAME_ENDS)
        g_frames_done = ring.frames_written - NTRIP_SERVER_FRAME_ENDS;
    uint64_t sent = 0;
    // Example: frame ends at 100, 250 and 400 with sent_position 300 count two frames; the third
    // waits until position 400 is sent.
    while (g_frames_done < ring.frames_written &&
           ring.frame_end[g_frames_done % NTRIP_SERVER_FRAME_ENDS] <= sent_position) {
        ++g_frames_done;
        ++sent;
    }
    Counter_Add(g_counters.output[COUNTER_OUTPUT_NTRIP_SERVER].frames_sent, sent);
}

void SkipUnsentFramesLocked()
{
    uint64_t skipped = NtripServerInfo.frames_written - g_frames_done;
    // g_frames_done can exceed frames_written after the ring's counters are reset, which would
    // wrap the subtraction; then nothing is counted.
    if (g_frames_done > NtripServerInfo.frames_written)
        skipped = 0;
    Counter_Add(g_counters.output[COUNTER_OUTPUT_NTRIP_SERVER].frames_dropped, skipped);
    g_frames_done = NtripServerInfo.frames_written;
}

struct Upload {
    char server[64];
    int port;
    char user[34];
    char password[34];
    char mount[34];
};

// One connection: request, reply, upload.
void Attempt(const Upload &u, LinkBackoff *backoff)
{
    // Every early return leaves the socket to the caller's close_session.
    int fd = Connect(u.server, u.port, u.mount);
    if (fd < 0)
        return;
    char request[kRequestMax + 1];
    int length = NtripServer_BuildRequest(u.password, u.mount, request, sizeof request);
    // -1 is an over-long request, -2 refused settings; both end the thread, since the same
    // settings would fail again.
    if (length < 0) {
        if (length == -1)
            std::fprintf(stderr, "ERROR: Destination caster request to long\n");
        reconnect_sec_max = 0;
        return;
    }
    if (!send_to_caster(request, fd, length))
        return;

    char reply[kRequestMax + 1];
    // kRequestMax leaves one byte of the buffer for the terminator written next.
    int got = ReadReply(fd, reply, kRequestMax);
    reply[got] = '\0';
    if (NtripServer_CheckReply(reply, got) == 1) {
        // reconnect set the reconnect code; a successful login restores the code saved in
        // Last_Err_code and reports it.
        if (Err_Code == CLOUD_ERR_SERVER_RECONNECTS) {
            Err_Code = Last_Err_code.load();
            Cloud_ReportStatusCode();
        }
        // Data produced while we were not connected is not kept: the ring may
        // have been overwritten and would start mid-message.
        pthread_mutex_lock(&NtripServerInfo.mutex);
        NtripServerInfo.read_index = NtripServerInfo.write_index;
        NtripServerInfo.read_total = NtripServerInfo.written_total;
        SkipUnsentFramesLocked();
        pthread_mutex_unlock(&NtripServerInfo.mutex);
        // Marked up before the socket goes back to non-blocking for the upload loop, whose sends
        // and PeerGone checks must not block.
        isNsTransOk = 1;
        std::fprintf(stderr, "Destination caster response:\n");
        PrintFirstLine(reply, got);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        g_counters.output[COUNTER_OUTPUT_NTRIP_SERVER].clients.store(1, std::memory_order_relaxed);
        LinkBackoff_Up(backoff);
        send_receive_loop(fd, NTRIP_SERVER_MODE_RING);
        g_counters.output[COUNTER_OUTPUT_NTRIP_SERVER].clients.store(0, std::memory_order_relaxed);
        return;
    }
    std::fprintf(stderr, "ERROR: Destination caster's or Proxy's reply is not OK: ");
    PrintFirstLine(reply, got);
    // Only a bad password or a 400 reply ends the thread; any other refusal, or a caster that
    // stays silent, is retried after a pause.
    if (std::strstr(reply, "ERROR - Bad Password") || std::strstr(reply, "400 Bad Request"))
        reconnect_sec_max = 0;
}

}  // namespace

int NtripServer_CheckSettings(const char *password, const char *mount)
{
    // Checks up to the zero byte, so an empty password or mount point passes; blanks, control
    // bytes and DEL are refused.
    auto bad = [](const char *field) {
        for (const char *c = field; *c; ++c)
            if (static_cast<uint8_t>(*c) <= ' ' || static_cast<uint8_t>(*c) == 0x7f)
                return true;
        return false;
    };
    if (bad(mount)) {
        std::printf("NTRIP server: mount point refused (blank or control character); upload given up\n");
        return -1;
    }
    if (bad(password)) {
        std::printf("NTRIP server: password refused (blank or control character); upload given up\n");
        return -1;
    }
    return 0;
}

int NtripServer_CheckReply(const char *reply, int length)
{
    if (!reply || length <= 0)
        return 0;
    const char *eol = static_cast<const char *>(std::memchr(reply, '\n', static_cast<size_t>(length)));
    size_t line = eol ? static_cast<size_t>(eol - reply) : static_cast<size_t>(length);
    // Trailing CR, blanks and tabs are dropped, then the first line must equal one of the three
    // texts exactly: "HTTP/1.1 200 OK \r" passes, "HTTP/1.1 200 OK, welcome" does not.
    while (line > 0 && (reply[line - 1] == '\r' || reply[line - 1] == ' ' || reply[line - 1] == '\t'))
        --line;
    for (const char *accepted : {"ICY 200 OK", "HTTP/1.1 200 OK", "HTTP/1.0 200 OK"})
        if (line == std::strlen(accepted) && std::memcmp(reply, accepted, line) == 0)
            return 1;
    return 0;
}

int NtripServer_BuildRequest(const char *password, const char *mount, char *out, size_t size)
{
    if (NtripServer_CheckSettings(password, mount) < 0)
        return -2;
    char version[16];
    RevisionNumber(version, sizeof version);
    // With the empty %s the first line reads "SOURCE <password> /<mount>"; send_to_caster hides
    // the password when it echoes the request.
    int n = std::snprintf(out, size, "SOURCE %s %s/%s\r\nSource-Agent: %s/%s\r\n\r\n", password, "", mount, kAgent,
                          version);
    // -1 when the text exceeds kRequestMax or does not fit in out; -2 when the settings are
    // refused.
    if (n < 0 || n > kRequestMax || static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

int send_to_caster(const char *request, int socket, int length)
{
    // A single send, and a partial send counts as failure; MSG_NOSIGNAL turns a closed connection
    // into an error return rather than SIGPIPE.
    ssize_t sent = ::send(socket, request, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent != length) {
        std::fprintf(stderr, "WARNING: could not send full header to Destination caster\n");
        return 0;
    }
    // Echoed without the password, which is the SOURCE line's first field.
    std::fprintf(stderr, "\nDestination caster request:\n");
    const char *shown = request;
    static const char kSource[] = "SOURCE ";
    if (length >= 7 && std::memcmp(request, kSource, 7) == 0) {
        const char *blank = static_cast<const char *>(std::memchr(request + 7, ' ', static_cast<size_t>(length - 7)));
        if (blank) {
            // Stars stand in for a non-empty password; with an empty one only "SOURCE " is printed
            // before the rest.
            std::fputs(blank > request + 7 ? "SOURCE ********" : "SOURCE ", stderr);
            shown = blank;
        }
    }
    std::fwrite(shown, 1, static_cast<size_t>(length - (shown - request)), stderr);
    return 1;
}

int close_session()
{
    // Holding no socket counts as success.
    if (control.socket() < 0)
        return 0;
    if (control.close_socket() != 0) {
        std::perror("ERROR: close tcp socket");
        return -1;
    }
    std::fprintf(stderr, "close tcp socket: successful\n");
    return 0;
}

int GetNtripServerTransData(NtripServerTransInfo *ring, uint8_t *destination)
{
    if (!ring || !destination)
        return 0;
    pthread_mutex_lock(&ring->mutex);
    uint32_t w = ring->write_index;
    uint32_t r = ring->read_index;
    int length = 0;
    // Out-of-range indices discard the contents: reading restarts at the write index, or at 0, the
    // stream positions are brought level, and nothing is returned.
    if (w >= static_cast<uint32_t>(NTRIP_SERVER_RING_SIZE) || r >= static_cast<uint32_t>(NTRIP_SERVER_RING_SIZE)) {
        ring->read_index = w < static_cast<uint32_t>(NTRIP_SERVER_RING_SIZE) ? w : 0;
        ring->read_total = ring->written_total;
    } else if (w > r) {
        length = static_cast<int>(w - r);
        std::memcpy(destination, ring->ring + r, static_cast<size_t>(length));
        ring->read_index = w;
    } else if (w < r) {
        length = static_cast<int>(NTRIP_SERVER_RING_SIZE - r);
        std::memcpy(destination, ring->ring + r, static_cast<size_t>(length));
        ring->read_index = 0;
    }
    ring->read_total += static_cast<uint64_t>(length);
    pthread_mutex_unlock(&ring->mutex);
    return length;
}

int send_receive_loop(int socket, int mode)
{
    // Only the ring mode is served; any other mode returns -1 at once.
    if (mode != NTRIP_SERVER_MODE_RING)
        return -1;
    std::fprintf(stderr, "transfering data ...\n");
    uint8_t pending_data[NTRIP_SERVER_RING_SIZE];
    int pending = 0;
    int offset = 0;
    uint64_t stretch_start = 0;  // stream position of pending_data[0]
    OutputCounters &counters = g_counters.output[COUNTER_OUTPUT_NTRIP_SERVER];
    // The board is commanded again when the feed has not moved for the
    // idle period (idle_takes_limit takes idle_sleep_ms apart, ~15 s).
    const int64_t idle_limit_ms =
        static_cast<int64_t>(NtripServerTimes.idle_takes_limit) * NtripServerTimes.idle_sleep_ms;
    // Idle time runs from the last change of write_index, not from the last byte sent.
    int64_t idle_since = LinkBackoff_SteadyMs();
    uint32_t last_write = 0;
    {
        pthread_mutex_lock(&NtripServerInfo.mutex);
        last_write = NtripServerInfo.write_index;
        pthread_mutex_unlock(&NtripServerInfo.mutex);
    }
    while (!control.stop_requested()) {
        // The ring is read only after everything read before has been sent, so with a slow caster
        // data waits in the ring.
        if (pending == 0) {
            pthread_mutex_lock(&NtripServerInfo.mutex);
            uint32_t write_now = NtripServerInfo.write_index;
            // Read before the take, so it is the stream position of the first byte the take
            // returns.
            stretch_start = NtripServerInfo.read_total;
            pthread_mutex_unlock(&NtripServerInfo.mutex);
            pending = GetNtripServerTransData(&NtripServerInfo, pending_data);
            offset = 0;
            int64_t now = LinkBackoff_SteadyMs();
            if (write_now != last_write) {
                idle_since = now;
            } else if (now - idle_since >= idle_limit_ms) {
                // The board stopped producing: command its port again.
                idle_since = now;
                OEM_CancelRoverMode(OEM_PORT_SYSTEM);
                GNSS_NtripServerTransferHandle(OEM_PORT_SYSTEM);
            }
            last_write = write_now;
            if (pending == 0) {
                // With nothing to send, the socket is checked for a close, since no send would
                // reveal it.
                if (PeerGone(socket))
                    break;
                // Sleeps until the feed appends (a correction leaves at once),
                // the caster's side moves or the idle period ends.
                int64_t left = idle_since + idle_limit_ms - LinkBackoff_SteadyMs();
                // The timeout aims at the end of the idle period, held between 1 ms and 60 s, so
                // the idle check above runs on time.
                NtripServerFeed_Wait(&NtripServerInfo, socket, static_cast<int>(std::clamp<int64_t>(left, 1, 60000)));
                continue;
            }
        }
        ssize_t n = ::send(socket, pending_data + offset, static_cast<size_t>(pending), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            offset += static_cast<int>(n);
            pending -= static_cast<int>(n);
            Counter_Add(counters.bytes_sent, static_cast<uint64_t>(n));
            pthread_mutex_lock(&NtripServerInfo.mutex);
            // Counts every frame whose end now lies within the bytes sent, partial sends included.
            CountSentFramesLocked(stretch_start + static_cast<uint64_t>(offset));
            pthread_mutex_unlock(&NtripServerInfo.mutex);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A full socket buffer waits up to 100 ms for room, then the same bytes are tried
            // again.
            pollfd pfd = {socket, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
            continue;
        }
        if (n == 0)
            continue;
        // Any other send error ends the upload.
        break;
    }
    if (control.stop_requested())
        return 0;
    std::fprintf(stderr, "WARNING: lose connection! reconnect please!\n");
    // A lost upload restores the retry limit, so the thread reconnects rather than giving up.
    reconnect_sec_max = kReconnectLimit;
    return -1;
}

int reconnect(int pause_ms)
{
    // The pause in seconds with one decimal: 1500 ms prints as "1.5 s".
    std::fprintf(stderr, "reconnect in %d.%d s\n", pause_ms / 1000, pause_ms % 1000 / 100);
    // Keeps the code from before the reconnects, which Attempt restores after a successful login.
    if (Err_Code != CLOUD_ERR_SERVER_RECONNECTS)
        Last_Err_code = Err_Code.load();
    // Every sixth call restarts the count; the reconnect state is reported only when the saved
    // code is NO_LOGIN or FIXED.
    if (++reconnect_count > 5) {
        reconnect_count = 0;
        if (Last_Err_code == CLOUD_ERR_NO_LOGIN || Last_Err_code == CLOUD_ERR_FIXED) {
            Err_Code = CLOUD_ERR_SERVER_RECONNECTS;
            Cloud_ReportStatusCode();
        }
    }
    // 0 when control.wait returns true, -1 otherwise.
    return control.wait(pause_ms) ? 0 : -1;
}

void *NtripServerTrans_Thread(void *config)
{
    if (!config)
        return nullptr;
    NtripServerBlock block;
    // The configuration is copied, so later changes to it do not reach this thread.
    std::memcpy(&block, config, sizeof block);
    uint8_t running = 1;
    SetMonitorParaToShareMemory(MONITOR_NTRIP_SERVER_STATE, &running);
    Upload u{};
    std::snprintf(u.server, sizeof u.server, "%d.%d.%d.%d", block.CasterIP[0], block.CasterIP[1], block.CasterIP[2],
                  block.CasterIP[3]);
    u.port = block.CasterPort;
    std::memcpy(u.user, block.User, sizeof block.User);
    std::memcpy(u.password, block.Password, sizeof block.Password);
    std::memcpy(u.mount, block.MountPoint, sizeof block.MountPoint);

    LOG_INFO("NTRIP server to %s:%d mount point \"%s\"", u.server, u.port, u.mount);
    // The encoded length only leads to a warning; the SOURCE request built later carries the
    // password alone.
    if (u.password[0] != '\0') {
        char authorization[64];
        int needed = encode(authorization, sizeof authorization, u.user, u.password);
        if (needed >= static_cast<int>(sizeof authorization))
            std::fprintf(stderr, "ERROR: user ID and/or password too long: %d (%d)\n", needed,
                         static_cast<int>(sizeof authorization) - 1);
    } else {
        std::fprintf(stderr, "WARNING: Missing password argument for stream upload - are you really sure?\n");
    }

    // A new thread follows a new enable of the upload (usually after the
    // settings were corrected), so it tries again even after an earlier one
    // gave up.
    inputmode = NTRIP_SERVER_MODE_RING;
    reconnect_sec_max = kReconnectLimit;
    reconnect_count = 0;
    // Refused settings end the thread before any connection is tried.
    if (NtripServer_CheckSettings(u.password, u.mount) < 0)
        inputmode = NTRIP_SERVER_MODE_GIVE_UP;
    // A caster that accepts the upload and drops it, or refuses it, is asked
    // again after a pause that grows; an upload that lasted is resumed at once.
    LinkBackoff backoff;
    LinkBackoff_Init(&backoff, NtripServerTimes.retry_first_ms, NtripServerTimes.retry_max_ms,
                     NtripServerTimes.lasting_ms);
    // Each pass is one attempt followed by a close; the loop ends on a stop request or once
    // reconnect_sec_max has been set to 0.
    while (inputmode != NTRIP_SERVER_MODE_GIVE_UP && !control.stop_requested()) {
        Attempt(u, &backoff);
        isNsTransOk = 0;
        close_session();
        if (control.stop_requested())
            break;
        if (reconnect_sec_max == 0) {
            inputmode = NTRIP_SERVER_MODE_GIVE_UP;
            break;
        }
        // A zero pause from the backoff retries at once, without going through reconnect.
        int pause_ms = LinkBackoff_Down(&backoff);
        if (pause_ms > 0) {
            // Set only while pausing, so NtripServer_BetweenAttempts tells the pause apart from an
            // attempt in progress.
            g_between_attempts = true;
            reconnect(pause_ms);
            g_between_attempts = false;
        }
    }
    close_session();
    if (control.stop_requested())
        return NtripThreadControl::StoppedOnRequest();
    // Given up: the thread keeps its handle until the settings change or the
    // upload is disabled, and the web page must not show it running.
    std::printf("NTRIP server: upload to %s:%d given up\n", u.server, u.port);
    uint8_t stopped = 0;
    SetMonitorParaToShareMemory(MONITOR_NTRIP_SERVER_STATE, &stopped);
    control.mark_ended();
    return nullptr;
}

bool NtripServer_Ended()
{
    // A thread that gave up reports ended while its handle is still set; without a handle the
    // answer is false.
    return NtripServer_Thread != 0 && control.ended();
}

bool NtripServer_BetweenAttempts()
{
    return NtripServer_Thread != 0 && g_between_attempts;
}

namespace {
std::atomic<bool> g_restart_requested{false};
}  // namespace

void NtripServer_RequestRestart()
{
    g_restart_requested = true;
    Config_NoteChange();  // the network manager acts on it now
}

bool NtripServer_TakeRestartRequest()
{
    // Reads and clears in one step, so requests made before a take are seen by that one take only.
    return g_restart_requested.exchange(false);
}

namespace {

// Stops and joins the thread; false when there was none to stop.
bool StopServerThread()
{
    // NOT_RUNNING and BUSY leave everything as it was; every other outcome clears the monitor
    // state below.
    switch (control.stop_thread(&NtripServer_Thread)) {
    case NtripThreadControl::NOT_RUNNING:
    case NtripThreadControl::BUSY:
        return false;
    case NtripThreadControl::STOPPED_ON_REQUEST:
    case NtripThreadControl::SELF:
        isNsTransOk = 0;
        std::printf("NtripServerThread cancel success!\n");
        break;
    case NtripThreadControl::ENDED_BY_ITSELF:
        std::printf("NtripServerThread cancel failed!\n");
        break;
    }
    uint8_t state = 0;
    SetMonitorParaToShareMemory(MONITOR_NTRIP_SERVER_STATE, &state);
    return true;
}

}  // namespace

void NtripServer_StopForRestart()
{
    StopServerThread();
}

void DestroyNtripServerThread()
{
    // The stored configuration is marked disabled only when a thread was actually stopped.
    if (!StopServerThread())
        return;
    NtripServerBlock block;
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &block);
    block.DS.hdr.Enable = 0;
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &block);
}
