// Serial lines on real pseudo-terminals: open by line number under the host
// root, line set-up, whole writes from concurrent writers, reads into the
// receive ring with its wrap and overwrite rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "serial/uart.h"
#include "tests/pty_peer.h"
#include "tests/test_support.h"

namespace {

// Byte i of every test stream. Because 7 is odd, i*7 alone repeats every 256 bytes; the added
// i/251 makes Pattern(i + 256) differ from Pattern(i) by 1 or 2, so a block shifted or repeated by
// 256 shows as a mismatch. For example, Pattern(1) = 7 and Pattern(251) = (1757 + 1) & 0xff = 222.
uint8_t Pattern(uint64_t i)
{
    return static_cast<uint8_t>((i * 7 + i / 251) & 0xff);
}

// A record set up by Init_UartInfo alone, with no line opened. The tests take its descriptor to be
// 0, which the write and read calls are expected to refuse.
std::unique_ptr<UART_INFO> NewRecord()
{
    auto uart = std::make_unique<UART_INFO>();
    Init_UartInfo(uart.get());
    return uart;
}

// Next descriptor number the process would get: shows whether a call leaked
// or kept a descriptor open.
int NextDescriptor()
{
    // dup returns the lowest unused descriptor number. Closing it at once leaves the table as it
    // was, so comparing two results shows whether the calls in between left a descriptor open.
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// Owns a host root, the pty peer at the far end of the line, and the record opened on the near
// end. Members are destroyed in reverse order, so the record goes before the peer and the root.
class UartLineTest : public ::testing::Test {
protected:
    // Opens `number` on a pty linked at `device`, set up raw at 921600.
    void OpenLine(int number, const char *device)
    {
        // The peer comes first so the device path exists under the root before Open_Uart_Port
        // looks for it.
        peer_ = std::make_unique<PtyPeer>(root_, device);
        uart_ = NewRecord();
        uart_->fd = Open_Uart_Port(number);
        ASSERT_GT(uart_->fd, 0);
        // Asks for 8 data bits, no parity and 1 stop bit. The tests below expect this set-up to
        // leave the line raw, so bytes pass untranslated.
        ASSERT_EQ(Set_Uart_Port(uart_->fd, 921600, 8, 'N', 1), 0);
    }
    // Only a positive descriptor is closed, because 0 is what a record holds when it never opened
    // a line.
    void TearDown() override
    {
        if (uart_ && uart_->fd > 0)
            ::close(uart_->fd);
    }
    // Waits until the line's receive queue holds `count` bytes.
    void WaitQueued(int count)
    {
        // Polls up to 400 times at 5 ms, about two seconds, because bytes sent by the peer reach
        // the line's queue asynchronously. FIONREAD reports how many bytes are queued but not yet
        // read.
        for (int i = 0; i < 400; ++i) {
            int queued = 0;
            ::ioctl(uart_->fd, FIONREAD, &queued);
            if (queued >= count)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Reached only when the count never arrived. FAIL records a fatal failure and returns from
        // this helper.
        FAIL() << "bytes did not arrive";
    }

    HostRoot root_;
    std::unique_ptr<PtyPeer> peer_;
    std::unique_ptr<UART_INFO> uart_;
};

TEST_F(UartLineTest, EachLineNumberOpensItsDeviceUnderTheRoot)
{
    struct Case {
        int number;
        const char *device;
    };
    // Line numbers map to devices out of numeric order: 1 opens ttyHSL2 and 2 opens ttyHSL1.
    // Number 4 has no device.
    for (const Case &c : {Case{0, "/dev/ttyHSL0"}, Case{1, "/dev/ttyHSL2"}, Case{2, "/dev/ttyHSL1"},
                          Case{3, "/dev/ttyS2"}, Case{5, "/dev/ttyUSB0"}}) {
        PtyPeer peer(root_, c.device);
        int fd = Open_Uart_Port(c.number);
        ASSERT_GT(fd, 0) << c.device;
        struct stat opened = {}, slave = {};
        ASSERT_EQ(::fstat(fd, &opened), 0);
        ASSERT_EQ(::stat(peer.slave_path().c_str(), &slave), 0);
        // Equal st_rdev proves that the descriptor is the same pty slave the peer linked at that
        // name, not merely some file opened at that path.
        EXPECT_EQ(opened.st_rdev, slave.st_rdev) << c.device;
        bool nonblocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
        EXPECT_EQ(nonblocking, c.number != 5) << c.device;
        ::close(fd);
    }
}

TEST_F(UartLineTest, UnknownNumberOrMissingDeviceOpensNothing)
{
    PtyPeer peer(root_, "/dev/ttyHSL1");
    // Taken before the refused opens. An equal value afterwards means none of them kept a
    // descriptor.
    int before = NextDescriptor();
    for (int number : {4, 6, -1, 99})
        EXPECT_EQ(Open_Uart_Port(number), -1) << number;
    EXPECT_EQ(Open_Uart_Port(1), -1);  // /dev/ttyHSL2 does not exist under this root
    // (a missing /dev/ttyHSL0 is offered as a pseudo-terminal instead: tests/com1_e2e_test.cpp)
    EXPECT_EQ(NextDescriptor(), before);
}

TEST_F(UartLineTest, LineSetUpIsRawWithTheBaudTable)
{
    OpenLine(2, "/dev/ttyHSL1");
    struct Case {
        int baud;
        speed_t expected;
    };
    // Speeds outside the table are expected to fall back to 9600, whether below it (4800), above
    // it (1000000) or zero. Each case checks both the input and the output speed.
    for (const Case &c : {Case{4800, B9600}, Case{9600, B9600}, Case{19200, B19200}, Case{38400, B38400},
                          Case{57600, B57600}, Case{115200, B115200}, Case{230400, B230400},
                          Case{460800, B460800}, Case{921600, B921600}, Case{1000000, B9600}, Case{0, B9600}}) {
        ASSERT_EQ(Set_Uart_Port(uart_->fd, c.baud, 8, 'N', 1), 0);
        termios tio = {};
        ASSERT_EQ(::tcgetattr(uart_->fd, &tio), 0);
        EXPECT_EQ(::cfgetospeed(&tio), c.expected) << c.baud;
        EXPECT_EQ(::cfgetispeed(&tio), c.expected) << c.baud;
    }
    termios tio = {};
    ASSERT_EQ(::tcgetattr(uart_->fd, &tio), 0);
    // After set-up the line should be 8N1 with the receiver on and every translation off: no
    // canonical mode, no echo, no signal characters, no CR-to-NL mapping, no XON/XOFF and no
    // output post-processing.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_cflag & CREAD, static_cast<tcflag_t>(CREAD));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (BRKINT | INPCK | ISTRIP | ICRNL | IXON), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // With VMIN 1 and VTIME 1, a blocking read waits for at least one byte, then returns once the
    // line has been silent for a tenth of a second.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 1);

    // A request for 2 stop bits sets CSTOPB, which the 1-stop-bit check above found clear.
    ASSERT_EQ(Set_Uart_Port(uart_->fd, 115200, 8, 'N', 2), 0);
    ASSERT_EQ(::tcgetattr(uart_->fd, &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));

    // Not a terminal.
    root_.write("/app/plain.txt", "x");
    // A regular file has no terminal attributes, so set-up is expected to return -1.
    int file = ::open(root_.at("/app/plain.txt").c_str(), O_RDWR);
    EXPECT_EQ(Set_Uart_Port(file, 115200, 8, 'N', 1), -1);
    ::close(file);
}

TEST_F(UartLineTest, BytesPassUnchangedInBothDirections)
{
    OpenLine(2, "/dev/ttyHSL1");
    // CR, LF, XON/XOFF, DEL and zero bytes must not be translated.
    const std::string bytes("a\r\nb\x11\x13\x7f\x03\0\xaa\x44\x12", 12);
    EXPECT_EQ(Write_Msg_To_Uart(uart_.get(), bytes.data(), static_cast<int>(bytes.size())), 12);
    EXPECT_EQ(peer_->read_bytes(bytes.size()), bytes);

    peer_->send(bytes);
    WaitQueued(12);
    // Read_UartPort moves what is queued into the receive ring and returns the count. The loop
    // below drains the ring with peek and advance, the way a consumer does.
    EXPECT_EQ(Read_UartPort(uart_.get()), 12);
    std::string got;
    uint8_t byte = 0;
    while (Uart_RingPeek(uart_.get(), &byte)) {
        got.push_back(static_cast<char>(byte));
        Uart_RingAdvance(uart_.get());
    }
    EXPECT_EQ(got, bytes);
}

TEST_F(UartLineTest, WritesRefuseBadArguments)
{
    OpenLine(2, "/dev/ttyHSL1");
    // Descriptor 0 is refused just like -1, and so are a null buffer and a negative length.
    EXPECT_EQ(Write_UartPort(0, "x", 1), -1);
    EXPECT_EQ(Write_UartPort(-1, "x", 1), -1);
    EXPECT_EQ(Write_UartPort(uart_->fd, nullptr, 1), -1);
    EXPECT_EQ(Write_UartPort(uart_->fd, "x", -1), -1);
    EXPECT_EQ(Write_Msg_To_Uart(nullptr, "x", 1), -1);
    EXPECT_EQ(Write_Msg_To_Uart(uart_.get(), nullptr, 1), -1);
    // On success, WriteMsgToUartx is expected to return the full 17 bytes.
    EXPECT_EQ(WriteMsgToUartx(uart_.get(), "log lcd version\r\n", 17), 17);
    EXPECT_EQ(peer_->read_bytes(17), "log lcd version\r\n");

    auto closed = NewRecord();  // descriptor 0 after Init_UartInfo
    EXPECT_EQ(Write_Msg_To_Uart(closed.get(), "x", 1), -1);
    EXPECT_EQ(Read_UartPort(closed.get()), -1);
    EXPECT_EQ(Read_UartPort(nullptr), -1);
}

// A block larger than the line's buffer arrives whole and in order, and
// concurrent writers never interleave inside one message.
TEST_F(UartLineTest, LargeAndConcurrentWritesArriveWhole)
{
    OpenLine(2, "/dev/ttyHSL1");
    // 200000 bytes is far more than a pty buffers, so the write completes only because the reader
    // thread drains the peer meanwhile. Without a concurrent reader, the write would block.
    std::string block(200000, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(Pattern(i));
    std::string received;
    std::thread reader([&] { received = peer_->read_bytes(block.size()); });
    EXPECT_EQ(Write_Msg_To_Uart(uart_.get(), block.data(), static_cast<int>(block.size())),
              static_cast<int>(block.size()));
    reader.join();
    EXPECT_TRUE(received == block) << "received " << received.size() << " bytes";

    // 4 writers × 200 messages × 100 bytes = 80000 bytes. Each message is 99 copies of its
    // writer's letter followed by a newline.
    constexpr int kWriters = 4, kMessages = 200, kLength = 100;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::string message(kLength, static_cast<char>('A' + w));
            message[kLength - 1] = '\n';
            for (int m = 0; m < kMessages; ++m)
                Write_Msg_To_Uart(uart_.get(), message.data(), kLength);
        });
    }
    // Read before the writers are joined, because they block once the pty buffer is full and
    // finish only as it is drained.
    std::string all = peer_->read_bytes(size_t{kWriters * kMessages * kLength});
    for (auto &t : writers)
        t.join();
    ASSERT_EQ(all.size(), size_t{kWriters * kMessages * kLength});
    // The stream is checked in 100-byte steps from its start. Any interleaving inside a message
    // would put a foreign letter or a misplaced newline into some slice.
    for (size_t at = 0; at < all.size(); at += kLength) {
        std::string message = all.substr(at, kLength);
        ASSERT_EQ(message, std::string(kLength - 1, message[0]) + "\n") << "at " << at;
    }
}

// Threads started on demand are stopped by cancellation: a writer cancelled
// while it waits for a full line must not leave the line's write lock held.
TEST_F(UartLineTest, WriterCancelledInsideAWriteReleasesTheLock)
{
#if defined(__SANITIZE_ADDRESS__)
    // GCC's AddressSanitizer runtime aborts in the forced unwind of a
    // cancelled thread (a CHECK in its no-return stack handling).
    GTEST_SKIP() << "thread cancellation is not supported under AddressSanitizer";
#endif
    OpenLine(2, "/dev/ttyHSL1");
    struct Job {
        UART_INFO *uart;
        std::string block;
    } job{uart_.get(), std::string(1 << 20, 'x')};  // far more than the line holds; nobody reads
    pthread_t writer;
    // A lambda without captures converts to the plain function pointer that pthread_create takes.
    // The job outlives the thread because the thread is joined before the test returns.
    ASSERT_EQ(pthread_create(
                  &writer, nullptr,
                  [](void *arg) -> void * {
                      auto *j = static_cast<Job *>(arg);
                      Write_Msg_To_Uart(j->uart, j->block.data(), static_cast<int>(j->block.size()));
                      return nullptr;
                  },
                  &job),
              0);
    // The pause gives the writer time to fill the line and block inside the write, which is where
    // it is then cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_cancel(writer);
    void *result = nullptr;
    pthread_join(writer, &result);
    // Joining yields PTHREAD_CANCELED only when the thread ended by cancellation rather than by
    // returning.
    EXPECT_EQ(result, PTHREAD_CANCELED);
    // trylock returns 0 only when no one holds the mutex, so success shows that the cancelled
    // write released it.
    ASSERT_EQ(pthread_mutex_trylock(&uart_->write_mutex), 0);
    pthread_mutex_unlock(&uart_->write_mutex);
}

TEST_F(UartLineTest, ReadOfFullChunkFillsLastChunkAndShorterReadClearsIt)
{
    OpenLine(2, "/dev/ttyHSL1");
    std::string full(UART_CHUNK_SIZE, '\0');
    for (int i = 0; i < UART_CHUNK_SIZE; ++i)
        full[i] = static_cast<char>(Pattern(i) | 1);  // no zero byte
    peer_->send(full);
    WaitQueued(UART_CHUNK_SIZE);
    ASSERT_EQ(Read_UartPort(uart_.get()), UART_CHUNK_SIZE);
    // After a full-chunk read, last_chunk holds exactly those bytes and the ring holds
    // UART_CHUNK_SIZE bytes pending.
    EXPECT_EQ(std::memcmp(uart_->last_chunk, full.data(), UART_CHUNK_SIZE), 0);
    EXPECT_EQ(Uart_RingPending(uart_.get()), static_cast<uint32_t>(UART_CHUNK_SIZE));

    peer_->send("0123456789");
    WaitQueued(10);
    ASSERT_EQ(Read_UartPort(uart_.get()), 10);
    EXPECT_EQ(std::memcmp(uart_->last_chunk, "0123456789", 10), 0);
    // A 10-byte read is expected to put its bytes at the front and zeros in the rest, not the
    // previous chunk's tail.
    for (int i = 10; i < UART_CHUNK_SIZE; ++i)
        ASSERT_EQ(uart_->last_chunk[i], 0) << i;
}

TEST_F(UartLineTest, ReadWithNothingArrivingReturnsZeroWithinHalfASecond)
{
    OpenLine(2, "/dev/ttyHSL1");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Read_UartPort(uart_.get()), 0);
    // With nothing sent, the read is expected to return 0 and add nothing to the ring. The 900 ms
    // bound leaves margin over the half second the test name allows.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(Uart_RingPending(uart_.get()), 0u);
}

// More than a whole ring through the pseudo-terminal, with the consumer
// keeping pace: every byte comes out once and in order across the wrap.
TEST_F(UartLineTest, StreamLongerThanTheRingWrapsAndStaysInOrder)
{
    OpenLine(2, "/dev/ttyHSL1");
    // UART_RING_SIZE + 12345 bytes makes the indices wrap once and run 12345 bytes past the wrap.
    const uint64_t total = UART_RING_SIZE + 12345;
    std::thread writer([&] {
        std::string chunk;
        for (uint64_t at = 0; at < total;) {
            uint64_t step = std::min<uint64_t>(3000, total - at);
            chunk.resize(step);
            for (uint64_t i = 0; i < step; ++i)
                chunk[i] = static_cast<char>(Pattern(at + i));
            peer_->send(chunk);
            at += step;
        }
    });
    uint64_t consumed = 0;
    bool in_order = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline bounds the loop if bytes stop arriving, and a negative read ends it early.
    while (consumed < total && std::chrono::steady_clock::now() < deadline) {
        if (Read_UartPort(uart_.get()) < 0)
            break;
        uint8_t byte = 0;
        while (Uart_RingPeek(uart_.get(), &byte)) {
            if (byte != Pattern(consumed))
                in_order = false;
            ++consumed;
            Uart_RingAdvance(uart_.get());
        }
    }
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(consumed, total);
    // The indices count modulo the ring size, so after total bytes the write index is total %
    // UART_RING_SIZE. Equal read and write indices mean nothing is left pending, and dropped 0
    // shows the consumer kept pace.
    EXPECT_EQ(uart_->write_index, total % UART_RING_SIZE);
    EXPECT_EQ(uart_->read_index, uart_->write_index);
    EXPECT_EQ(uart_->dropped, 0u);
}

TEST(UartRing, AfterExactlyOneRingTheWriteIndexIsBackAtZeroAndEmpty)
{
    auto uart = NewRecord();
    std::vector<uint8_t> chunk(UART_CHUNK_SIZE);
    uint64_t produced = 0, consumed = 0;
    bool in_order = true;
    // Bytes go in one chunk at a time and are drained after each append, so the ring never
    // overruns. The loop stops once produced reaches UART_RING_SIZE.
    while (produced < UART_RING_SIZE) {
        for (auto &b : chunk)
            b = Pattern(produced++);
        Uart_RingAppend(uart.get(), chunk.data(), chunk.size());
        uint8_t byte = 0;
        while (Uart_RingPeek(uart.get(), &byte)) {
            in_order = in_order && byte == Pattern(consumed);
            ++consumed;
            Uart_RingAdvance(uart.get());
        }
    }
    uint8_t byte = 0;
    // With everything consumed, Uart_RingNextByte is expected to return 0.
    EXPECT_EQ(Uart_RingNextByte(uart.get(), &byte), 0);
    Uart_RingAdvance(uart.get());  // nothing to advance over
    EXPECT_TRUE(in_order);
    EXPECT_EQ(consumed, produced);
    // One ring's worth of input brings the write index back to 0. The zero read index also shows
    // that the advance on the empty ring moved nothing.
    EXPECT_EQ(uart->write_index, 0u);
    EXPECT_EQ(uart->read_index, 0u);
    EXPECT_EQ(Uart_RingPending(uart.get()), 0u);
}

// A consumer that fell more than a ring behind continues with the newest
// bytes, in order, instead of seeing an empty or scrambled ring.
TEST(UartRing, OverrunKeepsTheNewestBytesInOrder)
{
    // extra 0 is exactly one ring, 1 and 100 are a little over, and UART_RING_SIZE + 7 is more
    // than two rings.
    for (uint64_t extra : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{UART_RING_SIZE + 7}}) {
        auto uart = NewRecord();
        const uint64_t total = UART_RING_SIZE + extra;
        std::vector<uint8_t> chunk(UART_CHUNK_SIZE);
        for (uint64_t at = 0; at < total;) {
            size_t step = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - at));
            for (size_t i = 0; i < step; ++i)
                chunk[i] = Pattern(at + i);
            Uart_RingAppend(uart.get(), chunk.data(), step);
            at += step;
        }
        // A full ring holds UART_RING_SIZE - 1 bytes, and everything older counts as dropped. With
        // extra 0, total is UART_RING_SIZE, one byte is dropped, and reading starts at Pattern(1).
        ASSERT_EQ(Uart_RingPending(uart.get()), UART_RING_SIZE - 1) << extra;
        EXPECT_EQ(uart->dropped, total - (UART_RING_SIZE - 1)) << extra;
        uint64_t next = total - (UART_RING_SIZE - 1);
        bool in_order = true;
        uint8_t byte = 0;
        while (Uart_RingPeek(uart.get(), &byte)) {
            in_order = in_order && byte == Pattern(next);
            ++next;
            Uart_RingAdvance(uart.get());
        }
        EXPECT_TRUE(in_order) << extra;
        EXPECT_EQ(next, total) << extra;
    }
}

// The writer overruns while the consumer is processing a byte it peeked: the
// consumer's advance must not skip the oldest byte still held.
TEST(UartRing, OverrunDuringProcessingDoesNotSkipAByte)
{
    auto uart = NewRecord();
    // UART_RING_SIZE - 1 bytes fill the ring to capacity, so any further append must drop from the
    // front.
    std::vector<uint8_t> data(UART_RING_SIZE - 1);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = Pattern(i);
    Uart_RingAppend(uart.get(), data.data(), data.size());
    uint8_t byte = 0;
    ASSERT_EQ(Uart_RingPeek(uart.get(), &byte), 1);
    EXPECT_EQ(byte, Pattern(0));
    const uint8_t more[3] = {Pattern(data.size()), Pattern(data.size() + 1), Pattern(data.size() + 2)};
    Uart_RingAppend(uart.get(), more, 3);  // drops bytes 0, 1 and 2
    // The consumer finishes byte 0, which the overrun already dropped. The advance is expected to
    // leave byte 3, now the oldest held, in front rather than skip it, and the pending count stays
    // at capacity.
    Uart_RingAdvance(uart.get());
    ASSERT_EQ(Uart_RingPeek(uart.get(), &byte), 1);
    EXPECT_EQ(byte, Pattern(3));
    EXPECT_EQ(Uart_RingPending(uart.get()), UART_RING_SIZE - 1);
}

}  // namespace
