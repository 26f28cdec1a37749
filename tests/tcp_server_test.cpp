// The TCP server of a link, run as its thread on a free loopback port, with
// plain sockets, RTKLIB's str2str and socat as clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/counters.h"
#include "gnss/dispatch.h"
#include "net/network_trans.h"
#include "net/tcp_server.h"
#include "tests/framing_support.h"
#include "tests/net_support.h"
#include "tests/test_support.h"

using namespace nettest;

namespace {

// Fake seconds for the server's clock, read through FakeClock once a test installs it with
// TCPServer_SetClock. Tests step it by hand (1000, then 1000 + 59, then 1000 + 60) so the 60 s
// limits are crossed without waiting. It is atomic because the server thread reads it while the
// test thread writes it.
std::atomic<int64_t> g_fake_now{1000};
int64_t FakeClock()
{
    return g_fake_now.load();
}

// Reads a socket on its own thread, keeping what arrives.
class Reader {
public:
    // Members are built in declaration order, and thread_ is declared last, so fd_, the flags, the
    // mutex and data_ all exist before Run starts on the new thread. Moving thread_ above them
    // would let Run touch members that are not built yet.
    explicit Reader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    // poll times out every 20 ms, so Run sees stop_ soon and the join does not hang on a quiet
    // socket. The socket stays open here, because the fixture closes it through fds_.
    ~Reader()
    {
        stop_ = true;
        thread_.join();
    }
    // Taken under the mutex because Run appends from its own thread at the same time.
    size_t size()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return data_.size();
    }
    // Returns a copy made under the lock, so the caller can compare it while Run keeps appending.
    std::string data()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return data_;
    }
    // Turns true when recv reports end of stream or an error, and stays true because Run returns
    // at that point.
    bool closed() const { return closed_; }

private:
    // A poll timeout or error only loops again. A recv of 0 (the peer closed) or below 0 sets
    // closed_ and ends the thread. Any other result is appended while the mutex is held.
    void Run()
    {
        char buffer[65536];
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return;
            }
            std::lock_guard<std::mutex> hold(mutex_);
            data_.append(buffer, static_cast<size_t>(n));
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::string data_;
    std::thread thread_;
};

// TearDown closes the client sockets first, then destroys server thread 1 and unhooks the fake
// clock, then kills and reaps the spawned programs. The shared memory is removed last, once the
// server thread is gone.
class TcpServer : public SharedMemoryTest {
protected:
    // Sets up link 0 for the serial number with the given work mode and message selection, then
    // starts the server. It waits up to 5 s for bound_port to become nonzero, which is how the
    // test learns the port the system chose. The default selection forwards only the
    // sequence-frame message.
    void Start(int work_mode, const std::vector<Selection> &selection = {{kSeqMsgId, 1}})
    {
        SetSerialNumber(kSerial);
        SetTcpLink(0, work_mode, DS_GROUP_R32, selection);
        NetworkTrans_InitTCPServerTransInfo();
        // Port 0 is set after the init call, so the bind asks the system for any free port and
        // parallel test runs do not collide.
        TCPServerInfo[0].port = 0;
        ASSERT_EQ(TCPServer_StartThread(1), 0);
        ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].bound_port.load() != 0; }, 5000));
        port_ = TCPServerInfo[0].bound_port;
    }
    void TearDown() override
    {
        for (int fd : fds_)
            ::close(fd);
        DestroyTCPServerThread(1);
        TCPServer_SetClock(nullptr);
        // SIGKILL and then waitpid, so no spawned program outlives the test or is left as a
        // zombie.
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        SharedMemoryTest::TearDown();
    }
    // A small receive_buffer, such as the 2048 or 4096 some tests pass, makes the client fall
    // behind sooner. A failed connect is recorded as a test failure, but its fd is still stored.
    int Client(int receive_buffer = 0)
    {
        int fd = Connect(port_, receive_buffer);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    // Read under the server's own mutex, so the test never sees a value half-way through an update
    // by the server thread.
    static int Connected()
    {
        pthread_mutex_lock(&TCPServerInfo[0].mutex);
        int count = TCPServerInfo[0].connected;
        pthread_mutex_unlock(&TCPServerInfo[0].mutex);
        return count;
    }
    // Bytes waiting in the link buffer, read under the same mutex as Connected.
    static uint32_t Fill()
    {
        pthread_mutex_lock(&TCPServerInfo[0].mutex);
        uint32_t fill = TCPServerInfo[0].buffer.fill;
        pthread_mutex_unlock(&TCPServerInfo[0].mutex);
        return fill;
    }
    // MSG_NOSIGNAL makes a send on a connection the server closed fail this assertion, instead of
    // raising SIGPIPE and killing the whole test process.
    static void Send(int fd, const std::string &text)
    {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // Feeds frame `seq` through the feed, waiting while the link buffer has no room.
    static void Feed(uint32_t seq, size_t payload = 200)
    {
        std::string frame = SeqFrame(seq, payload);
        // The handle is called only once the frame fits beside what is already buffered (Fill plus
        // the frame size is at most TCP_LINK_BUFFER_SIZE), waiting up to 10 s. A rejected frame is
        // reported with its seq.
        ASSERT_TRUE(WaitUntil([&] { return Fill() + frame.size() <= TCP_LINK_BUFFER_SIZE; }, 10000));
        auto msg = Message(kSeqMsgId, frame);
        ASSERT_EQ(NetworkTrans_TCPHandle(msg.get(), nullptr, 1), 0) << seq;
    }
    // The program runs with the fixture's host root, and its stdout and stderr are appended to
    // var/log/peer.log under that root. The pid is kept so TearDown can kill and reap it.
    pid_t Spawn(const std::string &program, const std::vector<std::string> &args)
    {
        std::filesystem::create_directories(root_.at("/var/log"));
        pid_t pid = SpawnWithRoot(program, args, root_.path(), root_.at("/var/log/peer.log"));
        EXPECT_GT(pid, 0);
        if (pid > 0)
            children_.push_back(pid);
        return pid;
    }
    // Returns -1 while the file does not exist yet, so waits that compare against a positive size
    // keep polling.
    static off_t FileSize(const std::string &path)
    {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    int port_ = 0;
    std::vector<int> fds_;
    std::vector<pid_t> children_;
};

// Request for the mount point named by the serial number, ended by the blank line.
const std::string kMount = std::string("GET /") + kSerial + " HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n";

}  // namespace

// In WorkMode 0 a client receives nothing until it asks for the serial
// number's mount point; a longer name that starts with it is no match.
TEST_F(TcpServer, MountRequestForTheSerialNumberStartsTheData)
{
    Start(0);
    int client = Client();
    int other = Client();
    // Both clients are connected, but neither has made a request yet.
    ASSERT_TRUE(WaitUntil([] { return Connected() == 2; }, 5000));
    Feed(0);
    std::string nothing;
    // 300 ms of silence shows that frame 0 was not forwarded to a client that has not asked for
    // it.
    ReadQuiet(client, &nothing, 300);
    EXPECT_EQ(nothing, "");

    // The serial number with an X appended is another mount point, so this client must get a 404
    // and be closed.
    Send(other, std::string("GET /") + kSerial + "X HTTP/1.0\r\n\r\n");
    Send(client, kMount);
    std::string reply;
    // 12 bytes is exactly the length of "ICY 200 OK\r\n".
    ASSERT_TRUE(ReadAtLeast(client, &reply, 12, 5000));
    EXPECT_EQ(reply, "ICY 200 OK\r\n");
    // Feeding waits until the server counts the client as receiving. As frame 0 shows, frames fed
    // before that point are not delivered.
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 1; }, 5000));
    Feed(1);
    Feed(2);
    std::string data;
    // Only frames 1 and 2 arrive, back to back. Frame 0 is not replayed after the request.
    ASSERT_TRUE(ReadAtLeast(client, &data, 2 * SeqFrame(1).size(), 5000));
    EXPECT_EQ(data, SeqFrame(1) + SeqFrame(2));
    std::string refused;
    EXPECT_TRUE(ReadToClose(other, &refused, 5000)) << "the other client asked for another mount point";
    EXPECT_EQ(refused, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The source table's Content-Length covers its whole body, so a client that
// reads exactly that much gets "ENDSOURCETABLE"; then the server closes.
TEST_F(TcpServer, RequestForRootReturnsTheSourceTable)
{
    Start(0);
    int client = Client();
    Send(client, "GET / HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n");
    std::string reply;
    ASSERT_TRUE(ReadToClose(client, &reply, 5000)) << "closed after the table";
    size_t header_end = reply.find("\r\n\r\n");
    ASSERT_NE(header_end, std::string::npos);
    std::string header = reply.substr(0, header_end + 4);
    std::string body = reply.substr(header_end + 4);
    EXPECT_EQ(header.rfind("SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ", 0), 0u) << header;
    size_t at = header.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos);
    // at + 16 skips the "Content-Length: " text. The number that follows must equal the byte count
    // of the body after the blank line.
    EXPECT_EQ(std::stoul(header.substr(at + 16)), body.size());
    const std::string s = kSerial;
    EXPECT_EQ(body, "STR;" + s + ";" + s + ";" + s +
                        ";1(1),3(10),18(1),19(1);2;GNSS;QVK;CHN;0.00;0.00;1;1;QVK;none;B;N;9600;\r\n"
                        "ENDSOURCETABLE\r\n\r\n");
    // The server closes after the table and frees the slot.
    ASSERT_TRUE(WaitUntil([] { return Connected() == 0; }, 5000)) << "the slot is free again";
    // Builds the table directly, without a connection, for an empty, a one-letter and a 15-letter
    // serial number. Each header length must match its body, however long the name.
    for (const char *serial : {"", "A", "ABCDEFGHIJKLMNO"}) {
        char table[512];
        int n = TCPServer_SourceTable(serial, table, sizeof table);
        ASSERT_GT(n, 0);
        std::string text(table, static_cast<size_t>(n));
        size_t end = text.find("\r\n\r\n");
        // + 16 skips "Content-Length: ", and end + 4 skips the blank line that ends the header.
        size_t length_at = text.find("Content-Length: ") + 16;
        EXPECT_EQ(std::stoul(text.substr(length_at)), text.size() - end - 4) << serial;
    }
}

TEST(TcpServerRequest, WhatARequestAsksFor)
{
    const struct {
        const char *request;
        int kind;
    } cases[] = {
        {"GET / HTTP/1.0\r\n", TCP_REQUEST_SOURCE_TABLE},
        {"GET /J6TEST01 HTTP/1.0\r\n", TCP_REQUEST_MOUNT},
        {"GET /J6TEST01\r\n", TCP_REQUEST_MOUNT},
        {"GET /J6TEST01", TCP_REQUEST_MOUNT},
        {"GET /J6TEST01X HTTP/1.0\r\n", TCP_REQUEST_OTHER_MOUNT},
        {"GET /J6TEST0 HTTP/1.0\r\n", TCP_REQUEST_OTHER_MOUNT},
        {"GET /RTCM3 HTTP/1.1\r\n", TCP_REQUEST_OTHER_MOUNT},
        {"POST / HTTP/1.1\r\n", TCP_REQUEST_OTHER},
        {"hello\r\n", TCP_REQUEST_OTHER},
    };
    // The whole path must match the serial number: the same name one character shorter or longer
    // is another mount point. A request line without an HTTP version, or without CRLF, still
    // counts as the mount.
    for (const auto &c : cases)
        EXPECT_EQ(TCPServer_ParseRequest(c.request, static_cast<int>(std::strlen(c.request)), kSerial), c.kind)
            << c.request;
    // With an empty serial number, "/" still asks for the source table and any other path is
    // another mount point, never the server's own.
    EXPECT_EQ(TCPServer_ParseRequest("GET / HTTP/1.0\r\n", 16, ""), TCP_REQUEST_SOURCE_TABLE);
    EXPECT_EQ(TCPServer_ParseRequest("GET /X HTTP/1.0\r\n", 17, ""), TCP_REQUEST_OTHER_MOUNT) << "no serial number";
}

// Connections that never make a request (socat reading and never writing)
// and one that asks for another mount point do not keep field users out:
// the wrong mount point is refused at once, the silent ones after 60 s.
TEST_F(TcpServer, SilentAndWrongMountClientsLoseTheirSlots)
{
    g_fake_now = 1000;
    // The clock is installed before Start, so the server measures each connection's age in fake
    // seconds.
    TCPServer_SetClock(FakeClock);
    Start(0);
    int wrong = Client();
    ASSERT_TRUE(WaitUntil([] { return Connected() == 1; }, 5000));
    // An unknown mount point is answered with a 404 and closed at once, without waiting for the 60
    // s limit.
    Send(wrong, "GET /RTCM3 HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n");
    std::string reply;
    EXPECT_TRUE(ReadToClose(wrong, &reply, 5000));
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
    ASSERT_TRUE(WaitUntil([] { return Connected() == 0; }, 5000));

    // Fills every slot with socat processes that only read (-u, from TCP to /dev/null), so none of
    // them ever sends a request.
    for (int i = 0; i < TCP_SERVER_CLIENTS; ++i)
        Spawn("/usr/bin/socat", {"-u", "TCP:127.0.0.1:" + std::to_string(port_), "/dev/null"});
    ASSERT_TRUE(WaitUntil([] { return Connected() == TCP_SERVER_CLIENTS; }, 10000));
    // One connection past the limit is closed by the server.
    int refused = Client();
    std::string ignored;
    EXPECT_TRUE(ReadToClose(refused, &ignored, 5000)) << "every slot is taken";

    // At 59 s a frame is fed, so the server loop makes a pass. After 100 ms all silent clients
    // must still be connected.
    g_fake_now = 1000 + 59;
    Feed(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Connected(), TCP_SERVER_CLIENTS) << "not before 60 s";
    // At exactly 60 s every silent client is closed, with no frame fed to prompt it.
    g_fake_now = 1000 + 60;
    ASSERT_TRUE(WaitUntil([] { return Connected() == 0; }, 5000)) << "the silent clients were closed";
    // Each socat exits once its connection ends, so waitpid returns its pid. children_ is then
    // cleared, so TearDown does not kill or wait on them again.
    for (pid_t pid : children_) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid) << "socat saw the connection end";
    }
    children_.clear();

    int field_user = Client();
    Send(field_user, kMount);
    // reply.assign("") empties the string left over from the 404 and passes it as the target.
    ASSERT_TRUE(ReadAtLeast(field_user, &reply.assign(""), 12, 5000));
    EXPECT_EQ(reply, "ICY 200 OK\r\n");
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 1; }, 5000));
    Feed(1);
    std::string data;
    ASSERT_TRUE(ReadAtLeast(field_user, &data, SeqFrame(1).size(), 5000));
    EXPECT_EQ(data, SeqFrame(1));
}

// A client that stops reading loses whole frames for as long as it lags, and
// the log gets one line for the whole episode, naming the server as TCP1,
// with the count; the counters hold the same numbers.
TEST_F(TcpServer, StalledClientLogsOneLinePerEpisode)
{
    g_fake_now = 1000;
    TCPServer_SetClock(FakeClock);
    // Counters start from zero, so later totals cover only this test.
    Counters_Reset();
    Start(2);
    // The stalled client has a small receive buffer and is never read until the end.
    int stalled = Client(2048);
    int reading = Client();
    // In WorkMode 2 both clients count as receiving without making a request.
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 2; }, 5000));
    Reader reader(reading);
    // Stdout captured while feeding proves that no drop line is printed for each frame.
    testing::internal::CaptureStdout();
    uint32_t seq = 0;
    const size_t frame_size = SeqFrame(0, 1000).size();
    // In bursts the reading client can follow on a loaded machine: it must
    // get everything while the stalled one falls behind.
    bool all_read = true;
    // Feeds up to 2000 frames of 1000 payload bytes, in bursts of 100. After each burst the reader
    // must hold exactly seq frames within 10 s. A miss stops the loop, and ASSERT_TRUE(all_read)
    // then fails.
    while (seq < 2000 && all_read) {
        for (int i = 0; i < 100; ++i, ++seq)
            Feed(seq, 1000);
        all_read = WaitUntil([&] { return reader.size() == seq * frame_size; }, 10000);
    }
    // The dropped count is taken before the clock moves, so it covers the whole episode.
    uint64_t dropped = TCPServerInfo[0].dropped_frames.load();
    std::string during = testing::internal::GetCapturedStdout();

    testing::internal::CaptureStdout();
    // Moving the clock on by TCP_SERVER_DROP_QUIET_SECONDS lets the server treat the episode as
    // over and print its single line.
    g_fake_now = 1000 + TCP_SERVER_DROP_QUIET_SECONDS;
    // The condition is never true, so this is a fixed 1.5 s wait for the server's idle pass. ended
    // must stay false.
    bool ended = WaitUntil([] { return false; }, 1500);  // the loop's idle pass ends the episode
    std::string after = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(all_read);
    EXPECT_FALSE(ended);
    EXPECT_GT(dropped, 1000u) << "the stalled client fell far behind";
    EXPECT_EQ(during.find("too far behind"), std::string::npos) << "nothing per frame";
    size_t at = after.find("too far behind");
    ASSERT_NE(at, std::string::npos) << after;
    EXPECT_EQ(after.find("too far behind", at + 1), std::string::npos) << "one line: " << after;
    EXPECT_NE(after.find("TCP1 client 127.0.0.1:"), std::string::npos) << after;
    EXPECT_NE(after.find(": " + std::to_string(dropped) + " whole frames dropped"), std::string::npos) << after;

    // The same numbers must appear in the counters for server 1.
    const OutputCounters &counters = g_counters.output[COUNTER_OUTPUT_TCP_SERVER1];
    EXPECT_EQ(counters.frames_dropped.load(), dropped);
    EXPECT_EQ(counters.clients.load(), 2);
    std::string stalled_data;
    ReadQuiet(stalled, &stalled_data, 300);
    std::vector<std::string> frames;
    ASSERT_TRUE(SplitFrames(stalled_data, &frames));
    // Here seq is 2000, because all_read held and seq grows in steps of 100. The reader got 2000
    // frames and the stalled client got frames.size() whole frames, so frames_sent is 2000 +
    // frames.size().
    EXPECT_EQ(counters.frames_sent.load(), seq + frames.size()) << "every frame either client got whole";
    // Each fed frame is either sent or dropped, once for each of the two clients: sent + dropped =
    // 2 × 2000.
    EXPECT_EQ(counters.frames_sent.load() + counters.frames_dropped.load(), 2u * seq);
    // Bytes sent are the reader's 2000 × frame_size plus everything the stalled client read.
    EXPECT_EQ(counters.bytes_sent.load(), seq * frame_size + stalled_data.size());
}
// WorkMode 2: data at once, but only what is produced after the connection.
TEST_F(TcpServer, WorkMode2ClientReceivesWithoutRequestOnlyNewData)
{
    Start(2);
    auto msg = Message(kSeqMsgId, SeqFrame(1));
    // With no client connected the handle returns -1 and the frame is gone, so the later client
    // never sees frame 1.
    EXPECT_EQ(NetworkTrans_TCPHandle(msg.get(), nullptr, 1), -1) << "no client: dropped";
    int client = Client();
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 1; }, 5000));
    // The client connected without a request, and frame 5 is the first thing it receives.
    Feed(5);
    std::string data;
    ASSERT_TRUE(ReadAtLeast(client, &data, SeqFrame(5).size(), 5000));
    EXPECT_EQ(data, SeqFrame(5));
}

TEST_F(TcpServer, EleventhClientIsRefused)
{
    Start(2);
    std::vector<int> clients;
    for (int i = 0; i < TCP_SERVER_CLIENTS; ++i)
        clients.push_back(Client());
    ASSERT_TRUE(WaitUntil([] { return Connected() == TCP_SERVER_CLIENTS; }, 5000));
    // Stdout is captured so the refusal log can be checked. It must name the limit as 10.
    testing::internal::CaptureStdout();
    int eleventh = Client();
    std::string ignored;
    bool refused = ReadToClose(eleventh, &ignored, 5000);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refused);
    EXPECT_NE(log.find("max connection limit[10]."), std::string::npos) << log;
    EXPECT_EQ(Connected(), TCP_SERVER_CLIENTS);

    // After the refusal, all ten admitted clients still get frame 3.
    Feed(3);
    for (int fd : clients) {
        std::string data;
        ASSERT_TRUE(ReadAtLeast(fd, &data, SeqFrame(3).size(), 5000));
        EXPECT_EQ(data, SeqFrame(3));
    }
    // A slot freed by a closing client takes the next connection.
    ::shutdown(clients[0], SHUT_RDWR);
    // shutdown ends the first client's connection while its fd stays in fds_ for TearDown to
    // close. The server must free the slot within 5 s and give it to the next connection.
    ASSERT_TRUE(WaitUntil([] { return Connected() == TCP_SERVER_CLIENTS - 1; }, 5000));
    Client();
    ASSERT_TRUE(WaitUntil([] { return Connected() == TCP_SERVER_CLIENTS; }, 5000));
}

// A client that neither reads nor talks is closed once 60 s of the server's
// clock pass, and so is one that never made its request; a reading client
// stays.
TEST_F(TcpServer, StalledSilentClientIsClosedAfterSixtySeconds)
{
    g_fake_now = 1000;
    TCPServer_SetClock(FakeClock);
    Start(0);
    // Three clients: stalled (small buffer, never read), reading, and silent (never sends a
    // request).
    int stalled = Client(2048);
    int reading = Client();
    int silent = Client();
    ASSERT_TRUE(WaitUntil([] { return Connected() == 3; }, 5000));
    // Only stalled and reading ask for the mount point. The 12-byte reply is the ICY line.
    for (int fd : {stalled, reading}) {
        Send(fd, kMount);
        std::string reply;
        ASSERT_TRUE(ReadAtLeast(fd, &reply, 12, 5000));
    }
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 2; }, 5000));
    Reader reader(reading);
    uint32_t seq = 0;
    // Feeds until the server drops its first frame, which shows the stalled client is behind. The
    // test gives up after 3000 frames.
    while (TCPServerInfo[0].dropped_frames.load() == 0) {
        ASSERT_LT(seq, 3000u) << "the stalled client never fell behind";
        Feed(seq++, 1000);
    }
    // Feeds count frames, then waits up to 10 s for the reader to hold all seq frames. It returns
    // false if they do not all arrive.
    auto fed_and_read = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            Feed(seq++, 1000);
        size_t expected = seq * SeqFrame(0, 1000).size();
        return WaitUntil([&] { return reader.size() == expected; }, 10000);
    };
    ASSERT_TRUE(fed_and_read(1));

    // At 59 s, two feeds give the server at least one pass at that time, and all three clients
    // must remain.
    g_fake_now = 1000 + 59;
    ASSERT_TRUE(fed_and_read(1));
    ASSERT_TRUE(fed_and_read(1));  // one more pass, after an idle check at 59 s
    EXPECT_EQ(Connected(), 3);

    // At 60 s the stalled client and the silent one are closed, and only the reader is left.
    g_fake_now = 1000 + 60;
    ASSERT_TRUE(fed_and_read(1));
    ASSERT_TRUE(WaitUntil([] { return Connected() == 1; }, 5000));
    std::string rest;
    // Both closed clients read to end of stream. Whatever bytes arrive are ignored.
    EXPECT_TRUE(ReadToClose(stalled, &rest, 5000));
    EXPECT_TRUE(ReadToClose(silent, &rest, 5000));

    // The reader is still served after the other two are closed.
    ASSERT_TRUE(fed_and_read(2)) << "the reading client is still served";
    EXPECT_FALSE(reader.closed());
    std::string all = reader.data();
    std::string expected;
    // The reader must hold every frame from 0 to seq - 1, in order, with none skipped.
    for (uint32_t i = 0; i < seq; ++i)
        expected += SeqFrame(i, 1000);
    EXPECT_TRUE(all == expected) << "the reading client got every frame";
}

// A client that stops reading gets only whole frames (some skipped while it
// was too far behind), and meanwhile a reading client is served at once.
TEST_F(TcpServer, SlowClientGetsWholeFramesAndOthersAreNotHeldUp)
{
    Start(2);
    // A 4096-byte receive buffer, and this client is never read until the end.
    int slow = Client(4096);
    int fast = Client();
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 2; }, 5000));
    Reader reader(fast);
    const size_t frame_size = SeqFrame(0, 1000).size();
    uint32_t seq = 0;
    // Feeds until the first drop, so the slow client is stalled before the timing starts.
    while (TCPServerInfo[0].dropped_frames.load() == 0) {
        ASSERT_LT(seq, 3000u) << "the slow client never fell behind";
        Feed(seq++, 1000);
    }
    // Paced frames while the slow client is stalled: each reaches the fast one promptly.
    int64_t worst = 0;
    // Twenty frames fed 10 ms apart. The time from each feed to the fast reader holding it must
    // stay under 500 ms, so sending to the stalled client does not block the others.
    for (int i = 0; i < 20; ++i) {
        int64_t fed = NowMs();
        Feed(seq++, 1000);
        ASSERT_TRUE(WaitUntil([&] { return reader.size() == seq * frame_size; }, 5000));
        worst = std::max(worst, NowMs() - fed);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(worst, 500) << "ms from feeding a frame to the fast client holding it";
    std::string expected;
    for (uint32_t i = 0; i < seq; ++i)
        expected += SeqFrame(i, 1000);
    EXPECT_TRUE(reader.data() == expected) << "the fast client got every frame";

    std::string slow_data;
    ReadQuiet(slow, &slow_data, 500);
    std::vector<std::string> frames;
    // SplitFrames succeeds only if the slow client's stream is made entirely of whole frames.
    ASSERT_TRUE(SplitFrames(slow_data, &frames)) << "the slow client's stream holds only whole frames";
    ASSERT_FALSE(frames.empty());
    // Fewer frames than were fed, so some were skipped while the client lagged.
    EXPECT_LT(frames.size(), seq);
    // Frames arrive in strictly increasing seq order, and the last one is the newest fed.
    for (size_t i = 1; i < frames.size(); ++i)
        ASSERT_LT(FrameSeq(frames[i - 1]), FrameSeq(frames[i]));
    EXPECT_EQ(FrameSeq(frames.back()), seq - 1) << "it catches up with the newest frame";
}

// RTKLIB's NTRIP client mounts the serial number and writes what it gets to a
// file; gpsd's decoder reads the same messages from it as from the recording.
TEST_F(TcpServer, Str2strNtripClientReceivesTheRecordedRtcm3Stream)
{
    // The reference framing runs the frame handlers too: done before any client connects.
    std::string recording = ReadRecording("testglo.rtcm3");
    // The reference is the total size of the RTCM3 frames a FrameCollector finds in the recording,
    // which is exactly what str2str should write.
    FrameCollector reference;
    reference.feed(recording);
    size_t expected_bytes = 0;
    for (const auto &f : reference.of_kind(GNSS_FRAME_RTCM3))
        expected_bytes += f.bytes.size();

    // The link forwards these RTCM3 message types.
    Start(0, {{1004, 1}, {1005, 1}, {1012, 1}, {1019, 1}, {1020, 1}});
    std::string out = root_.at("/var/str2str.rtcm3");
    // An NTRIP URL with an empty user and password whose mount point is the serial number. str2str
    // writes what it receives to the file.
    Spawn("/usr/bin/str2str", {"-in", "ntrip://:@127.0.0.1:" + std::to_string(port_) + "/" + kSerial, "-out",
                               "file://" + out});
    // 20 s to start str2str and get it receiving. On failure the peer log is printed.
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 1; }, 20000))
        << ReadFile(root_.at("/var/log/peer.log"));

    auto state = std::make_unique<GNSSFramerState>();
    GNSS_FramerInit(state.get());
    // The recording is fed 512 bytes at a time, each chunk only once the link buffer is empty, so
    // no frame is dropped for lack of room.
    for (size_t at = 0; at < recording.size(); at += 512) {
        ASSERT_TRUE(WaitUntil([] { return Fill() == 0; }, 10000));
        GNSS_DispatchBytes(state.get(), reinterpret_cast<const uint8_t *>(recording.data()) + at,
                           std::min<size_t>(512, recording.size() - at));
    }
    // Waits until the file size equals the reference byte count, up to 30 s.
    ASSERT_TRUE(WaitUntil([&] { return FileSize(out) == static_cast<off_t>(expected_bytes); }, 30000))
        << FileSize(out) << " of " << expected_bytes;
    // Decodes the received file and the original recording with gpsdecode. The two outputs must
    // match and must not be empty.
    std::string ours = RunCommand("gpsdecode < " + out);
    std::string theirs = RunCommand("gpsdecode < " + RecordingPath("testglo.rtcm3"));
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, theirs);
}

TEST_F(TcpServer, SocatInWorkMode2ReceivesWithoutRequest)
{
    Start(2);
    std::string out = root_.at("/var/socat.bin");
    // socat reads without writing (-u) and CREATE writes the stream to a new file.
    Spawn("/usr/bin/socat", {"-u", "TCP:127.0.0.1:" + std::to_string(port_), "CREATE:" + out});
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 1; }, 10000));
    std::string expected;
    // Fifty frames of 300 payload bytes. The file must end up holding exactly their concatenation.
    for (uint32_t seq = 0; seq < 50; ++seq) {
        Feed(seq, 300);
        expected += SeqFrame(seq, 300);
    }
    ASSERT_TRUE(WaitUntil([&] { return FileSize(out) == static_cast<off_t>(expected.size()); }, 10000));
    EXPECT_TRUE(ReadFile(out) == expected);
}
