// Hostile update packages: links, devices, FIFOs, names that climb out or
// start at the root, and zip bombs, sent the way a user (or an attacker)
// sends them, over port 17777 and over Bluetooth to the running controller.
// Each is refused with nothing installed, the application kept and nothing
// outside the package's folder touched.  A link where the web pages were is
// removed itself, never what it points to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/share_memory.h"
#include "tests/host_run.h"
#include "tests/spp_peer.h"
#include "tests/test_support.h"
#include "tests/update_test_support.h"
#include "update/update_archive.h"
#include "update/update_install.h"
#include "update/update_package.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLink = 0120777, kFifo = 0010644, kCharDevice = 0020644, kBlockDevice = 0060644;
constexpr uint64_t kMiB = 1u << 20;

// Every entry below a folder, links shown as links (never followed).
std::map<std::string, std::string> Tree(const std::string &dir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec)))
        return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = it->path().string().substr(dir.size());
        auto st = fs::symlink_status(it->path(), ec);
        if (fs::is_symlink(st))
            out[rel] = "-> " + fs::read_symlink(it->path(), ec).string();
        else if (fs::is_regular_file(st))
            out[rel] = ReadFile(it->path().string());
        else
            out[rel] = "<dir>";
    }
    return out;
}

std::string Zip(const std::vector<ZipMember> &members)
{
    return ZipText(members);
}

// A good application and, optionally, web pages, as the PC tool packs them.
std::vector<ZipMember> GoodSoftware(const std::string &app)
{
    return {{"EG_j6", app}};
}

// What stays the same whatever a refused package held.
struct Watched {
    HostRoot &root;
    std::map<std::string, std::string> outside, app, pages, lib;
    explicit Watched(HostRoot &r) : root(r) { Take(); }
    // The controller itself saves its configuration files in /app.
    static std::map<std::string, std::string> Application(const std::string &dir)
    {
        auto files = Tree(dir);
        for (auto it = files.begin(); it != files.end();)
            it = it->first.find("/ConfigFile") == 0 ? files.erase(it) : std::next(it);
        return files;
    }
    void Take()
    {
        outside = Tree(root.at("/outside"));
        app = Application(root.at("/app"));
        pages = Tree(root.at("/WEBSERVER"));
        lib = Tree(root.at("/usr"));
    }
    void ExpectUnchanged(const std::string &what)
    {
        EXPECT_EQ(Tree(root.at("/outside")), outside) << what;
        EXPECT_EQ(Application(root.at("/app")), app) << what;
        EXPECT_EQ(Tree(root.at("/WEBSERVER")), pages) << what;
        EXPECT_EQ(Tree(root.at("/usr")), lib) << what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root.at("/usrdata/update")))) << what;
        for (const char *staged : {"/usrdata/J6.zip", "/usrdata/GNSS.bin", "/usrdata/www.bin", "/usrdata/EC20.zip"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(root.at(staged)))) << what << ": " << staged;
    }
};

// Files a hostile package aims at, outside everything the receiver owns.
void MakeOutside(HostRoot &root)
{
    root.write("/outside/secret", "a file of another program\n");
    root.write("/outside/pages/keep.html", "pages that are not the receiver's\n");
}

// The hostile archives, as the package itself (the network channel's
// J6.zip, the Bluetooth zip) or as the web pages inside.
struct HostileCase {
    const char *name;
    std::vector<ZipMember> members;  // the package
    const char *reason;              // in the refusal's log line
};

std::vector<HostileCase> SoftwareCases(HostRoot &root)
{
    std::string secret = root.at("/outside/secret"), outside = root.at("/outside");
    std::string pages_link = Zip({{"www", root.at("/outside/pages"), kLink}});
    std::string pages_climb = Zip({{"www/index.html", "x"}, {"www/../../app/j6", "replaced"}});
    std::string pages_elsewhere = Zip({{"cgi-bin/planted", "x"}});
    std::string pages_escape = Zip({{"www/index.html", "x"}, {"www/escape", root.at("/outside"), kLink}});
    return {
        {"application as a link", {{"EG_j6", secret, kLink}}, "symbolic link"},
        {"library as a link", {{"EG_j6", "new"}, {"libINSRTK_LIB.so", secret, kLink}}, "symbolic link"},
        {"folder link and a file through it", {{"dir", outside, kLink}, {"dir/planted", "x"}}, "symbolic link"},
        {"web pages folder as a link", {{"EG_j6", "new"}, {"www.bin", pages_link}}, "symbolic link"},
        {"link inside the web pages", {{"EG_j6", "new"}, {"www.bin", pages_escape}}, "symbolic link"},
        {"\"..\" in a name", {{"EG_j6", "new"}, {"../../outside/planted", "x"}}, "\"..\""},
        {"\"..\" in the web pages", {{"EG_j6", "new"}, {"www.bin", pages_climb}}, "\"..\""},
        {"web pages outside their folder", {{"EG_j6", "new"}, {"www.bin", pages_elsewhere}}, "\"www\" folder"},
        {"absolute name", {{"EG_j6", "new"}, {"/outside/planted", "x"}}, "absolute name"},
        {"FIFO", {{"EG_j6", "new"}, {"fifo", "", kFifo}}, "FIFO"},
        {"character device", {{"EG_j6", "new"}, {"console", "", kCharDevice}}, "device"},
        {"block device", {{"EG_j6", "new"}, {"disk", "", kBlockDevice}}, "device"},
        {"bomb", {{"EG_j6", "new"}, {"zeros", "", 0100644, true, 200 * kMiB}}, "unpacks to more than"},
        {"bomb of many members",
         {{"EG_j6", "new"}, {"z1", "", 0100644, true, 40 * kMiB}, {"z2", "", 0100644, true, 40 * kMiB}},
         "unpacks to more than"},
        {"bomb listing a small size", {{"EG_j6", "new"}, {"zeros", "", 0100644, true, 200 * kMiB, 1000}},
         "more than its listed size"},
    };
}

// --- Port 17777 ---------------------------------------------------------

class UpgradeTool {
public:
    explicit UpgradeTool(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~UpgradeTool()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ToolReply Exchange(const std::string &frame, const char *kind) { return ExchangeToolFrame(fd_, frame, kind); }
    // The whole transfer; true when the end frame was answered "SC".
    bool Send(const std::vector<uint8_t> &package, const uint8_t selection[4])
    {
        if (Exchange(WebToolFrame("SS"), "SS").kind != "SS" || Exchange(WebToolFrame("AT"), "AT").kind != "AT")
            return false;
        auto frames = WebToolFrames(package, selection);
        for (size_t i = 0; i + 1 < frames.size(); ++i)
            if (Exchange(frames[i], "SX").payload != "\x01")
                return false;
        return Exchange(frames.back(), "SC").kind == "SC";
    }

private:
    int fd_ = -1;
};

size_t FileSize(const std::string &path)
{
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<size_t>(n);
}

}  // namespace

TEST(HostilePackages, OverPort17777EachIsRefusedAndNothingOutsideIsTouched)
{
    HostRoot root;
    int port = FreeTcpPort();
    ASSERT_GT(port, 0);
    ::setenv("RECEIVER_PORT_UPGRADE", std::to_string(port).c_str(), 1);
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    root.write("/app/j6", "old application\n");
    MakeOutside(root);
    auto started = run.StartController();
    ::unsetenv("RECEIVER_PORT_UPGRADE");
    ASSERT_TRUE(started);
    ASSERT_EQ(AttachShareMemory(), 0);
    Watched watched(root);
    const uint8_t software[4] = {1, 0, 0, 0};
    for (const HostileCase &c : SoftwareCases(root)) {
        SCOPED_TRACE(c.name);
        set_web_update_state(0);
        size_t seen = FileSize(run.log());
        // Built before connecting, as a tool does: the channel drops a
        // connection that stays silent for two beats, and deflating the
        // bombs takes that long under emulation.
        std::vector<uint8_t> package = ZipOf(c.members);
        UpgradeTool tool(port);
        ASSERT_TRUE(tool.Send(package, software));
        ASSERT_TRUE(Eventually([] { return get_web_update_state() == -1; }, 30000)) << ReadFile(run.log());
        std::string said = ReadFile(run.log()).substr(seen);
        EXPECT_NE(said.find("update package refused: "), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        watched.ExpectUnchanged(c.name);
        EXPECT_EQ(ReadFile(root.at("/app/j6")), "old application\n");
    }
    EXPECT_EQ(ReadFile(root.at("/var/log/commands.log")).find("reboot"), std::string::npos);

    // A link where the web pages were (left by an earlier update): the next
    // update removes the link itself and unpacks into a folder of its own.
    fs::remove_all(root.at("/WEBSERVER/www"));
    fs::create_directory_symlink(root.at("/outside/pages"), root.at("/WEBSERVER/www"));
    auto outside = Tree(root.at("/outside"));
    std::string pages = Zip({{"www/index.html", "<html>new pages</html>"}});
    std::vector<ZipMember> good = GoodSoftware("new application\n");
    good.push_back({"www.bin", pages});
    std::vector<uint8_t> package = ZipOf(good);
    UpgradeTool tool(port);
    ASSERT_TRUE(tool.Send(package, software));
    ASSERT_TRUE(WaitForText(root.at("/var/log/commands.log"), "reboot", 40)) << ReadFile(run.log());
    EXPECT_EQ(Tree(root.at("/outside")), outside);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root.at("/WEBSERVER/www"))));
    EXPECT_EQ(ReadFile(root.at("/WEBSERVER/www/index.html")), "<html>new pages</html>");
    EXPECT_EQ(ReadFile(root.at("/app/j6")), "new application\n");
}

// --- Bluetooth -----------------------------------------------------------

namespace {

// "$$SE" progress frames among what the phone received: the state byte of
// each (0 started, 1 done, 2 failed).
std::vector<int> ProgressStates(const std::string &bytes)
{
    std::vector<int> states;
    for (size_t at = 0; (at = bytes.find("$$SE", at)) != std::string::npos && at + 19 <= bytes.size(); at += 19)
        states.push_back(static_cast<uint8_t>(bytes[at + 11]));
    return states;
}

std::string Manifest(const std::map<std::string, std::string> &files_md5)
{
    std::string m = "{";
    for (auto &[member, value] : files_md5)
        m += (m.size() > 1 ? "," : "") + std::string("\"") + member + "\":\"" + value + "\"";
    return m + "}\n";
}

std::string Md5(const std::string &data)
{
    return Update_Md5Hex(reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

std::vector<HostileCase> BluetoothCases(HostRoot &root)
{
    std::string secret = root.at("/outside/secret");
    std::string secret_md5 = Md5(ReadFile(secret));
    std::string gnss = Manifest({{"Gnss_Q415.bin", "Gnss_Q415.bin"}, {"Gnss_Q415.md5", secret_md5}});
    std::string firmware = Manifest({{"Gnss_Q415.bin", "Gnss_Q415.bin"}, {"Gnss_Q415.md5", Md5("firmware")}});
    std::string os_link = Zip({{"EG_j6", secret, kLink}});
    std::string os = Manifest({{"OS_EG25.bin", "OS_EG25.bin"}, {"OS_EG25.md5", Md5(os_link)}});
    std::string web_link = Zip({{"www", root.at("/outside/pages"), kLink}});
    std::string web = Manifest({{"MD_Web.bin", "MD_Web.bin"}, {"MD_Web.md5", Md5(web_link)}});
    return {
        {"firmware as a link", {{"cfg.ini", gnss}, {"Gnss_Q415.bin", secret, kLink}}, "symbolic link"},
        {"manifest as a link", {{"cfg.ini", secret, kLink}}, "symbolic link"},
        {"\"..\" in a name", {{"cfg.ini", firmware}, {"Gnss_Q415.bin", "firmware"}, {"../outside/planted", "x"}},
         "\"..\""},
        {"absolute name", {{"cfg.ini", firmware}, {"Gnss_Q415.bin", "firmware"}, {"/outside/planted", "x"}},
         "absolute name"},
        {"FIFO", {{"cfg.ini", firmware}, {"Gnss_Q415.bin", "", kFifo}}, "FIFO"},
        {"bomb", {{"cfg.ini", firmware}, {"Gnss_Q415.bin", "firmware"}, {"zeros", "", 0100644, true, 80 * kMiB}},
         "unpacks to more than"},
        {"software archive holding a link", {{"cfg.ini", os}, {"OS_EG25.bin", os_link}}, "symbolic link"},
        {"web pages folder as a link", {{"cfg.ini", web}, {"MD_Web.bin", web_link}}, "symbolic link"},
    };
}

}  // namespace

TEST(HostilePackages, OverBluetoothEachIsRefusedAndNothingOutsideIsTouched)
{
    HostRoot root;
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    root.write("/app/j6", "old application\n");
    MakeOutside(root);
    ASSERT_TRUE(run.StartController());
    std::string socket = root.at("/var/run/bluetooth/SPP");
    ASSERT_TRUE(Eventually([&] { return fs::exists(socket); }, 10000)) << ReadFile(run.log());
    // The socket is there before the stack takes connections.
    std::unique_ptr<SppPeer> peer;
    ASSERT_TRUE(Eventually([&] { return (peer = std::make_unique<SppPeer>(socket))->connected(); }, 10000));
    SppPeer &phone = *peer;
    Watched watched(root);
    phone.send("$$SS\r\n");
    ASSERT_NE(phone.read_through("$$SS", 5000).find("$$SS"), std::string::npos) << ReadFile(run.log());
    phone.read_quiet(200);
    for (const HostileCase &c : BluetoothCases(root)) {
        SCOPED_TRACE(c.name);
        size_t seen = FileSize(run.log());
        phone.send("$$AT\r\n");
        ASSERT_NE(phone.read_through("$$AT", 5000).find("$$AT"), std::string::npos);
        phone.read_quiet(100);
        std::vector<uint8_t> package = ZipOf(c.members);
        ASSERT_LE(package.size(), static_cast<size_t>(BT_UPDATE_BLOCK));
        phone.send(PhoneBlock(1, UpdateBytes(package)));
        std::string reply = phone.read_through("\r\n", 10000);
        ASSERT_NE(reply.find("$$SX"), std::string::npos) << reply;
        phone.send(PhoneEnd(Update_CrcChain(0, package.data(), package.size())));
        std::string progress = phone.read_through("$$SE", 20000);
        progress += phone.read_quiet(100);
        EXPECT_EQ(ProgressStates(progress), std::vector<int>{2}) << ReadFile(run.log());
        std::string said = ReadFile(run.log()).substr(seen);
        EXPECT_NE(said.find("refused"), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        watched.ExpectUnchanged(c.name);
        EXPECT_EQ(ReadFile(root.at("/app/j6")), "old application\n");
    }
    EXPECT_EQ(ReadFile(root.at("/var/log/commands.log")).find("reboot"), std::string::npos);

    // The phone gives up and goes: the next controller receives the board's
    // data again, and a phone that comes back starts its update afresh.
    peer.reset();
    ASSERT_TRUE(WaitForText(run.log(), "the phone went away in the middle", 10)) << ReadFile(run.log());
    ASSERT_TRUE(Eventually([&] { return (peer = std::make_unique<SppPeer>(socket))->connected(); }, 10000));
    EXPECT_NE(peer->read_through("\r\n", 10000).find("\r\n"), std::string::npos) << "no data after the update";
    peer->send("$$SS\r\n");
    ASSERT_NE(peer->read_through("$$SS", 5000).find("$$SS"), std::string::npos) << ReadFile(run.log());
    peer->read_quiet(200);
    SppPeer &phone2 = *peer;

    // A link where the web pages were, then web pages from the phone: the
    // link goes, its target stays whole, the pages get a folder of their own.
    fs::remove_all(root.at("/WEBSERVER/www"));
    fs::create_directory_symlink(root.at("/outside/pages"), root.at("/WEBSERVER/www"));
    auto outside = Tree(root.at("/outside"));
    std::string pages = Zip({{"www/index.html", "<html>pages from the phone</html>"}});
    std::vector<uint8_t> package = ZipOf(
        {{"cfg.ini", Manifest({{"MD_Web.bin", "MD_Web.bin"}, {"MD_Web.md5", Md5(pages)}})}, {"MD_Web.bin", pages}});
    phone2.send("$$AT\r\n");
    ASSERT_NE(phone2.read_through("$$AT", 5000).find("$$AT"), std::string::npos);
    phone2.read_quiet(100);
    phone2.send(PhoneBlock(1, UpdateBytes(package)));
    ASSERT_NE(phone2.read_through("\r\n", 10000).find("$$SX"), std::string::npos);
    phone2.send(PhoneEnd(Update_CrcChain(0, package.data(), package.size())));
    std::string progress = phone2.read_through("$$SC", 30000);
    EXPECT_EQ(ProgressStates(progress), (std::vector<int>{0, 1})) << ReadFile(run.log());
    ASSERT_TRUE(WaitForText(root.at("/var/log/commands.log"), "reboot", 30)) << ReadFile(run.log());
    EXPECT_EQ(Tree(root.at("/outside")), outside);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root.at("/WEBSERVER/www"))));
    EXPECT_EQ(ReadFile(root.at("/WEBSERVER/www/index.html")), "<html>pages from the phone</html>");
    EXPECT_EQ(ReadFile(root.at("/app/j6")), "old application\n");
}

// The OEM board's firmware update with a Bluetooth controller receiving the
// board's bytes: the reader pauses (it is not cancelled, so it cannot leave
// the Bluetooth write lock held); a refused firmware ends the update and the
// controller receives again; a good one reaches the board's loader.
TEST(OemUpdateWithBluetooth, TheReaderPausesAndTheControllerKeepsReceiving)
{
    HostRoot root;
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    ASSERT_TRUE(run.StartController());
    std::string socket = root.at("/var/run/bluetooth/SPP");
    ASSERT_TRUE(Eventually([&] { return fs::exists(socket); }, 10000)) << ReadFile(run.log());
    std::unique_ptr<SppPeer> peer;
    ASSERT_TRUE(Eventually([&] { return (peer = std::make_unique<SppPeer>(socket))->connected(); }, 10000));
    SppPeer &controller = *peer;
    ASSERT_FALSE(controller.read_through("\r\n", 10000).empty()) << ReadFile(run.log());
    auto shmtool = [&](const std::vector<std::string> &args) {
        std::string out;
        int status = RunWithRoot(BinaryPath("tools/shmtool"), args, root.path(), &out);
        return status == 0 ? std::string("ok") : out;
    };

    // Larger than the board takes: every attempt fails before the line is
    // used, and the receiver carries on.
    root.write("/usrdata/update/GNSS.bin", std::string(GNSS_FIRMWARE_MAX + 1, 'x'));
    ASSERT_EQ(shmtool({"set", "monitor", "UpdateMask", "8"}), "ok");
    ASSERT_EQ(shmtool({"op", "oem-update"}), "ok");
    ASSERT_TRUE(WaitForText(run.log(), "OEM firmware update failed three times", 30)) << ReadFile(run.log());
    ASSERT_TRUE(WaitForText(run.log(), "GNSS reader resumed", 30)) << ReadFile(run.log());
    EXPECT_NE(ReadFile(run.log()).find("GNSS reader paused"), std::string::npos);
    controller.read_quiet(300);
    std::string again = controller.read_through("\r\n", 10000);
    EXPECT_NE(again.find("\r\n"), std::string::npos) << "the controller receives the board again";
    EXPECT_EQ(ReadFile(root.at("/var/log/commands.log")).find("reboot"), std::string::npos);
    // Commands and their answers still pass the Bluetooth write lock.
    controller.send("log com2 gpgga ontime 1\r\n");
    EXPECT_NE(controller.read_through("Port: COM2.\r\n", 10000).find("Port: COM2."), std::string::npos);

    // A firmware the board's loader takes: the paused reader leaves the
    // loader's answers to the update, which ends in a reboot.
    std::string firmware(1000, '\0');
    for (size_t i = 0; i < firmware.size(); ++i)
        firmware[i] = static_cast<char>(i * 7);
    root.write("/usrdata/update/GNSS.bin", firmware);
    // Posted only: a success ends in the reboot, not in a finished operation.
    EXPECT_NE(shmtool({"op", "oem-update", "0"}).find("posted operation 47"), std::string::npos);
    EXPECT_TRUE(WaitForText(root.at("/var/log/oem-commands.log"), "image of 8 blocks installed", 60))
        << ReadFile(run.log());
    EXPECT_TRUE(WaitForText(root.at("/var/log/commands.log"), "reboot", 30)) << ReadFile(run.log());
    EXPECT_EQ(ReadFile(root.at("/var/log/oem-firmware.bin")), firmware + std::string(24, '\0'));
}
