// The PC's Bluetooth stack: one listening local socket per RFCOMM service
// under "var/run/bluetooth/" of the host root.  A controller program, socat
// or a test connecting to a socket is the service connecting; its closing
// the connection (seen when the reader has taken everything it sent) is the
// disconnect.  One connection per service at a time: a second one is
// closed at once.  "var/run/bluetooth/state" shows the stack's settings and
// connections for people.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/nfbt_ops.h"
#include "platform/platform.h"

namespace {

// Service bits in a fixed order; a bit's position here is its index into Stack::services, and
// IndexOf maps back.
constexpr uint32_t kServices[] = {0x20, 0x40, 0x20000, 0x40000, 0x80000, 0x100000,
                                  0x200000, 0x400000, 0x800000, 0x1000000, 0x2000000};
constexpr int kServiceCount = sizeof kServices / sizeof kServices[0];
// Longest total time Write waits on a full socket before returning what it has sent so far.
constexpr int kWriteWaitMs = 2000;

// One RFCOMM service: listen_fd is open only while the stack is enabled and connectable, and fd is
// its single accepted controller connection.
struct Service {
    int listen_fd = -1;
    int fd = -1;
    bool ended = false;  // the peer went away; the stack thread reports it
};

// All state of the one host stack, kept in the global g. wake is a non-blocking pipe that other
// threads write to, so that the stack thread's poll returns and it rebuilds its descriptor list or
// reports ended connections.
struct Stack {
    std::mutex mutex;  // everything below; never held while a callback runs
    NFBT_Callbacks callbacks{};
    bool initialised = false;
    bool enabled = false;
    int scan_mode = 0;
    int paired = 0;
    char name[64] = {};
    Service services[kServiceCount];
    int wake[2] = {-1, -1};
    bool stopping = false;
    std::thread thread;
};
Stack g;

int IndexOf(uint32_t service)
{
    for (int i = 0; i < kServiceCount; ++i)
        if (kServices[i] == service)
            return i;
    return -1;
}

std::string Folder()
{
    return Platform_Path("/var/run/bluetooth");
}

void Address(uint8_t out[6])
{
    // A fixed, locally administered address per root.
    unsigned h = 2166136261u;
    // Hashes the root path byte by byte (xor, then multiply) from a fixed seed, so the same root
    // always gives the same address.
    for (unsigned char c : Platform_Root()) {
        h ^= c;
        h *= 16777619u;
    }
    // The first three bytes are constant and the hash's low three bytes follow, high to low, so
    // two roots differ only in the last three.
    const uint8_t address[6] = {0x02, 0x4a, 0x36, static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
                                static_cast<uint8_t>(h)};
    std::memcpy(out, address, 6);
}

// Called with the mutex held.
void WriteStateLocked()
{
    // Rewrites the whole state file; if it cannot be opened nothing is written and no error is
    // returned.
    std::ofstream out(Folder() + "/state", std::ios::trunc);
    if (!out)
        return;
    uint8_t a[6];
    Address(a);
    char address[32];
    std::snprintf(address, sizeof address, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    out << "enabled=" << (g.enabled ? 1 : 0) << "\nscan_mode=" << g.scan_mode << "\nname=" << g.name
        << "\naddress=" << address << "\nconnected=";
    for (int i = 0; i < kServiceCount; ++i)
        if (g.services[i].fd >= 0 && !g.services[i].ended)
            out << NFBT_ServiceName(kServices[i]) << ' ';
    out << "\n";
}

// Writes one byte to the pipe; when the pipe is full the non-blocking write just fails, and the
// bytes already waiting still wake the thread.
void Wake()
{
    if (g.wake[1] >= 0) {
        uint8_t one = 1;
        ssize_t ignored = ::write(g.wake[1], &one, 1);
        (void)ignored;
    }
}

// Makes a non-blocking listening socket at the service's path after removing any file left there.
// Returns -1 when the path does not fit sun_path or when socket, bind or listen fails.
int Listen(uint32_t service)
{
    std::string path = NfbtHost_ServiceSocket(service);
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        std::printf("bluetooth: socket path %s too long\r\n", path.c_str());
        return -1;
    }
    address.sun_family = AF_UNIX;
    // size() + 1 also copies the terminating NUL, for which the length check above leaves room.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 2) != 0) {
        std::printf("bluetooth: cannot listen on %s: %s\r\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

void Report(uint32_t service, int state)
{
    // The peer address is made up: fixed bytes, then the service's index + 1, so SPP (index 0)
    // reports 02:00:00:00:00:01 and RFCOMM_9 (index 10) ends in 0b.
    uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(IndexOf(service) + 1)};
    // Runs without g.mutex held, so the callback may call into the stack.
    if (g.callbacks.rfcomm_connect_states)
        g.callbacks.rfcomm_connect_states(peer, service, state);
}

// Reports ended connections (callback first, then the descriptor is closed:
// the callback may wait for the reader, which may still hold it).
void ReportEnded()
{
    for (int i = 0; i < kServiceCount; ++i) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> hold(g.mutex);
            // The lock is dropped before the callback and taken again after it, so a reader may
            // still be using fd in between.
            if (g.services[i].fd < 0 || !g.services[i].ended)
                continue;
            fd = g.services[i].fd;
        }
        Report(kServices[i], 0);
        std::lock_guard<std::mutex> hold(g.mutex);
        ::close(fd);
        // Clearing fd and ended together frees the slot for the next Accept.
        g.services[i].fd = -1;
        g.services[i].ended = false;
        WriteStateLocked();
    }
}

void Accept(int index, int listen_fd)
{
    // The accepted socket is blocking; Read and Write rely on poll and MSG_DONTWAIT instead.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    {
        std::lock_guard<std::mutex> hold(g.mutex);
        // A second controller while one is connected (even one marked ended but not yet reported)
        // is closed at once.
        if (g.services[index].fd >= 0) {
            ::close(fd);  // one controller per service
            return;
        }
        g.services[index].fd = fd;
        WriteStateLocked();
    }
    // The connect is reported after the lock is released, and only once the state file already
    // lists the service.
    Report(kServices[index], 1);
}

// Loops until stopping. Under the lock it snapshots the wake pipe and every open listener, then
// polls them without the lock, reports ended connections and accepts on ready listeners. The list
// is rebuilt on each pass, which is why listener changes call Wake.
void StackThread()
{
    pthread_setname_np(pthread_self(), "bt-stack");
    for (;;) {
        pollfd fds[kServiceCount + 1];
        int index[kServiceCount + 1];
        int n = 0;
        {
            std::lock_guard<std::mutex> hold(g.mutex);
            if (g.stopping)
                return;
            // Slot 0 is always the wake pipe, marked by index -1.
            fds[n] = {g.wake[0], POLLIN, 0};
            index[n++] = -1;
            for (int i = 0; i < kServiceCount; ++i) {
                if (g.services[i].listen_fd >= 0) {
                    fds[n] = {g.services[i].listen_fd, POLLIN, 0};
                    index[n++] = i;
                }
            }
        }
        // On an error other than EINTR the loop pauses 100 ms before retrying, so it does not
        // spin.
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint8_t drain[64];
            // Empties the pipe fully, so many Wake calls cost one pass.
            while (::read(g.wake[0], drain, sizeof drain) > 0) {
            }
        }
        // Ended connections are checked on every pass, not only when the pipe was readable.
        ReportEnded();
        for (int k = 1; k < n; ++k)
            if (fds[k].revents & POLLIN)
                Accept(index[k], fds[k].fd);
    }
}

// Fails on null callbacks or on a second Init before Deinit. The folder is created best effort,
// and the pipe must exist before the thread starts because the thread polls g.wake[0].
int Init(const NFBT_Callbacks *callbacks)
{
    if (!callbacks)
        return -1;
    std::lock_guard<std::mutex> hold(g.mutex);
    if (g.initialised)
        return -1;
    std::error_code ec;
    std::filesystem::create_directories(Folder(), ec);
    if (::pipe2(g.wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    g.callbacks = *callbacks;
    g.initialised = true;
    g.stopping = false;
    // The thread starts while g.mutex is held here, so its first pass waits until Init has
    // finished.
    g.thread = std::thread(StackThread);
    WriteStateLocked();
    return 0;
}

int GetVersion(char *text, int size)
{
    if (size <= 0)
        return -1;
    std::snprintf(text, static_cast<size_t>(size), "host SPP sockets 1.0");
    return 0;
}

int SetPairedNum(int count)
{
    std::lock_guard<std::mutex> hold(g.mutex);
    g.paired = count;
    return 0;
}

// Closes the listeners and ends every connection (reported by the stack thread).
void DisableLocked()
{
    for (int i = 0; i < kServiceCount; ++i) {
        Service &s = g.services[i];
        if (s.listen_fd >= 0) {
            ::close(s.listen_fd);
            ::unlink(NfbtHost_ServiceSocket(kServices[i]).c_str());
            s.listen_fd = -1;
        }
        if (s.fd >= 0)
            ::shutdown(s.fd, SHUT_RDWR);
    }
    g.enabled = false;
}

// Listening while on and connectable: a socket that exists takes a controller.
void UpdateListenersLocked()
{
    // Enabled with scan mode 2 listens; enabled with scan mode 0, or disabled, removes the
    // sockets.
    bool want = g.enabled && g.scan_mode >= 1;
    for (int i = 0; i < kServiceCount; ++i) {
        Service &s = g.services[i];
        if (want && s.listen_fd < 0) {
            s.listen_fd = Listen(kServices[i]);
        } else if (!want && s.listen_fd >= 0) {
            ::close(s.listen_fd);
            ::unlink(NfbtHost_ServiceSocket(kServices[i]).c_str());
            s.listen_fd = -1;
        }
    }
    WriteStateLocked();
    // Wakes the thread so its next poll uses the new set of listeners.
    Wake();
}

int Enable(int on)
{
    std::lock_guard<std::mutex> hold(g.mutex);
    if (!g.initialised)
        return -1;
    // Switching off first shuts down connections and listeners; switching on only records the
    // flag, and UpdateListenersLocked opens sockets if the scan mode allows.
    if (!on)
        DisableLocked();
    g.enabled = on != 0;
    UpdateListenersLocked();
    return 0;
}

int GetAddr(uint8_t address[6])
{
    Address(address);
    return 0;
}

// Also works before Init or while off: the mode is kept and listeners open once enabled.
int SetScanMode(int mode)
{
    std::lock_guard<std::mutex> hold(g.mutex);
    g.scan_mode = mode;
    UpdateListenersLocked();
    return 0;
}

int SetName(int length, const char *name)
{
    if (!name || length < 0)
        return -1;
    std::lock_guard<std::mutex> hold(g.mutex);
    // The name is cut to 63 bytes and at the first NUL: length 100 copies at most 63 bytes, and
    // "abc" with length 10 stores "abc".
    size_t n = static_cast<size_t>(length) < sizeof g.name - 1 ? static_cast<size_t>(length) : sizeof g.name - 1;
    n = ::strnlen(name, n);
    std::memset(g.name, 0, sizeof g.name);
    std::memcpy(g.name, name, n);
    WriteStateLocked();
    return 0;
}

int GetName(char *name, int size)
{
    if (size <= 0)
        return -1;
    std::lock_guard<std::mutex> hold(g.mutex);
    std::snprintf(name, static_cast<size_t>(size), "%s", g.name);
    return 0;
}

// Returns 0 for an unknown service, no connection, an already ended one or a timeout. A recv of 0
// or a hard error marks the service ended and wakes the thread, which reports the disconnect and
// closes the descriptor.
int Read(uint32_t service, uint8_t *buffer, int size, int timeout_ms)
{
    int i = IndexOf(service);
    if (i < 0)
        return 0;
    int fd;
    {
        std::lock_guard<std::mutex> hold(g.mutex);
        if (g.services[i].fd < 0 || g.services[i].ended)
            return 0;
        fd = g.services[i].fd;
    }
    // Only the stack thread closes the descriptor, and only after this
    // reader marked it ended (or after the callback waited for the reader).
    pollfd p{fd, POLLIN, 0};
    // poll also returns on hang-up, after which recv gives 0 and the connection is marked ended.
    if (::poll(&p, 1, timeout_ms) <= 0)
        return 0;
    ssize_t n = ::recv(fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n > 0)
        return static_cast<int>(n);
    // EAGAIN and EINTR count as nothing read, not as a disconnect.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    std::lock_guard<std::mutex> hold(g.mutex);
    g.services[i].ended = true;
    Wake();
    return 0;
}

// Holds g.mutex for the whole send, up to kWriteWaitMs, so ReportEnded and the other calls wait
// meanwhile.
int Write(uint32_t service, const uint8_t *data, int length)
{
    int i = IndexOf(service);
    if (i < 0)
        return -1;
    std::lock_guard<std::mutex> hold(g.mutex);  // keeps the descriptor open meanwhile
    int fd = g.services[i].fd;
    if (fd < 0 || g.services[i].ended)
        return -1;
    int sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteWaitMs);
    while (sent < length) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a signal; MSG_DONTWAIT lets
        // the deadline bound the wait.
        ssize_t n = ::send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0)
            break;  // the controller stopped reading
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, left);
    }
    // Partial sends count: 300 of 1000 bytes sent before the deadline returns 300, and only
    // nothing sent gives -1.
    return sent > 0 ? sent : -1;
}

// Marks every open connection ended, so that the final ReportEnded, after the thread is joined,
// reports each one through the callbacks still set. Only then are the callbacks and settings
// cleared.
void Deinit()
{
    {
        std::lock_guard<std::mutex> hold(g.mutex);
        if (!g.initialised)
            return;
        DisableLocked();
        for (Service &s : g.services)
            if (s.fd >= 0)
                s.ended = true;
        g.stopping = true;
        Wake();
    }
    // The join happens without the lock, since the thread takes g.mutex on every pass.
    if (g.thread.joinable())
        g.thread.join();
    ReportEnded();
    std::lock_guard<std::mutex> hold(g.mutex);
    ::close(g.wake[0]);
    ::close(g.wake[1]);
    g.wake[0] = g.wake[1] = -1;
    g.callbacks = {};
    g.initialised = false;
    g.scan_mode = 0;
    g.paired = 0;
    std::memset(g.name, 0, sizeof g.name);
    WriteStateLocked();
}

// The entries must follow NfbtOps's field order.
const NfbtOps kOps = {Init, GetVersion, SetPairedNum, Enable, GetAddr, SetScanMode,
                      SetName, GetName, Read, Write, Deinit};

}  // namespace

const NfbtOps *NfbtHost_Ops()
{
    return &kOps;
}

std::string NfbtHost_ServiceSocket(uint32_t service)
{
    const char *name = NFBT_ServiceName(service);
    return name ? Folder() + "/" + name : std::string();
}
