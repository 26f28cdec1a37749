/*
 * Drives the module's serial lines. A line number picks a device from a table, which is opened and
 * set to raw mode at a chosen rate. Writes run whole under a per-record lock. A poller copies each
 * received chunk into the record's ring. The ring is guarded by ring_mutex: appends go through
 * RingAppendLocked and signal data_ready after the lock is released, while the consumer either
 * steps byte by byte with Peek then Advance or drains runs with Take. When appends outrun the
 * consumer the oldest bytes are dropped, and read_moved stops the next Advance from stepping.
 */
#include "serial/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/log.h"
#include "platform/platform.h"
#include "platform/serial_device.h"

static int debug = 0;

UART_INFO Com1Info;
UART_INFO GNSSUartInfo;
UART_INFO Uart2Info;

namespace {

// How long a write waits for a full line to drain before giving up, and how
// long the reader rests after the line reported a hang-up (a pseudo-terminal
// whose far end closed), so its loop does not spin.
constexpr int kWriteStallMs = 500;
constexpr auto kHangupRest = std::chrono::milliseconds(100);
constexpr int kReadWaitMs = 500;

// Holds a pthread mutex for one scope, so every early return releases it; copying is deleted so no
// lock is unlocked twice.
class MutexHold {
public:
    explicit MutexHold(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    // Also runs when the thread is cancelled inside the held region.
    ~MutexHold() { pthread_mutex_unlock(m_); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    pthread_mutex_t *m_;
};

struct LineEntry {
    int number;
    const char *device;
    int flags;
    const char *failure;
};

// Searched by number in Open_Uart_Port. O_NOCTTY keeps the first three ports from becoming a
// controlling terminal, O_NDELAY makes the first four non-blocking, and ttyUSB0 opens blocking.
constexpr LineEntry kLines[] = {
    {UART_LINE_COM1, "/dev/ttyHSL0", O_RDWR | O_NOCTTY | O_NDELAY, "can't open serial port USART"},
    {UART_LINE_DISPLAY, "/dev/ttyHSL2", O_RDWR | O_NOCTTY | O_NDELAY, "can't open serial port USART"},
    {UART_LINE_GNSS, "/dev/ttyHSL1", O_RDWR | O_NOCTTY | O_NDELAY, "can't open serial port USART"},
    {UART_LINE_TTYS2, "/dev/ttyS2", O_RDWR | O_NDELAY, "can't open serial port USART"},
    {UART_LINE_USB0, "/dev/ttyUSB0", O_RDWR, "can't open serial port UART"},
};

// Any rate not listed, 9600 itself included, gives B9600; for example 4800 becomes B9600.
speed_t BaudConstant(int baud)
{
    switch (baud) {
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B9600;
    }
}

// Wraps at the ring size, so Next(UART_RING_SIZE - 1) is 0 and the result always stays below
// UART_RING_SIZE.
uint32_t Next(uint32_t index)
{
    return index + 1 >= UART_RING_SIZE ? 0 : index + 1;
}

}  // namespace

// Must not run on a record whose locks are in use, because the memset wipes them. It leaves fd at
// 0, which the read and write paths reject as not open.
void Init_UartInfo(UART_INFO *uart)
{
    if (!uart)
        return;
    std::memset(uart, 0, sizeof *uart);
    pthread_mutex_init(&uart->write_mutex, nullptr);
    pthread_mutex_init(&uart->ring_mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The monotonic clock matches the deadline Uart_RingTake computes, so a wall-clock change
    // neither shortens nor stretches its wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&uart->data_ready, &attr);
    pthread_condattr_destroy(&attr);
}

int Open_Uart_Port(int number)
{
    // The first entry with a matching number is used; an unknown number falls through to -1
    // without printing anything.
    for (const LineEntry &line : kLines) {
        if (line.number != number)
            continue;
        // COM1 is where a person or a field controller sits: on a PC the
        // platform offers its far end when nothing else simulates it.
        int fd = Platform_OpenSerial(line.device, line.flags, line.number == UART_LINE_COM1);
        if (fd < 0) {
            std::perror(line.failure);
            return -1;
        }
        LOG_INFO("%s open as %d", line.device, fd);
        return fd;
    }
    return -1;
}

int Set_Uart_Port(int fd, int baud, int data_bits, char parity, int stop_bits)
{
    termios current{};
    // tcgetattr only checks that fd is a terminal. The new settings start from a zeroed termios,
    // so nothing of the current state carries over.
    if (::tcgetattr(fd, &current) != 0) {
        std::perror("setup serial");
        return -1;
    }
    termios tio{};
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~CSIZE;
    // Any data_bits other than 7 gives 8 bits; any stop_bits other than 2 gives one stop bit.
    tio.c_cflag |= (data_bits == 7) ? CS7 : CS8;
    if (stop_bits == 2)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~CSTOPB;

    // Raw mode: no line editing, echo, signal characters, CR-to-NL mapping, XON/XOFF or output
    // processing, so binary frames pass unchanged.
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_iflag &= ~(BRKINT | INPCK | ISTRIP | ICRNL | IXON);
    tio.c_oflag &= ~OPOST;

    // Parity letters are accepted in either case; any other character, 'N' included, disables
    // parity, and INPCK is turned on only with parity.
    switch (parity) {
    case 'O':
    case 'o':
        tio.c_cflag |= PARENB | PARODD;
        tio.c_iflag |= INPCK;
        break;
    case 'E':
    case 'e':
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~PARODD;
        tio.c_iflag |= INPCK;
        break;
    default:
        tio.c_cflag &= ~PARENB;
        break;
    }

    speed_t speed = BaudConstant(baud);
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 1;

    ::tcflush(fd, TCIFLUSH);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        std::perror("com set");
        return -1;
    }
    // The platform is told the rate actually applied: an unlisted baud such as 4800 is reported as
    // 9600.
    Platform_NoteSerialSpeed(fd, speed == B9600 ? 9600 : baud);
    return 0;
}

namespace {

// One episode of failed writes per line.
LogRepeat g_write_failures[64];

}  // namespace

// Loops until every byte is out. Partial writes advance done and EINTR retries. A full
// non-blocking line waits in poll. Any other result ends the loop with its errno, or EIO for a
// write that returned 0.
int Write_UartPort(int fd, const void *data, int length)
{
    if (fd < 1 || !data || length < 0)
        return -1;
    const auto *bytes = static_cast<const uint8_t *>(data);
    int done = 0;
    int error = 0;
    while (done < length) {
        ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking line is full: wait for it to drain, bounded.
            pollfd pfd = {fd, POLLOUT, 0};
            int ready = ::poll(&pfd, 1, kWriteStallMs);
            if (ready > 0 && !(pfd.revents & (POLLERR | POLLNVAL)))
                continue;
            if (ready < 0 && errno == EINTR)
                continue;
            error = EAGAIN;
        } else {
            error = (n < 0) ? errno : EIO;
        }
        break;
    }
    // Failures are logged as one repeated episode per descriptor, with descriptors from 63 up
    // sharing the last slot; a complete write closes the episode.
    LogRepeat &failures = g_write_failures[fd < 64 ? fd : 63];
    if (done == length)
        LOG_REPEAT_END(failures);
    if (done < length) {
        LOG_ERROR_REPEAT(failures, "write %d of %d bytes: %s", done, length, std::strerror(error));
        // Only a write with no progress fails, with errno set to the captured error; a partial one
        // returns its count, e.g. 300 of 512 written gives 300.
        if (done == 0) {
            errno = error;
            return -1;
        }
    }
    return done;
}

int Write_Msg_To_Uart(UART_INFO *uart, const void *data, int length)
{
    if (!uart || !data)
        return -1;
    // The lock spans the whole Write_UartPort loop, poll stalls included, so messages from
    // different threads never interleave on the line.
    MutexHold hold(&uart->write_mutex);
    return Write_UartPort(uart->fd, data, length);
}

int WriteMsgToUartx(UART_INFO *uart, const char *data, int length)
{
    return Write_Msg_To_Uart(uart, data, length);
}

namespace {

// Caller holds the ring lock, and signals data_ready once it has let the
// lock go (a consumer woken under the lock would block on it at once).
void RingAppendLocked(UART_INFO *uart, const uint8_t *data, size_t length)
{
    uint32_t w = uart->write_index;
    uint32_t r = uart->read_index;
    // Unread count before this append, by the same formula as Uart_RingPending.
    uint64_t pending = (w >= r) ? w - r : UART_RING_SIZE - r + w;

    size_t left = length;
    const uint8_t *from = data;
    // Copies in runs up to the end of the storage, then from 0; an append longer than the ring
    // wraps several times.
    while (left > 0) {
        size_t room = UART_RING_SIZE - w;
        size_t step = left < room ? left : room;
        std::memcpy(uart->ring + w, from, step);
        from += step;
        left -= step;
        w = static_cast<uint32_t>((w + step) % UART_RING_SIZE);
    }
    uart->write_index = w;

    // Equal indexes mean empty, so the ring holds at most SIZE - 1 unread
    // bytes; keep the newest and let the consumer continue with them.
    uint64_t total = pending + length;
    // Example: with 1048570 pending and 10 appended, the total 1048580 exceeds 1048575, so 5 is
    // added to dropped and the read index jumps to just after w.
    if (total > UART_RING_SIZE - 1) {
        uart->dropped += static_cast<uint32_t>(total - (UART_RING_SIZE - 1));
        uart->read_index = Next(w);
        uart->read_moved = 1;
    }
}

}  // namespace

void Uart_RingAppend(UART_INFO *uart, const uint8_t *data, size_t length)
{
    if (!uart || !data || length == 0)
        return;
    {
        MutexHold hold(&uart->ring_mutex);
        RingAppendLocked(uart, data, length);
    }
    pthread_cond_signal(&uart->data_ready);
}

int Read_UartPort(UART_INFO *uart)
{
    return Read_UartPortOrWake(uart, -1);
}

int Read_UartPortOrWake(UART_INFO *uart, int wake_fd)
{
    return Read_UartPortWait(uart, wake_fd, kReadWaitMs);
}

int Read_UartPortWait(UART_INFO *uart, int wake_fd, int timeout_ms)
{
    if (!uart || uart->fd < 1)
        return -1;
    int fd = uart->fd;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    pollfd &pfd = fds[0];
    int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
        if (errno != EINTR)
            std::perror("select");
        return 0;
    }
    if (ready == 0 || !pfd.revents)
        return 0;

    uint8_t chunk[UART_CHUNK_SIZE];
    ssize_t n = -1;
    // A read happens only on POLLIN; hang-up or error flags alone leave n at -1 and lead to the
    // branch below.
    if (pfd.revents & POLLIN)
        n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        // Hang-up or error: nothing to read until the far end comes back.
        // A caller that does not wait (an event loop) decides itself.
        if (timeout_ms != 0)
            std::this_thread::sleep_for(kHangupRest);
        return 0;
    }

    {
        // last_chunk changes under the same lock as the ring. Zeroing it first clears leftovers:
        // after a 10-byte chunk, a 3-byte one leaves bytes 3 to 9 zero.
        MutexHold hold(&uart->ring_mutex);
        std::memset(uart->last_chunk, 0, sizeof uart->last_chunk);
        std::memcpy(uart->last_chunk, chunk, static_cast<size_t>(n));
        RingAppendLocked(uart, chunk, static_cast<size_t>(n));
    }
    pthread_cond_signal(&uart->data_ready);
    return static_cast<int>(n);
}

// Clears read_moved, so the byte returned here is the one the next Advance steps past; the read
// index itself stays put.
int Uart_RingPeek(UART_INFO *uart, uint8_t *byte)
{
    if (!uart || !byte)
        return 0;
    MutexHold hold(&uart->ring_mutex);
    uart->read_moved = 0;
    if (uart->read_index == uart->write_index)
        return 0;
    *byte = uart->ring[uart->read_index];
    return 1;
}

void Uart_RingAdvance(UART_INFO *uart)
{
    if (!uart)
        return;
    MutexHold hold(&uart->ring_mutex);
    if (uart->read_moved) {
        // The byte just processed was overwritten meanwhile; the read index
        // already points at the oldest byte still held.
        uart->read_moved = 0;
        return;
    }
    if (uart->read_index != uart->write_index)
        uart->read_index = Next(uart->read_index);
}

// The 1 ms sleep keeps a consumer polling an empty ring from spinning; a returned byte is not
// consumed until Advance.
int Uart_RingNextByte(UART_INFO *uart, uint8_t *byte)
{
    if (Uart_RingPeek(uart, byte))
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

size_t Uart_RingTake(UART_INFO *uart, uint8_t *out, size_t max, int wait_ms)
{
    if (!uart || !out || max == 0)
        return 0;
    MutexHold hold(&uart->ring_mutex);
    // Waits only when the ring is empty and wait_ms is positive; 0 or a negative value takes
    // whatever is there at once.
    if (uart->read_index == uart->write_index && wait_ms > 0) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        // Deadline is now plus wait_ms with a nanosecond carry: 0.9 s plus 250 ms gives 1.15e9 ns,
        // stored as one more second and 150000000 ns.
        until.tv_sec += wait_ms / 1000;
        until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        // Re-checks after each wake, so a spurious wake keeps waiting; any non-zero return, the
        // time-out included, falls through to take what is there.
        while (uart->read_index == uart->write_index)
            if (pthread_cond_timedwait(&uart->data_ready, &uart->ring_mutex, &until) != 0)
                break;
    }
    uart->read_moved = 0;
    size_t taken = 0;
    uint32_t r = uart->read_index;
    const uint32_t w = uart->write_index;
    while (taken < max && r != w) {
        // At most two runs, to the end of storage and then from 0: r 1048570, w 4, max 100 copies
        // 6 then 4 bytes, leaving r at 4.
        size_t run = (w > r ? w : UART_RING_SIZE) - r;
        if (run > max - taken)
            run = max - taken;
        std::memcpy(out + taken, uart->ring + r, run);
        taken += run;
        r = static_cast<uint32_t>((r + run) % UART_RING_SIZE);
    }
    uart->read_index = r;
    return taken;
}

uint32_t Uart_RingPending(UART_INFO *uart)
{
    if (!uart)
        return 0;
    MutexHold hold(&uart->ring_mutex);
    uint32_t w = uart->write_index, r = uart->read_index;
    return (w >= r) ? w - r : UART_RING_SIZE - r + w;
}
