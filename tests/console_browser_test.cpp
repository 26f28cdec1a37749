// The browser console end to end: the controller with the simulated board,
// the root's lighttpd started through the controller's own web-server restart
// request, and Debian's chromium (headless) loading every page, submitting
// the work-mode form and taking a screenshot of the status page.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "core/share_memory.h"
#include "gnss/status_decoders.h"
#include "tests/test_support.h"
#include "tools/console/console_status.h"

namespace fs = std::filesystem;

namespace {

// Built program paths, resolved during static initialisation of the test binary.
const std::string kController = BinaryPath("j6");
const std::string kSimulator = BinaryPath("tools/oemsim");
const std::string kShmtool = BinaryPath("tools/shmtool");
const char kChromium[] = "/usr/bin/chromium";
// Environment variables naming the controller's listening ports; SetUp sets each to a free TCP
// port and TearDown unsets them.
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


// Loads the status page in a frame, then lets real time pass (it passes
// only while a request is out under a virtual time budget) by asking the
// live part until the board's next status record is there, gives the page's
// own timer virtual seconds to put it in place, and copies the frame's
// body out so that the dumped DOM holds it.
const char kLivePage[] = R"page(<!DOCTYPE html><html><body><pre id="result">waiting</pre>
<iframe id="page" width="1280" height="900"></iframe><div id="copy"></div>
<script>
const frame = document.getElementById('page');
let loads = 0, first = '', tries = 0;
function epochOf(d) { const s = d.getElementById('signal'); return s ? s.getAttribute('data-epoch') : ''; }
function report(text) { document.getElementById('result').textContent = 'live=[' + text + ']'; }
frame.onload = function () {
  if (++loads > 1) return;
  first = epochOf(frame.contentDocument);
  ask();
};
function ask() {
  fetch('/cgi-bin/status.cgi?live=1&' + location.hash.substring(1), {cache: 'no-store'}).then(r => r.json()).then(d => {
    const m = /data-epoch="([^"]*)"/.exec(d.parts['part-signal']);
    if (m && m[1] !== first) { setTimeout(check, 4000); return; }
    if (++tries > 3000) { report('no new record'); return; }
    ask();
  });
}
function check() {
  const d = frame.contentDocument;
  document.getElementById('copy').innerHTML = d.body.innerHTML;
  report('loads=' + loads + ' first=' + first + ' shown=' + epochOf(d) + ' updates=' + d.body.getAttribute('data-updates'));
}
frame.src = '/?' + location.hash.substring(1);
</script></body></html>)page";

// Declared here because the fixture's WebServerPid uses it; it is defined after the fixture.
bool Running(pid_t pid);

class ConsoleBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both external programs are checked first, so a missing package stops the test with a
        // clear message instead of failing later.
        ASSERT_EQ(::access(kChromium, X_OK), 0) << "Debian's chromium is needed (scripts/packages.txt)";
        ASSERT_EQ(::access("/usr/sbin/lighttpd", X_OK), 0) << "Debian's lighttpd is needed (scripts/packages.txt)";
        // The port variables are set before the controller is spawned, so it listens on these free
        // ports instead of the configured ones.
        for (const char *var : kPorts)
            ::setenv(var, std::to_string(FreeTcpPort()).c_str(), 1);
        web_port_ = FreeTcpPort();
        base_ = "http://127.0.0.1:" + std::to_string(web_port_);
        std::string out;
        // make-root.sh builds the root tree, then console-root.sh prepares the console part for
        // web_port_ and the built binaries; on failure the scripts' output is shown.
        ASSERT_EQ(RunWithRoot(SourcePath("scripts/make-root.sh"), {root_.path()}, root_.path(), &out), 0) << out;
        ASSERT_EQ(RunWithRoot(SourcePath("scripts/console-root.sh"),
                              {root_.path(), std::to_string(web_port_), BinaryPath("")}, root_.path(), &out),
                  0)
            << out;
        // The test pages are served from the console's own web directory, so their scripts are
        // same-origin with the frames they load and may read the frames' documents.
        root_.write("/WEBSERVER/www/mask-test.html", kMaskPage);
        root_.write("/WEBSERVER/www/pages-test.html", kPagesPage);
        root_.write("/WEBSERVER/www/live-test.html", kLivePage);
        // The simulator must print ready: before the controller is spawned, and the controller
        // then gets up to 90 s to reach its main loop.
        Spawn(kSimulator, {"--root", root_.path()}, "/var/log/oemsim.log");
        ASSERT_TRUE(WaitForText(root_.at("/var/log/oemsim.log"), "ready:", 20));
        Spawn(kController, {}, "/var/log/controller.log");
        ASSERT_TRUE(WaitForText(root_.at("/var/log/controller.log"), "main loop running", 90))
            << ReadFile(root_.at("/var/log/controller.log"));
    }
    void TearDown() override
    {
        // The web server is started by the controller, not by the fixture, so it is not in pids_
        // and is stopped through its pid file.
        pid_t web = WebServerPid();
        if (web > 0)
            ::kill(web, SIGTERM);
        // Children are stopped in reverse start order, controller before simulator, and each is
        // reaped.
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
        // Segments are removed only when attaching succeeds.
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
        // A pid that cannot be parsed gives 0, and a pid that has ended or is a zombie also gives
        // -1.
        std::string text = ReadFile(root_.at("/var/run/lighttpd.pid"));
        pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
        return pid > 0 && Running(pid) ? pid : -1;
    }
    // Headless chromium on one page; its output (the page's DOM with
    // --dump-dom) in the returned text.
    std::string Chromium(const std::vector<std::string> &options, const std::string &url)
    {
        // timeout limits each browser run to 60 s, and the profile directory lives inside the
        // root.
        std::vector<std::string> args = {"60", kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                         "--disable-dev-shm-usage", "--hide-scrollbars",
                                         "--user-data-dir=" + root_.at("/var/chromium")};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(url);
        std::string out;
        // A non-zero exit is reported with the first 2000 characters of the output.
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
    // The state letter follows the last ')' and a space; rfind is used because the command name
    // inside the parentheses may itself contain ')'. Text with no ')' counts as not running.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Returns the text between the first open and the next close after it, or empty if either is
// missing.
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
    // Two restart requests must give two different live pids, and the first server must have
    // ended.
    ASSERT_EQ(RunWithRoot(kShmtool, {"op", "restart-web", "20"}, root_.path(), &out), 0) << out;
    pid_t first = WebServerPid();
    ASSERT_GT(first, 0) << ReadFile(root_.at("/var/log/commands.log"));
    ASSERT_EQ(RunWithRoot(kShmtool, {"op", "restart-web", "20"}, root_.path(), &out), 0) << out;
    pid_t second = WebServerPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_FALSE(Running(first)) << "the first server ended";
    // The commands log must hold the exact lighttpd command line.
    EXPECT_NE(ReadFile(root_.at("/var/log/commands.log")).find("/usr/sbin/lighttpd -f /etc/lighttpd.conf\n"),
              std::string::npos);

    // The status page once the board has a fix.
    ASSERT_EQ(AttachShareMemory(), 0);
    GGAInfo gga{};
    // Waits up to 30 s for a GGA fix with quality above zero and a non-zero byte 9 in the raw
    // status record.
    ASSERT_TRUE(Eventually(
        [&] {
            GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
            uint8_t record[sizeof(ReceiverStatus)];
            GetGNSSInfoFromShareMemory(GNSS_ITEM_RECEIVER_STATUS, record);
            return gga.quality > 0 && record[8 + 1] > 0;
        },
        30000));
    // The page shows the ports the servers listen on (taken free here, not
    // the configured 12345).
    std::string tcp1_port = std::getenv("RECEIVER_PORT_TCP1");
    // The counters file must show TCP1 listening on the port from the environment before the page
    // is read.
    ASSERT_TRUE(WaitForText(root_.at("/var/run/j6.counters"), "TCP1.listen_port " + tcp1_port + "\n", 15));
    // Virtual time lets the page's scripts run for 3 s of page time without waiting that long.
    std::string dom = Chromium({"--virtual-time-budget=3000", "--dump-dom"}, base_ + "/");
    // The page must show the same degrees that Console_NmeaDegrees gives for the same GGA fields,
    // within 1e-4.
    double lat = Console_NmeaDegrees(gga.latitude, gga.lat_hemisphere);
    double lon = Console_NmeaDegrees(gga.longitude, gga.lon_hemisphere);
    // Each shown value is cut at the degree sign.
    std::string shown_lat = Between(dom, "<td id=\"lat\">", "°"), shown_lon = Between(dom, "<td id=\"lon\">", "°");
    ASSERT_FALSE(shown_lat.empty()) << dom.substr(0, 3000);
    EXPECT_NEAR(std::atof(shown_lat.c_str()), lat, 1e-4) << "the address alone is the status page";
    EXPECT_NEAR(std::atof(shown_lon.c_str()), lon, 1e-4);
    EXPECT_NEAR(std::atof(shown_lat.c_str()), 35.873, 0.01) << "the recording's position";
    EXPECT_NE(dom.find("<svg"), std::string::npos);
    // Satellite dots are counted by their r="7" attribute; at least four must be drawn.
    size_t dots = 0;
    for (size_t at = dom.find("r=\"7\""); at != std::string::npos; at = dom.find("r=\"7\"", at + 1))
        ++dots;
    EXPECT_GE(dots, 4u) << "satellites in the sky plot";
    // Filled: in the solution; open: tracked only.  The page says as many
    // as GGA does (the signal test checks each satellite's mark against the
    // board's status record).
    size_t filled = 0;
    // Filled dots are those whose title ends in " used"; the satellites cell must give that count
    // both as the GGA number and against the number tracked.
    for (size_t at = dom.find(" used</title></circle>"); at != std::string::npos;
         at = dom.find(" used</title></circle>", at + 1))
        ++filled;
    EXPECT_LE(filled, dots);
    EXPECT_NE(dom.find("<td id=\"satellites\">" + std::to_string(filled) + " (GGA), " + std::to_string(filled) + " of " +
                       std::to_string(dots) + " tracked"),
              std::string::npos)
        << Between(dom, "<td id=\"satellites\">", "</td>");
    // The banner part must carry the live state, and the page must not rely on an immediate meta
    // refresh.
    EXPECT_NE(dom.find("data-state=\"live\""), std::string::npos) << Between(dom, "id=\"part-banner\">", "</div>");
    EXPECT_EQ(dom.find("http-equiv=\"refresh\" content=\"0"), std::string::npos);
    EXPECT_NE(dom.find("<td id=\"serial\">P14260001</td>"), std::string::npos);
    EXPECT_NE(dom.find("<td id=\"tcp1\">server (mount point requests) on port " + tcp1_port + ","), std::string::npos)
        << Between(dom, "<td id=\"tcp1\">", "</td>");
    EXPECT_NE(dom.find("<td id=\"ntrip-client\">disabled"), std::string::npos);

    // The PNG signature shows a real image was written, and the size floor rejects a nearly empty
    // one; CONSOLE_SCREENSHOT names a place to keep a copy.
    std::string shot = root_.at("/var/console-status.png");
    Chromium({"--window-size=1280,720", "--virtual-time-budget=2000", "--screenshot=" + shot}, base_ + "/");
    std::string png = ReadFile(shot);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_GT(png.size(), 20000u);
    if (const char *keep = std::getenv("CONSOLE_SCREENSHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

    // Each settings page must show exactly these form ids, in this order.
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
    // The command log is lower-cased before the search, so the case the controller sends does not
    // matter; the check waits up to 5 s.
    EXPECT_TRUE(Eventually(
        [&] {
            std::string commands = ReadFile(log);
            for (char &c : commands)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return commands.find("ecutoff 23") != std::string::npos;
        },
        5000))
        << ReadFile(log);
    // The refused text must never appear in the board commands, and the accepted value must reach
    // both the shared record and the saved file.
    EXPECT_EQ(ReadFile(log).find("abc"), std::string::npos) << "the refused value never reached the board";
    EXPECT_EQ(Config_Record(&TolvanConfig)->MaskAngle, 23);
    EXPECT_NE(root_.read("/app/ConfigFile.txt").find("MaskAngle:23\r\n"), std::string::npos);
}

namespace {

// What the test itself reads from the segments while the page runs: every
// GGA sentence (by its text) and every status record (by its epoch).
class SegmentWatcher {
public:
    void Start()
    {
        // Polls the segments on its own thread. A GGA sentence is stored only when it is non-empty
        // and differs from the last one, and status records are keyed by week and milliseconds.
        // Each epoch is kept once, and a later read of the same epoch replaces it.
        thread_ = std::thread([this] {
            char last[129] = {};
            while (!stop_) {
                char gga[129] = {};
                GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA_TEXT, gga);
                ReceiverStatus record{};
                GetGNSSInfoFromShareMemory(GNSS_ITEM_RECEIVER_STATUS, &record);
                {
                    // mutex_ guards sentences_ and records_, which the test thread reads through
                    // Sentences and Record.
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (std::strcmp(gga, last) != 0 && gga[0] != '\0') {
                        sentences_.push_back(gga);
                        std::memcpy(last, gga, sizeof last);
                    }
                    // A zero week means no record yet, so nothing is stored.
                    if (record.week != 0)
                        records_[std::to_string(record.week) + ":" + std::to_string(record.milliseconds)] = record;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // GGA and the record come once a second
            }
        });
    }
    void Stop()
    {
        // stop_ is atomic, so the loop sees it without the mutex. Stop may run twice, directly and
        // then from the destructor, because it joins only while the thread is joinable.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    ~SegmentWatcher() { Stop(); }
    // A copy is returned, so the caller can use it while polling goes on.
    std::vector<std::string> Sentences()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sentences_;
    }
    // Returns false when no record with that epoch key was seen.
    bool Record(const std::string &epoch, ReceiverStatus *out)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records_.find(epoch);
        if (it == records_.end())
            return false;
        *out = it->second;
        return true;
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> sentences_;
    std::map<std::string, ReceiverStatus> records_;
};

struct GgaFix {
    // Seconds of the day, so fixes can be matched against the times the page shows.
    double utc_s;  // seconds of the day
    double latitude, longitude, height;
};

// The fixes among GGA sentences, read from their text.
std::vector<GgaFix> Fixes(const std::vector<std::string> &sentences)
{
    std::vector<GgaFix> fixes;
    for (const std::string &sentence : sentences) {
        std::vector<std::string> f = NmeaFields(sentence);
        // Sentences with fewer than ten fields or a quality field of 0 are skipped.
        if (f.size() < 10 || std::atoi(f[6].c_str()) == 0)
            continue;
        double t = std::atof(f[1].c_str()), lat = std::atof(f[2].c_str()), lon = std::atof(f[4].c_str());
        GgaFix fix;
        // hhmmss.ss becomes seconds: 123456.7 gives 12 * 3600 + 34 * 60 + 56.7 = 45296.7.
        fix.utc_s = std::floor(t / 10000) * 3600 + std::fmod(std::floor(t / 100), 100) * 60 + std::fmod(t, 100);
        // ddmm.mmmm becomes degrees: 3552.38 gives 35 + 52.38 / 60 = 35.873, negative for S;
        // longitude is the same with W.
        fix.latitude = (std::floor(lat / 100) + std::fmod(lat, 100) / 60) * (f[3] == "S" ? -1 : 1);
        fix.longitude = (std::floor(lon / 100) + std::fmod(lon, 100) / 60) * (f[5] == "W" ? -1 : 1);
        fix.height = std::atof(f[9].c_str());
        fixes.push_back(fix);
    }
    return fixes;
}

// Sample standard deviations of east, north and up around the mean
// position, through Earth-centred coordinates rotated to the local frame.
void EnuDeviations(const std::vector<GgaFix> &fixes, double sd[3])
{
    // WGS 84 semi-major axis in metres and first eccentricity squared.
    const double a = 6378137.0, e2 = 6.69437999014e-3, rad = M_PI / 180;
    // The mean latitude, longitude and height become the local origin.
    double mlat = 0, mlon = 0, mh = 0;
    for (const GgaFix &f : fixes) {
        mlat += f.latitude / fixes.size();
        mlon += f.longitude / fixes.size();
        mh += f.height / fixes.size();
    }
    auto ecef = [&](double lat, double lon, double h, double out[3]) {
        // n is the prime-vertical radius of curvature at the latitude; the three lines give
        // geodetic to Earth-centred coordinates.
        double n = a / std::sqrt(1 - e2 * std::sin(lat * rad) * std::sin(lat * rad));
        out[0] = (n + h) * std::cos(lat * rad) * std::cos(lon * rad);
        out[1] = (n + h) * std::cos(lat * rad) * std::sin(lon * rad);
        out[2] = (n * (1 - e2) + h) * std::sin(lat * rad);
    };
    double origin[3];
    ecef(mlat, mlon, mh, origin);
    double sl = std::sin(mlat * rad), cl = std::cos(mlat * rad), so = std::sin(mlon * rad), co = std::cos(mlon * rad);
    double sum[3] = {0, 0, 0};
    for (const GgaFix &f : fixes) {
        double p[3];
        ecef(f.latitude, f.longitude, f.height, p);
        double d[3] = {p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]};
        // Rotates the offset from the origin into east, north and up at the origin's latitude and
        // longitude.
        double enu[3] = {-so * d[0] + co * d[1], -sl * co * d[0] - sl * so * d[1] + cl * d[2],
                         cl * co * d[0] + cl * so * d[1] + sl * d[2]};
        for (int i = 0; i < 3; ++i)
            sum[i] += enu[i] * enu[i];
    }
    for (int i = 0; i < 3; ++i)
        sd[i] = std::sqrt(sum[i] / (fixes.size() - 1));
}

double TimeOfDay(const std::string &text)  // hh:mm:ss.s
{
    // Reads the fields by fixed positions: "12:34:56.7" gives 12 * 3600 + 34 * 60 + 56.7 =
    // 45296.7.
    return std::atof(text.substr(0, 2).c_str()) * 3600 + std::atof(text.substr(3, 2).c_str()) * 60 +
           std::atof(text.substr(6).c_str());
}

}  // namespace

TEST_F(ConsoleBrowser, StatusPageShowsSignalStabilityAndTheLogAndUpdatesInPlace)
{
    std::string out;
    ASSERT_EQ(RunWithRoot(kShmtool, {"op", "restart-web", "20"}, root_.path(), &out), 0) << out;
    ASSERT_GT(WebServerPid(), 0) << ReadFile(root_.at("/var/log/commands.log"));
    ASSERT_EQ(AttachShareMemory(), 0);
    // The watcher starts before any waiting, so it holds every sentence and record the page can
    // later show.
    SegmentWatcher watcher;
    watcher.Start();
    // Half a minute of positions, then a window of 25 s of them on the page.
    constexpr int kSpan = 25;
    // Waits up to 90 s for kSpan + 3 = 28 fixes, so a full 25 s window exists before the page
    // loads.
    ASSERT_TRUE(Eventually([&] { return Fixes(watcher.Sentences()).size() >= kSpan + 3; }, 90000))
        << watcher.Sentences().size() << " GGA sentences";

    // A request the controller refuses, as the web server would post it.
    std::string name = "../console-test-" + std::to_string(web_port_);
    ASSERT_EQ(RunWithRoot(kShmtool, {"set", "monitor", "DeleteFileName", name}, root_.path(), &out), 0) << out;
    ASSERT_EQ(RunWithRoot(kShmtool, {"op", "delete-file", "20"}, root_.path(), &out), 0) << out;
    std::string refusal = "delete " + name + " refused: not a file on the card";
    ASSERT_TRUE(WaitForText(root_.at("/var/log/controller.log"), refusal, 10));

    // The span given in the fragment reaches both the frame's address and the live request.
    std::string dom = Chromium({"--virtual-time-budget=30000", "--dump-dom"},
                               base_ + "/live-test.html#span=" + std::to_string(kSpan));
    // Stopping right after the page run fixes the sentences and records used for the comparisons
    // below.
    watcher.Stop();

    // The page changed in place: one load, a newer record shown by its own script.
    std::string live = Between(dom, "live=[", "]");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(live, m, std::regex("loads=(\\d+) first=(\\S*) shown=(\\S*) updates=(\\d+)")))
        << Between(dom, "<pre id=\"result\">", "</pre>") << "\n" << dom.substr(dom.size() > 3000 ? dom.size() - 3000 : 0);
    // One load, a shown epoch that differs from the first, and an update counter of at least 1
    // together show the page's script changed the frame in place, not a reload.
    EXPECT_EQ(m[1], "1") << live;
    EXPECT_NE(m[2], m[3]) << live;
    EXPECT_GE(std::atoi(m[4].str().c_str()), 1) << live;
    // The frame body that the page's script copied, up to the test page's own script element.
    std::string copy = Between(dom, "<div id=\"copy\">", "<script>");
    EXPECT_NE(copy.find("data-state=\"live\""), std::string::npos) << "the data's age is shown as live";

    // One bar per tracked satellite, its height the board's C/N0.
    std::string epoch = m[3];
    ReceiverStatus record{};
    ASSERT_TRUE(watcher.Record(epoch, &record)) << "the record the page shows, " << epoch;
    std::map<std::string, std::pair<double, bool>> bars;  // satellite: dB-Hz from the height, filled
    // Each bar is keyed by its satellite id; its height divided by 3 is compared with byte 9 of
    // the satellite's entry, and a used bar must match a non-zero byte 6.
    std::regex bar("<rect class=\"bar (used|tracked)\" data-sat=\"([A-Z]\\d+)\"[^>]* height=\"(\\d+)\"");
    for (auto it = std::sregex_iterator(copy.begin(), copy.end(), bar); it != std::sregex_iterator(); ++it)
        bars[(*it)[2]] = {std::atof((*it)[3].str().c_str()) / 3.0, (*it)[1] == "used"};
    int tracked = record.block[1], used = 0;
    ASSERT_GT(tracked, 3);
    EXPECT_EQ(bars.size(), static_cast<size_t>(tracked));
    const char letters[] = "GRSECJ";
    for (int i = 0; i < tracked; ++i) {
        const uint8_t *e = record.satellite[i];
        // The id is the letter that byte 5 modulo 6 picks from "GRSECJ", followed by the number in
        // byte 0.
        std::string sat = std::string(1, letters[e[5] % 6]) + std::to_string(e[0]);
        ASSERT_TRUE(bars.count(sat)) << sat;
        EXPECT_NEAR(bars[sat].first, e[9], 1.0) << sat;
        EXPECT_EQ(bars[sat].second, e[6] != 0) << sat;
        used += e[6] != 0;
    }
    // The shown used count must equal the number of entries with byte 6 set.
    EXPECT_NE(copy.find("<span id=\"signal-used\">" + std::to_string(used) + "</span>"), std::string::npos);

    // The scatter's deviations are those of the GGA positions of its window.
    std::string first = Between(copy, "<span id=\"stability-first\">", "<"),
                last = Between(copy, "<span id=\"stability-last\">", "<");
    ASSERT_FALSE(first.empty()) << copy.substr(0, 3000);
    std::vector<GgaFix> window;
    // The window holds the GGA fixes whose time lies between the first and last times shown, with
    // 0.05 s of slack for the rounding of the shown times.
    for (const GgaFix &f : Fixes(watcher.Sentences()))
        if (f.utc_s >= TimeOfDay(first) - 0.05 && f.utc_s <= TimeOfDay(last) + 0.05)
            window.push_back(f);
    int count = std::atoi(Between(copy, "<span id=\"stability-count\">", "<").c_str());
    // The page's count must equal the window's size and lie between kSpan - 2 and kSpan.
    EXPECT_EQ(static_cast<int>(window.size()), count);
    EXPECT_GE(count, kSpan - 2);
    EXPECT_LE(count, kSpan);
    ASSERT_GE(window.size(), 2u);
    double sd[3];
    EnuDeviations(window, sd);
    // Each shown deviation must agree with the one computed here within 2e-4.
    EXPECT_NEAR(std::atof(Between(copy, "<b id=\"sd-east\">", "<").c_str()), sd[0], 2e-4);
    EXPECT_NEAR(std::atof(Between(copy, "<b id=\"sd-north\">", "<").c_str()), sd[1], 2e-4);
    EXPECT_NEAR(std::atof(Between(copy, "<b id=\"sd-height\">", "<").c_str()), sd[2], 2e-4);
    EXPECT_GT(sd[0] + sd[1], 1e-3) << "the recording's positions move: the check could fail";

    // The log shows the refusal, newest first and marked as an error.
    size_t line = copy.find(refusal);
    ASSERT_NE(line, std::string::npos) << Between(copy, "<div id=\"part-log\">", "</div>");
    // Steps back from the refusal to its row's opening tag, which must be marked err with the
    // record subsystem.
    size_t row = copy.rfind("<tr ", line);
    std::string marked = "<tr class=\"err\" data-subsystem=\"record\">";
    EXPECT_EQ(copy.substr(row, marked.size()), marked);

    std::string shot = root_.at("/var/console-live.png");
    Chromium({"--window-size=1280,1500", "--virtual-time-budget=3000", "--screenshot=" + shot},
             base_ + "/?span=" + std::to_string(kSpan));
    EXPECT_EQ(ReadFile(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
    if (const char *keep = std::getenv("CONSOLE_LIVE_SCREENSHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);

    // Once the controller has stopped, the page says so.
    pid_t controller = pids_.back();
    ::kill(controller, SIGTERM);
    ::waitpid(controller, nullptr, 0);
    pids_.pop_back();
    // With the controller gone, the status page must say it is not running.
    dom = Chromium({"--virtual-time-budget=2000", "--dump-dom"}, base_ + "/");
    EXPECT_NE(dom.find("The controller is not running"), std::string::npos) << dom.substr(0, 3000);
}
