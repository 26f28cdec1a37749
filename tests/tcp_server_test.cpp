// The TCP server of a link, run as its thread on a free loopback port, with
// plain sockets, RTKLIB's str2str and socat as clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "gnss/dispatch.h"
#include "net/network_trans.h"
#include "net/tcp_server.h"
#include "tests/framing_support.h"
#include "tests/net_support.h"
#include "tests/test_support.h"

using namespace nettest;

namespace {

std::atomic<int64_t> g_fake_now{1000};
int64_t FakeClock()
{
    return g_fake_now.load();
}

// Reads a socket on its own thread, keeping what arrives.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~Reader()
    {
        stop_ = true;
        thread_.join();
    }
    size_t size()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return data_.size();
    }
    std::string data()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return data_;
    }
    bool closed() const { return closed_; }

private:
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

class TcpServer : public SharedMemoryTest {
protected:
    void Start(int work_mode, const std::vector<Selection> &selection = {{kSeqMsgId, 1}})
    {
        SetSerialNumber(kSerial);
        SetTcpLink(0, work_mode, DS_GROUP_R32, selection);
        NetworkTrans_InitTCPServerTransInfo();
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
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        SharedMemoryTest::TearDown();
    }
    int Client(int receive_buffer = 0)
    {
        int fd = Connect(port_, receive_buffer);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    static int Connected()
    {
        pthread_mutex_lock(&TCPServerInfo[0].mutex);
        int count = TCPServerInfo[0].connected;
        pthread_mutex_unlock(&TCPServerInfo[0].mutex);
        return count;
    }
    static uint32_t Fill()
    {
        pthread_mutex_lock(&TCPServerInfo[0].mutex);
        uint32_t fill = TCPServerInfo[0].buffer.fill;
        pthread_mutex_unlock(&TCPServerInfo[0].mutex);
        return fill;
    }
    static void Send(int fd, const std::string &text)
    {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // Feeds frame `seq` through the feed, waiting while the link buffer has no room.
    static void Feed(uint32_t seq, size_t payload = 200)
    {
        std::string frame = SeqFrame(seq, payload);
        ASSERT_TRUE(WaitUntil([&] { return Fill() + frame.size() <= TCP_LINK_BUFFER_SIZE; }, 10000));
        auto msg = Message(kSeqMsgId, frame);
        ASSERT_EQ(NetworkTrans_TCPHandle(msg.get(), nullptr, 1), 0) << seq;
    }
    pid_t Spawn(const std::string &program, const std::vector<std::string> &args)
    {
        std::filesystem::create_directories(root_.at("/var/log"));
        pid_t pid = SpawnWithRoot(program, args, root_.path(), root_.at("/var/log/peer.log"));
        EXPECT_GT(pid, 0);
        if (pid > 0)
            children_.push_back(pid);
        return pid;
    }
    static off_t FileSize(const std::string &path)
    {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    int port_ = 0;
    std::vector<int> fds_;
    std::vector<pid_t> children_;
};

const std::string kMount = std::string("GET /") + kSerial + " HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n";

}  // namespace

// In WorkMode 0 a client receives nothing until it asks for the serial
// number's mount point; a longer name that starts with it is no match.
TEST_F(TcpServer, MountRequestForTheSerialNumberStartsTheData)
{
    Start(0);
    int client = Client();
    int other = Client();
    ASSERT_TRUE(WaitUntil([] { return Connected() == 2; }, 5000));
    Feed(0);
    std::string nothing;
    ReadQuiet(client, &nothing, 300);
    EXPECT_EQ(nothing, "");

    Send(other, std::string("GET /") + kSerial + "X HTTP/1.0\r\n\r\n");
    Send(client, kMount);
    std::string reply;
    ASSERT_TRUE(ReadAtLeast(client, &reply, 12, 5000));
    EXPECT_EQ(reply, "ICY 200 OK\r\n");
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 1; }, 5000));
    Feed(1);
    Feed(2);
    std::string data;
    ASSERT_TRUE(ReadAtLeast(client, &data, 2 * SeqFrame(1).size(), 5000));
    EXPECT_EQ(data, SeqFrame(1) + SeqFrame(2));
    ReadQuiet(other, &nothing, 200);
    EXPECT_EQ(nothing, "") << "the other client asked for another mount point";
}

TEST_F(TcpServer, RequestForRootReturnsTheSourceTable)
{
    Start(0);
    int client = Client();
    Send(client, "GET / HTTP/1.0\r\nUser-Agent: NTRIP test\r\n\r\n");
    const std::string s = kSerial;
    std::string str = "STR;" + s + ";" + s + ";" + s +
                      ";1(1),3(10),18(1),19(1);2;GNSS;QVK;CHN;0.00;0.00;1;1;QVK;none;B;N;9600;\r\n";
    std::string expected = "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(str.size()) + "\r\n\r\n" + str + "ENDSOURCETABLE\r\n\r\n";
    std::string reply;
    ASSERT_TRUE(ReadAtLeast(client, &reply, expected.size(), 5000));
    EXPECT_EQ(reply, expected);
}

// WorkMode 2: data at once, but only what is produced after the connection.
TEST_F(TcpServer, WorkMode2ClientReceivesWithoutRequestOnlyNewData)
{
    Start(2);
    auto msg = Message(kSeqMsgId, SeqFrame(1));
    EXPECT_EQ(NetworkTrans_TCPHandle(msg.get(), nullptr, 1), -1) << "no client: dropped";
    int client = Client();
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 1; }, 5000));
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
    testing::internal::CaptureStdout();
    int eleventh = Client();
    std::string ignored;
    bool refused = ReadToClose(eleventh, &ignored, 5000);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(refused);
    EXPECT_NE(log.find("max connection limit[10]."), std::string::npos) << log;
    EXPECT_EQ(Connected(), TCP_SERVER_CLIENTS);

    Feed(3);
    for (int fd : clients) {
        std::string data;
        ASSERT_TRUE(ReadAtLeast(fd, &data, SeqFrame(3).size(), 5000));
        EXPECT_EQ(data, SeqFrame(3));
    }
    // A slot freed by a closing client takes the next connection.
    ::shutdown(clients[0], SHUT_RDWR);
    ASSERT_TRUE(WaitUntil([] { return Connected() == TCP_SERVER_CLIENTS - 1; }, 5000));
    Client();
    ASSERT_TRUE(WaitUntil([] { return Connected() == TCP_SERVER_CLIENTS; }, 5000));
}

// A client that neither reads nor talks is closed once 60 s of the server's
// clock pass; a reading client and a silent but writable one stay.
TEST_F(TcpServer, StalledSilentClientIsClosedAfterSixtySeconds)
{
    g_fake_now = 1000;
    TCPServer_SetClock(FakeClock);
    Start(0);
    int stalled = Client(2048);
    int reading = Client();
    int silent = Client();
    ASSERT_TRUE(WaitUntil([] { return Connected() == 3; }, 5000));
    for (int fd : {stalled, reading}) {
        Send(fd, kMount);
        std::string reply;
        ASSERT_TRUE(ReadAtLeast(fd, &reply, 12, 5000));
    }
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 2; }, 5000));
    Reader reader(reading);
    uint32_t seq = 0;
    while (TCPServerInfo[0].dropped_frames.load() == 0) {
        ASSERT_LT(seq, 3000u) << "the stalled client never fell behind";
        Feed(seq++, 1000);
    }
    auto fed_and_read = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            Feed(seq++, 1000);
        size_t expected = seq * SeqFrame(0, 1000).size();
        return WaitUntil([&] { return reader.size() == expected; }, 10000);
    };
    ASSERT_TRUE(fed_and_read(1));

    g_fake_now = 1000 + 59;
    ASSERT_TRUE(fed_and_read(1));
    ASSERT_TRUE(fed_and_read(1));  // one more pass, after an idle check at 59 s
    EXPECT_EQ(Connected(), 3);

    g_fake_now = 1000 + 60;
    ASSERT_TRUE(fed_and_read(1));
    ASSERT_TRUE(WaitUntil([] { return Connected() == 2; }, 5000));
    std::string rest;
    EXPECT_TRUE(ReadToClose(stalled, &rest, 5000));

    ASSERT_TRUE(fed_and_read(2)) << "the reading client is still served";
    EXPECT_FALSE(reader.closed());
    std::string all = reader.data();
    std::string expected;
    for (uint32_t i = 0; i < seq; ++i)
        expected += SeqFrame(i, 1000);
    EXPECT_TRUE(all == expected) << "the reading client got every frame";
    Send(silent, "GET / HTTP/1.0\r\n\r\n");
    std::string table;
    ASSERT_TRUE(ReadAtLeast(silent, &table, 20, 5000));
    EXPECT_EQ(table.rfind("SOURCETABLE 200 OK\r\n", 0), 0u);
}

// A client that stops reading gets only whole frames (some skipped while it
// was too far behind), and meanwhile a reading client is served at once.
TEST_F(TcpServer, SlowClientGetsWholeFramesAndOthersAreNotHeldUp)
{
    Start(2);
    int slow = Client(4096);
    int fast = Client();
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 2; }, 5000));
    Reader reader(fast);
    const size_t frame_size = SeqFrame(0, 1000).size();
    uint32_t seq = 0;
    while (TCPServerInfo[0].dropped_frames.load() == 0) {
        ASSERT_LT(seq, 3000u) << "the slow client never fell behind";
        Feed(seq++, 1000);
    }
    // Paced frames while the slow client is stalled: each reaches the fast one promptly.
    int64_t worst = 0;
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
    ASSERT_TRUE(SplitFrames(slow_data, &frames)) << "the slow client's stream holds only whole frames";
    ASSERT_FALSE(frames.empty());
    EXPECT_LT(frames.size(), seq);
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
    FrameCollector reference;
    reference.feed(recording);
    size_t expected_bytes = 0;
    for (const auto &f : reference.of_kind(GNSS_FRAME_RTCM3))
        expected_bytes += f.bytes.size();

    Start(0, {{1004, 1}, {1005, 1}, {1012, 1}, {1019, 1}, {1020, 1}});
    std::string out = root_.at("/var/str2str.rtcm3");
    Spawn("/usr/bin/str2str", {"-in", "ntrip://:@127.0.0.1:" + std::to_string(port_) + "/" + kSerial, "-out",
                               "file://" + out});
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 1; }, 20000))
        << ReadFile(root_.at("/var/log/peer.log"));

    auto state = std::make_unique<GNSSFramerState>();
    GNSS_FramerInit(state.get());
    for (size_t at = 0; at < recording.size(); at += 512) {
        ASSERT_TRUE(WaitUntil([] { return Fill() == 0; }, 10000));
        GNSS_DispatchBytes(state.get(), reinterpret_cast<const uint8_t *>(recording.data()) + at,
                           std::min<size_t>(512, recording.size() - at));
    }
    ASSERT_TRUE(WaitUntil([&] { return FileSize(out) == static_cast<off_t>(expected_bytes); }, 30000))
        << FileSize(out) << " of " << expected_bytes;
    std::string ours = RunCommand("gpsdecode < " + out);
    std::string theirs = RunCommand("gpsdecode < " + RecordingPath("testglo.rtcm3"));
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, theirs);
}

TEST_F(TcpServer, SocatInWorkMode2ReceivesWithoutRequest)
{
    Start(2);
    std::string out = root_.at("/var/socat.bin");
    Spawn("/usr/bin/socat", {"-u", "TCP:127.0.0.1:" + std::to_string(port_), "CREATE:" + out});
    ASSERT_TRUE(WaitUntil([] { return TCPServerInfo[0].receiving.load() == 1; }, 10000));
    std::string expected;
    for (uint32_t seq = 0; seq < 50; ++seq) {
        Feed(seq, 300);
        expected += SeqFrame(seq, 300);
    }
    ASSERT_TRUE(WaitUntil([&] { return FileSize(out) == static_cast<off_t>(expected.size()); }, 10000));
    EXPECT_TRUE(ReadFile(out) == expected);
}
