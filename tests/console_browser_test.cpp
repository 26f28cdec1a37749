// The browser console end to end: the controller with the simulated board,
// the root's lighttpd started through the controller's own web-server restart
// request, and Debian's chromium (headless) loading every page, submitting
// the work-mode form and taking a screenshot of the status page.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/share_memory.h"
#include "gnss/status_decoders.h"
#include "tests/test_support.h"
#include "tools/console/console_status.h"

namespace fs = std::filesystem;

namespace {

const std::string kController = BinaryPath("j6");
const std::string kSimulator = BinaryPath("tools/oemsim");
const std::string kShmtool = BinaryPath("tools/shmtool");
const char kChromium[] = "/usr/bin/chromium";
const char *const kPorts[] = {"RECEIVER_PORT_TCP1", "RECEIVER_PORT_TCP2", "RECEIVER_PORT_UPGRADE",
                              "RECEIVER_PORT_CLOUD"};

// Loads the work-mode page in a frame, submits a mask the console must
// refuse, then the mask in the page's fragment, and reports both outcomes.
const char kMaskPage[] = R"(<!DOCTYPE html><html><body><pre id="result">waiting</pre>
<iframe id="page" src="/cgi-bin/settings.cgi?page=receiver"></iframe>
<script>
let step = 0, refused = '';
document.getElementById('page').onload = function () {
  const d = this.contentDocument, form = d.getElementById('form-workmode');
  const outcome = d.getElementById('outcome');
  if (step === 1) refused = outcome ? outcome.textContent : 'none';
  if (step === 0 || step === 1) {
    form.elements['MaskAngle'].value = step === 0 ? 'abc' : location.hash.substring(1);
    step++;
    form.requestSubmit();
    return;
  }
  document.getElementById('result').textContent = 'refused=[' + refused + '] saved=[' +
    (outcome ? outcome.textContent : 'none') + '] shown=[' + form.elements['MaskAngle'].value + ']';
};
</script></body></html>)";

// Loads every settings page in turn and lists the forms each one shows.
const char kPagesPage[] = R"(<!DOCTYPE html><html><body><pre id="result">waiting</pre>
<iframe id="page"></iframe>
<script>
const pages = ['receiver', 'ntrip', 'tcp', 'record'];
let at = 0, seen = [];
const frame = document.getElementById('page');
frame.onload = function () {
  const forms = Array.from(this.contentDocument.querySelectorAll('form[id]')).map(f => f.id);
  seen.push(pages[at] + ':' + forms.join(','));
  if (++at < pages.length) frame.src = '/cgi-bin/settings.cgi?page=' + pages[at];
  else document.getElementById('result').textContent = 'pages=[' + seen.join(' ') + ']';
};
frame.src = '/cgi-bin/settings.cgi?page=' + pages[0];
</script></body></html>)";

bool Running(pid_t pid);

class ConsoleBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::access(kChromium, X_OK), 0) << "Debian's chromium is needed (scripts/packages.txt)";
        ASSERT_EQ(::access("/usr/sbin/lighttpd", X_OK), 0) << "Debian's lighttpd is needed (scripts/packages.txt)";
        for (const char *var : kPorts)
            ::setenv(var, std::to_string(FreeTcpPort()).c_str(), 1);
        web_port_ = FreeTcpPort();
        base_ = "http://127.0.0.1:" + std::to_string(web_port_);
        std::string out;
        ASSERT_EQ(RunWithRoot(SourcePath("scripts/make-root.sh"), {root_.path()}, root_.path(), &out), 0) << out;
        ASSERT_EQ(RunWithRoot(SourcePath("scripts/console-root.sh"),
                              {root_.path(), std::to_string(web_port_), BinaryPath("")}, root_.path(), &out),
                  0)
            << out;
        root_.write("/WEBSERVER/www/mask-test.html", kMaskPage);
        root_.write("/WEBSERVER/www/pages-test.html", kPagesPage);
        Spawn(kSimulator, {"--root", root_.path()}, "/var/log/oemsim.log");
        ASSERT_TRUE(WaitForText(root_.at("/var/log/oemsim.log"), "ready:", 20));
        Spawn(kController, {}, "/var/log/controller.log");
        ASSERT_TRUE(WaitForText(root_.at("/var/log/controller.log"), "main loop running", 90))
            << ReadFile(root_.at("/var/log/controller.log"));
    }
    void TearDown() override
    {
        pid_t web = WebServerPid();
        if (web > 0)
            ::kill(web, SIGTERM);
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
        if (AttachShareMemory() == 0)
            RemoveAllSegments();
        for (const char *var : kPorts)
            ::unsetenv(var);
    }
    void Spawn(const std::string &program, const std::vector<std::string> &args, const std::string &log)
    {
        pid_t pid = SpawnWithRoot(program, args, root_.path(), root_.at(log));
        ASSERT_GT(pid, 0) << program;
        pids_.push_back(pid);
    }
    pid_t WebServerPid()
    {
        std::string text = ReadFile(root_.at("/var/run/lighttpd.pid"));
        pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
        return pid > 0 && Running(pid) ? pid : -1;
    }
    // Headless chromium on one page; its output (the page's DOM with
    // --dump-dom) in the returned text.
    std::string Chromium(const std::vector<std::string> &options, const std::string &url)
    {
        std::vector<std::string> args = {"60", kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                         "--disable-dev-shm-usage", "--hide-scrollbars",
                                         "--user-data-dir=" + root_.at("/var/chromium")};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(url);
        std::string out;
        EXPECT_EQ(RunWithRoot("/usr/bin/timeout", args, root_.path(), &out), 0) << out.substr(0, 2000);
        return out;
    }

    HostRoot root_;
    std::vector<pid_t> pids_;
    int web_port_ = 0;
    std::string base_;
};

// Running (not ended, not a zombie waiting for its parent).
bool Running(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::string Between(const std::string &text, const std::string &open, const std::string &close)
{
    size_t at = text.find(open);
    if (at == std::string::npos)
        return {};
    at += open.size();
    size_t end = text.find(close, at);
    return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

}  // namespace

TEST_F(ConsoleBrowser, PagesShowTheBoardsPositionAndSaveTheMaskToTheBoard)
{
    // The controller starts the root's web server, and restarts it, the way
    // it restarts the module's.
    std::string out;
    ASSERT_EQ(RunWithRoot(kShmtool, {"op", "restart-web", "20"}, root_.path(), &out), 0) << out;
    pid_t first = WebServerPid();
    ASSERT_GT(first, 0) << ReadFile(root_.at("/var/log/commands.log"));
    ASSERT_EQ(RunWithRoot(kShmtool, {"op", "restart-web", "20"}, root_.path(), &out), 0) << out;
    pid_t second = WebServerPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_FALSE(Running(first)) << "the first server ended";
    EXPECT_NE(ReadFile(root_.at("/var/log/commands.log")).find("/usr/sbin/lighttpd -f /etc/lighttpd.conf\n"),
              std::string::npos);

    // The status page once the board has a fix.
    ASSERT_EQ(AttachShareMemory(), 0);
    GGAInfo gga{};
    ASSERT_TRUE(Eventually(
        [&] {
            GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
            uint8_t record[sizeof(ReceiverStatus)];
            GetGNSSInfoFromShareMemory(GNSS_ITEM_RECEIVER_STATUS, record);
            return gga.quality > 0 && record[8 + 1] > 0;
        },
        30000));
    std::string dom = Chromium({"--virtual-time-budget=3000", "--dump-dom"}, base_ + "/");
    double lat = Console_NmeaDegrees(gga.latitude, gga.lat_hemisphere);
    double lon = Console_NmeaDegrees(gga.longitude, gga.lon_hemisphere);
    std::string shown_lat = Between(dom, "<td id=\"lat\">", "°"), shown_lon = Between(dom, "<td id=\"lon\">", "°");
    ASSERT_FALSE(shown_lat.empty()) << dom.substr(0, 3000);
    EXPECT_NEAR(std::atof(shown_lat.c_str()), lat, 1e-4) << "the index page leads to the status page";
    EXPECT_NEAR(std::atof(shown_lon.c_str()), lon, 1e-4);
    EXPECT_NEAR(std::atof(shown_lat.c_str()), 35.873, 0.01) << "the recording's position";
    EXPECT_NE(dom.find("<svg"), std::string::npos);
    size_t dots = 0;
    for (size_t at = dom.find("r=\"7\""); at != std::string::npos; at = dom.find("r=\"7\"", at + 1))
        ++dots;
    EXPECT_GE(dots, 4u) << "satellites in the sky plot";
    EXPECT_NE(dom.find("<td id=\"serial\">P14260001</td>"), std::string::npos);
    EXPECT_NE(dom.find("<td id=\"tcp1\">server (mount point requests) on port 12345"), std::string::npos);
    EXPECT_NE(dom.find("<td id=\"ntrip-client\">disabled"), std::string::npos);

    std::string shot = root_.at("/var/console-status.png");
    Chromium({"--window-size=1280,720", "--virtual-time-budget=2000", "--screenshot=" + shot},
             base_ + "/cgi-bin/status.cgi");
    std::string png = ReadFile(shot);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_GT(png.size(), 20000u);
    if (const char *keep = std::getenv("CONSOLE_SCREENSHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

    dom = Chromium({"--virtual-time-budget=10000", "--dump-dom"}, base_ + "/pages-test.html");
    EXPECT_EQ(Between(dom, "pages=[", "]"),
              "receiver:form-workmode,form-base ntrip:form-ntrip-client,form-ntrip-server tcp:form-tcp1,form-tcp2 "
              "record:form-rec1,form-rec2")
        << dom.substr(0, 2000);

    // The elevation mask through the work-mode form reaches the board.
    dom = Chromium({"--virtual-time-budget=20000", "--dump-dom"}, base_ + "/mask-test.html#23");
    EXPECT_NE(Between(dom, "refused=[", "]").find("needs a whole number from 0 to 90"), std::string::npos) << dom;
    EXPECT_EQ(Between(dom, "saved=[", "]"), "Saved and applied.") << dom;
    EXPECT_EQ(Between(dom, "shown=[", "]"), "23");
    std::string log = root_.at("/var/log/oem-commands.log");
    EXPECT_TRUE(Eventually(
        [&] {
            std::string commands = ReadFile(log);
            for (char &c : commands)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return commands.find("ecutoff 23") != std::string::npos;
        },
        5000))
        << ReadFile(log);
    EXPECT_EQ(ReadFile(log).find("abc"), std::string::npos) << "the refused value never reached the board";
    EXPECT_EQ(Config_Record(&TolvanConfig)->MaskAngle, 23);
    EXPECT_NE(root_.read("/app/ConfigFile.txt").find("MaskAngle:23\r\n"), std::string::npos);
}
