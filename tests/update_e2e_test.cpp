// Updates end to end on a PC: the controller and the simulated board in a
// host root, a package built by the packaging tool sent the way the PC tool
// sends it, over COM1 and over port 17777.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/pty_peer.h"
#include "tests/test_support.h"
#include "tests/update_test_support.h"

namespace {

// Copies the file's text byte for byte, so a package built on disk can go to the frame builders,
// which take bytes.
std::vector<uint8_t> FileBytes(const std::string &path)
{
    std::string s = ReadFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The number counts from 1, so Line(path, 306) reads lines[305]; a file with fewer lines gives
// "<missing>", which fails the comparison with a readable value instead of indexing out of range.
std::string Line(const std::string &path, int number)
{
    auto lines = FileLines(path);
    return static_cast<int>(lines.size()) >= number ? lines[static_cast<size_t>(number - 1)] : "<missing>";
}

// A receiver with the simulated board, in a fresh root.
class Receiver {
public:
    // Builds the host root with make-root.sh and plants an old /app/j6 so a test can see it
    // replaced. It then starts the simulated board and waits up to 10 s for its ready line; the
    // controller is only started by Start.
    explicit Receiver(HostRoot &root) : root_(root)
    {
        std::string out;
        EXPECT_EQ(RunWithRoot("/bin/bash", {SourcePath("scripts/make-root.sh"), root.path()}, root.path(), &out), 0)
            << out;
        root.write("/app/j6", "old application\n");
        simlog_ = root.at("/var/log/oemsim.out");
        sim_ = SpawnWithRoot(BinaryPath("tools/oemsim"), {"--root", root.path()}, root.path(), simlog_);
        EXPECT_TRUE(WaitForText(simlog_, "oemsim: ready", 10)) << ReadFile(simlog_);
    }
    void Start()
    {
        log_ = root_.at("/var/log/controller.log");
        // The controller runs with no arguments; its output goes to the log that WaitForText polls
        // for up to 90 s.
        j6_ = SpawnWithRoot(BinaryPath("j6"), {}, root_.path(), log_);
        // Tests read this through up() and return early rather than drive a controller that never
        // reached its main loop.
        up_ = WaitForText(log_, "main loop running", 90);
        EXPECT_TRUE(up_) << ReadFile(log_);
    }
    // Exit status of the controller once it ended by itself (-1: still running).
    int WaitExit(int timeout_s)
    {
        // Polls every 100 ms, so timeout_s 20 allows about 200 polls; timeout_s 0 checks exactly
        // once, which gives the network test a check that does not block. A controller ended by a
        // signal reports 128 plus the signal number, e.g. 137 for SIGKILL.
        for (int i = 0;; ++i) {
            int status = 0;
            if (::waitpid(j6_, &status, WNOHANG) == j6_) {
                // Marks the child as reaped, so the destructor neither kills nor waits on a pid
                // the system may have reused.
                j6_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (i >= timeout_s * 10)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~Receiver()
    {
        // A controller still running is killed outright and the board gets SIGTERM. If
        // AttachShareMemory returns 0, the segments are removed so the next test does not start on
        // this run's shared memory.
        if (j6_ > 0) {
            ::kill(j6_, SIGKILL);
            ::waitpid(j6_, nullptr, 0);
        }
        if (sim_ > 0) {
            ::kill(sim_, SIGTERM);
            ::waitpid(sim_, nullptr, 0);
        }
        if (AttachShareMemory() == 0)
            RemoveAllSegments();
    }
    bool up() const { return up_; }
    const std::string &log() const { return log_; }

private:
    HostRoot &root_;
    std::string simlog_, log_;
    pid_t sim_ = -1, j6_ = -1;
    bool up_ = false;
};

// Waits for reply frames until `count` of them arrived (or 5 s).
std::vector<ToolReply> Expect(const PtyPeer &line, size_t count, std::string *pending)
{
    // Each pass reparses the whole pending buffer and then reads one more byte with a 50 ms wait.
    // The buffer is cleared on return, so bytes after the last complete reply are dropped, and the
    // result may hold fewer than count replies; callers must check its size.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto r = ParseToolReplies(*pending);
        if (r.size() >= count || std::chrono::steady_clock::now() > deadline) {
            pending->clear();
            return r;
        }
        *pending += line.read_bytes(1, std::chrono::milliseconds(50));
    }
}

std::vector<uint8_t> TestPackage(HostRoot &root, const char *mode, const std::string &app)
{
    root.write("/pkg/EG_j6", app);
    root.write("/pkg/libfoo.so", "library");
    root.write("/pkg/index.html", "<html>new pages</html>");
    std::string out;
    EXPECT_EQ(RunWithRoot(BinaryPath("tools/mkpackage"), {"zip", root.at("/pkg/www.bin"), "www/index.html=" + root.at("/pkg/index.html")},
                          root.path(), &out), 0) << out;
    std::filesystem::create_directories(root.at("/pkg/www"));
    EXPECT_EQ(RunWithRoot(BinaryPath("tools/mkpackage"),
                          {mode, root.at("/pkg/package"), root.at("/pkg/EG_j6"), root.at("/pkg/libfoo.so"),
                           "www.bin=" + root.at("/pkg/www.bin")},
                          root.path(), &out),
              0) << out;
    return FileBytes(root.at("/pkg/package"));
}

}  // namespace

TEST(UpdateEndToEnd, SerialPackageOverCom1InstallsAndReboots)
{
    HostRoot root;
    Receiver receiver(root);
    // The package is built before the controller starts, so its build time does not fall inside
    // the exchange.
    std::vector<uint8_t> image = TestPackage(root, "serial", "new application over COM1\n");
    PtyPeer tool(root, "/dev/ttyHSL0");
    receiver.Start();
    if (!receiver.up())
        return;
    // The text command comes before the framed exchange; the 200 ms pause and the quiet read drain
    // its answer, so that text never reaches ParseToolReplies.
    tool.send("eg25 update\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tool.read_quiet(std::chrono::milliseconds(50));
    std::string pending;
    // The handshake is "SS" then "AT", and each must be answered by a reply of the same kind
    // before the frames go out.
    tool.send("$$SS\r\n");
    auto r = Expect(tool, 1, &pending);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].kind, "SS");
    tool.send("$$AT\r\n");
    r = Expect(tool, 1, &pending);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].kind, "AT");
    // Each frame waits for its own "SX" reply with payload 1 before the next one is sent; the 5 s
    // limit per frame keeps a stalled transfer from hanging the test.
    auto frames = SerialToolFrames(image);
    for (size_t i = 0; i < frames.size(); ++i) {
        tool.send(frames[i]);
        // Status 0 frames come while the tool is quiet; wait for the 1.
        bool accepted = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!accepted && std::chrono::steady_clock::now() < deadline) {
            pending += tool.read_bytes(1, std::chrono::milliseconds(50));
            for (auto &reply : ParseToolReplies(pending))
                accepted |= reply.kind == "SX" && reply.payload == "\x01";
        }
        // Cleared for each frame, so an acceptance of the previous frame cannot be counted for
        // this one.
        pending.clear();
        ASSERT_TRUE(accepted) << "frame " << i << " of " << frames.size();
    }
    // Installed, then "$$SC" 142 and the reboot.
    bool installed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Unpacking and installing may take up to 20 s before the "SC" reply.
    while (!installed && std::chrono::steady_clock::now() < deadline) {
        pending += tool.read_bytes(1, std::chrono::milliseconds(100));
        for (auto &reply : ParseToolReplies(pending))
            installed |= reply.kind == "SC" && reply.payload == "\x8e";
    }
    EXPECT_TRUE(installed);
    // After installing, the controller ends by itself; both tests expect exit status 100, and the
    // log is printed when it differs.
    EXPECT_EQ(receiver.WaitExit(20), 100) << ReadFile(receiver.log());
    EXPECT_EQ(ReadFile(root.at("/app/j6")), "new application over COM1\n");
    struct stat st {};
    ASSERT_EQ(::stat(root.at("/app/j6").c_str(), &st), 0);
    // The installed application must be executable, not only have the right contents.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(ReadFile(root.at("/usr/lib/libfoo.so")), "library");
    EXPECT_EQ(ReadFile(root.at("/WEBSERVER/www/index.html")), "<html>new pages</html>");
    EXPECT_EQ(Line(root.at("/app/ConfigFile.txt"), 306), "Update:1");
    // The staging folder must be gone once the install is over.
    EXPECT_FALSE(std::filesystem::exists(root.at("/usrdata/update")));
    std::string commands = ReadFile(root.at("/var/log/commands.log"));
    // commands.log records the shell commands the controller issued on the host: the unpack of
    // /app/EC20.zip into /usrdata/update/ and the reboot.
    EXPECT_NE(commands.find("unzip -o -d /usrdata/update/ /app/EC20.zip\n"), std::string::npos);
    EXPECT_NE(commands.find("reboot\n"), std::string::npos);
}

TEST(UpdateEndToEnd, PackageOverPort17777IsWrittenAndInstalled)
{
    HostRoot root;
    // The port goes into the environment before Start spawns the controller, so the child inherits
    // it; it is unset right after so later tests do not see it.
    int port = FreeTcpPort();
    ASSERT_GT(port, 0);
    ::setenv("RECEIVER_PORT_UPGRADE", std::to_string(port).c_str(), 1);
    Receiver receiver(root);
    std::vector<uint8_t> package = TestPackage(root, "zip", "new application over the network\n");
    receiver.Start();
    ::unsetenv("RECEIVER_PORT_UPGRADE");
    if (!receiver.up())
        return;
    // The test plays the PC tool, connecting over loopback to the port the controller was given.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    auto exchange = [&](const std::string &frame, const char *kind) { return ExchangeToolFrame(fd, frame, kind); };
    ToolReply identity = exchange(WebToolFrame("SS"), "SS");
    // The identity reply is exactly 64 bytes; bytes 14 to 23 are two raw bytes followed by the
    // version text.
    ASSERT_EQ(identity.payload.size(), 64u);
    EXPECT_EQ(identity.payload.substr(0, 5), "P14  ");
    EXPECT_EQ(identity.payload.substr(14, 10), std::string("\xd2\x07" "1.3.8.18", 10));
    EXPECT_EQ(exchange(WebToolFrame("AT"), "AT").payload, "\x09");
    // Only the first of the four selection bytes is set; each progress reply must echo these four
    // bytes back.
    const uint8_t selection[4] = {1, 0, 0, 0};
    auto frames = WebToolFrames(package, selection);
    // Every frame except the last must be answered "SX" with payload 1; the last is answered "SC"
    // with a single zero byte.
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        ASSERT_EQ(exchange(frames[i], "SX").payload, "\x01") << i;
    EXPECT_EQ(exchange(frames.back(), "SC").payload, std::string(1, '\0'));
    // Operation 45 unpacks and installs, the chain finds nothing else selected
    // and the receiver reboots; the tool keeps asking for progress meanwhile.
    std::vector<std::string> progress;
    // Stays -1 until WaitExit sees the controller end, which stops the loop.
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    bool connected = true;
    while (status < 0 && std::chrono::steady_clock::now() < deadline) {
        if (connected) {
            std::string ask = WebToolFrame("SP");
            // MSG_NOSIGNAL makes a send on a connection closed by the exiting controller fail
            // instead of raising SIGPIPE, which would end the test process. After the first failed
            // send, the loop stops asking.
            connected = ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size());
            pollfd p{fd, POLLIN, 0};
            char buffer[512];
            // Only replies that ParseToolReplies finds in this single read count; a reply split
            // across two reads is lost, which the progress checks allow.
            ssize_t n = connected && ::poll(&p, 1, 200) > 0 ? ::recv(fd, buffer, sizeof buffer, 0) : 0;
            if (n > 0) {
                for (auto &r : ParseToolReplies(std::string(buffer, static_cast<size_t>(n))))
                    if (r.kind == "SP")
                        progress.push_back(r.payload);
            }
        }
        // A 0 s wait while still connected keeps the progress questions coming. Once disconnected,
        // a 1 s wait per pass keeps the loop from spinning until the 40 s deadline.
        status = receiver.WaitExit(connected ? 0 : 1);
    }
    EXPECT_EQ(status, 100) << ReadFile(receiver.log());
    EXPECT_EQ(ReadFile(root.at("/app/j6")), "new application over the network\n");
    EXPECT_TRUE(std::filesystem::exists(root.at("/WEBSERVER/www/index.html")));
    // Without libINSRTK_LIB.so in the package, other libraries stay out.
    EXPECT_FALSE(std::filesystem::exists(root.at("/usr/lib/libfoo.so")));
    EXPECT_EQ(Line(root.at("/app/ConfigFile.txt"), 306), "Update:1");
    // The install usually ends in the reboot before the watcher's next beat;
    // progress that did come names the selection.
    for (const std::string &p : progress) {
        // Each progress payload is one state byte followed by the four selection bytes.
        ASSERT_EQ(p.size(), 5u);
        EXPECT_NE(p[0], 0) << "an update state";
        EXPECT_EQ(p.substr(1), std::string("\x01\x00\x00\x00", 4)) << "the selection";
    }
    ::close(fd);
}
