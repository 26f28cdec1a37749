// A recording controller (a real j6 with the simulated board) killed with
// SIGKILL at several moments, restarted each time, and finally stopped with
// SIGTERM: every raw file is whole frames, every observation file whole
// epochs, what arrived up to about two seconds before each kill is on the
// card, and no restart shortens a file.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/share_memory.h"
#include "tests/rinex_test_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kController = BinaryPath("j6");
const std::string kSimulator = BinaryPath("tools/oemsim");

// GPS time of the host clock; the simulated board's clock follows it.
int64_t HostGpsMs()
{
    auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // Subtracts the Unix time of the GPS epoch in milliseconds and adds 18 s of leap seconds. The
    // result compares directly with the GPS milliseconds read back from the files.
    return unix_ms - 315964800000LL + 18000;
}

// Polls done every 50 ms until it holds or the deadline passes, then asks once more. A condition
// that turns true right at the deadline still counts.
bool WaitUntil(const std::function<bool()> &done, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// What one file holds, as far as these checks go.
struct FileCheck {
    // True only when the contents parse to the end as whole frames or whole epochs. It stays false
    // when a raw file lacks its header.
    bool whole = false;
    int items = 0;           // frames of a raw file, epochs of an observation file
    // Milliseconds since the GPS epoch, or -1 when the file holds no observation.
    int64_t last_gps_ms = -1;  // the latest observation in it
};

FileCheck CheckRaw(const std::string &data)
{
    FileCheck c;
    size_t marker = data.find("\r\nAntHigh:");
    // A file without the leading title or the antenna-height line is rejected with items 0 and
    // whole false.
    if (data.rfind("COMPASS COLLECTED DATA FILE\r\n", 0) != 0 || marker == std::string::npos)
        return c;
    // Frames start 42 bytes after the marker: the 10 characters of "\r\nAntHigh:" and a 32-byte
    // field after them.
    std::string frames = data.substr(marker + 10 + 32);
    size_t total = 0;
    for (const rinextest::Frame &f : rinextest::ScanFrames(frames)) {
        total += f.bytes.size();
        // Only frames with id 140 count as items and carry the time. Other frames just add to the
        // byte total.
        if (f.id != 140)
            continue;
        ++c.items;
        const uint8_t *b = f.bytes.data();
        // The week is in bytes 14-15 and the milliseconds of week in bytes 16-19, both
        // little-endian. Week 1562 and 428830000 ms give 1562 × 604800000 + 428830000.
        int64_t week = b[14] | (b[15] << 8);
        int64_t ms = b[16] | (b[17] << 8) | (b[18] << 16) | (static_cast<int64_t>(b[19]) << 24);
        c.last_gps_ms = std::max<int64_t>(c.last_gps_ms, week * 604800000LL + ms);
    }
    // Any trailing bytes the scan did not take as a frame, such as a half-written last frame, make
    // the sizes differ, and the file is then not whole.
    c.whole = total == frames.size();
    return c;
}

FileCheck CheckObs3(const std::string &text)
{
    FileCheck c;
    c.items = rinextest::WholeObs3Epochs(text);
    // A negative epoch count marks an observation file that does not end in whole epochs.
    c.whole = c.items >= 0;
    // The last epoch line starts with "> " right after a newline. Its seconds carry a fraction, so
    // they are rounded to milliseconds apart from the broken-down time.
    size_t last = text.rfind("\n> ");
    int y, mo, d, h, mi;
    double s;
    if (last != std::string::npos &&
        std::sscanf(text.c_str() + last + 1, "> %d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s) == 6) {
        struct tm t {};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        // timegm reads the fields as UTC with no local zone. Subtracting the GPS epoch's Unix
        // milliseconds with no leap-second step treats the epoch as GPS time, the same scale as
        // the host-clock values.
        c.last_gps_ms = static_cast<int64_t>(timegm(&t)) * 1000 + std::llround(s * 1000) - 315964800000LL;
    }
    return c;
}

bool WholeNav(const std::string &text)
{
    // A navigation file counts as whole when its header is finished and its last line ends with a
    // newline.
    return text.find("END OF HEADER") != std::string::npos && !text.empty() && text.back() == '\n';
}

class RecordKill : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.install_factory_config();
        // Each change replaces the config line that starts with the same key, up to and including
        // the colon. So "REC2-RecInterval:1.000000" would become "REC2-RecInterval:24.000000";
        // lines without a match are kept.
        const std::vector<std::string> changes = {
            "REC1-RecMode:1", "REC1-FileType:1", "REC1-DS-EN:1",          "REC2-RecMode:1",
            "REC2-FileType:2", "REC2-DS-EN:1",   "REC2-RecInterval:24.000000",
        };
        std::string text;
        for (const std::string &line : FileLines(root_.at("/app/ConfigFile.txt"))) {
            std::string out = line;
            for (const std::string &change : changes)
                if (line.rfind(change.substr(0, change.find(':') + 1), 0) == 0)
                    out = change;
            // Lines are written back with CR LF endings, whatever endings they had before.
            text += out + "\r\n";
        }
        root_.write("/app/ConfigFile.txt", text);
        root_.write("/dev/i2c-2", "");
        root_.write("/sys/class/gpio/gpio75/value", "0\n");
        fs::create_directories(root_.at("/var/log"));
        // The simulator must report ready before any controller starts.
        sim_ = SpawnWithRoot(kSimulator, {"--root", root_.path()}, root_.path(), root_.at("/var/log/oemsim.log"));
        ASSERT_GT(sim_, 0);
        ASSERT_TRUE(WaitForText(root_.at("/var/log/oemsim.log"), "ready:", 20));
    }
    void TearDown() override
    {
        // Sends SIGKILL and then waitpid to each live process, so no child outlives the test; -1
        // marks one already reaped.
        for (pid_t pid : {controller_, sim_}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        // Shared memory segments left by a killed controller are removed when they can be
        // attached, so the next test starts without them.
        if (AttachShareMemory() == 0)
            RemoveAllSegments();
    }

    void StartController()
    {
        // Each run gets its own numbered log, so an earlier run's "main loop running" line cannot
        // satisfy the wait.
        ++runs_;
        log_ = root_.at("/var/log/controller-" + std::to_string(runs_) + ".log");
        controller_ = SpawnWithRoot(kController, {}, root_.path(), log_);
        ASSERT_GT(controller_, 0);
        ASSERT_TRUE(WaitForText(log_, "main loop running", 90)) << ReadFile(log_);
    }

    // Every file on the card, by path.
    std::map<std::string, std::string> Card() const
    {
        std::map<std::string, std::string> files;
        std::error_code ec;
        std::string card = root_.at("/mnt/mmc/mmcblk0");
        // The error_code overloads keep a missing or unreadable card from throwing; the scan just
        // stops and returns what it has found so far.
        for (auto it = fs::recursive_directory_iterator(card, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file())
                files[fs::relative(it->path(), card).string()] = ReadFile(it->path().string());
        return files;
    }
    static bool Is(const std::string &path, const char *extension)
    {
        // Compares the last four characters, so extension must be four characters long, like
        // ".tvb".
        return path.size() > 4 && path.compare(path.size() - 4, 4, extension) == 0;
    }
    // The newest raw and observation files hold at least this many items.
    bool Recording(int raw_frames, int epochs, const std::map<std::string, std::string> &before) const
    {
        int raw = 0, obs = 0;
        for (const auto &[path, data] : Card()) {
            // Files from earlier runs are skipped, so only the current run's output can satisfy
            // the counts.
            if (before.count(path))
                continue;
            if (Is(path, ".tvb"))
                raw = std::max(raw, CheckRaw(data).items);
            else if (path.back() == 'O')
                obs = std::max(obs, CheckObs3(data).items);
        }
        return raw >= raw_frames && obs >= epochs;
    }

    // Checks every file after an end at `end_gps_ms` (host clock); the
    // files the run made must hold what arrived up to `allowed_ms` before.
    void CheckCard(const std::map<std::string, std::string> &before, int64_t end_gps_ms, int64_t allowed_ms,
                   const char *moment)
    {
        SCOPED_TRACE(moment);
        // Each value stays -1 unless the run wrote a new file of that kind holding an observation;
        // a -1 then fails the final checks.
        int64_t raw_last = -1, obs_last = -1;
        for (const auto &[path, data] : Card()) {
            SCOPED_TRACE(path);
            if (Is(path, ".tvb")) {
                FileCheck c = CheckRaw(data);
                EXPECT_TRUE(c.whole) << "a raw file that is not whole frames";
                if (!before.count(path))
                    raw_last = std::max(raw_last, c.last_gps_ms);
            } else if (path.back() == 'O') {
                FileCheck c = CheckObs3(data);
                EXPECT_TRUE(c.whole) << data.substr(data.size() > 300 ? data.size() - 300 : 0);
                if (!before.count(path))
                    obs_last = std::max(obs_last, c.last_gps_ms);
            } else if (path.back() == 'N' || path.back() == 'G') {
                EXPECT_TRUE(WholeNav(data));
            } else {
                ADD_FAILURE() << "unexpected file";
            }
            // A file from an earlier run must be byte for byte what it was, so a restart neither
            // truncates it nor appends to it.
            auto old = before.find(path);
            if (old != before.end()) {
                EXPECT_EQ(old->second.size(), data.size()) << "a file of an earlier run changed";
                EXPECT_TRUE(old->second == data) << "a file of an earlier run changed";
            }
        }
        // With end at 1000000 ms and allowed at 2000, the newest observation must be at 998000 ms
        // or later.
        EXPECT_GE(raw_last, end_gps_ms - allowed_ms) << "raw observations missing before the end";
        EXPECT_GE(obs_last, end_gps_ms - allowed_ms) << "RINEX epochs missing before the end";
    }

    HostRoot root_;
    pid_t sim_ = -1;
    pid_t controller_ = -1;
    int runs_ = 0;
    std::string log_;
};

}  // namespace

TEST_F(RecordKill, KilledRestartedAndStoppedTheFilesStayWholeAndHoldTheLastSeconds)
{
    std::map<std::string, std::string> before;

    // 1. Killed a few seconds into recording, between two writes.
    StartController();
    // Waits for at least 3 frames and 3 epochs in this run's own files before picking a moment to
    // kill.
    ASSERT_TRUE(WaitUntil([&] { return Recording(3, 3, before); }, 30)) << ReadFile(log_);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // half-way to the next write
    int64_t end = HostGpsMs();
    ::kill(controller_, SIGKILL);
    ::waitpid(controller_, nullptr, 0);
    controller_ = -1;
    CheckCard(before, end, 2000, "kill between writes");
    // The snapshot taken after each check becomes the baseline the next run's files are compared
    // against.
    before = Card();

    // 2. Restarted (the same minute, most likely), killed right after a write.
    StartController();
    ASSERT_TRUE(WaitUntil([&] { return Recording(3, 3, before); }, 30)) << ReadFile(log_);
    std::map<std::string, std::string> now = Card();
    // A card that differs from the snapshot means a write has just landed, so the kill falls right
    // after it. The test fails if nothing changes within 5 s.
    ASSERT_TRUE(WaitUntil([&] { return Card() != now; }, 5));
    end = HostGpsMs();
    ::kill(controller_, SIGKILL);
    ::waitpid(controller_, nullptr, 0);
    controller_ = -1;
    CheckCard(before, end, 2000, "kill right after a write");
    before = Card();

    // 3. Restarted and stopped with SIGTERM: closed, complete files.
    StartController();
    ASSERT_TRUE(WaitUntil([&] { return Recording(3, 3, before); }, 30)) << ReadFile(log_);
    end = HostGpsMs();
    ::kill(controller_, SIGTERM);
    int status = 0;
    // waitpid must return this pid, and the status must show death by SIGTERM rather than a normal
    // exit.
    ASSERT_EQ(controller_, ::waitpid(controller_, &status, 0));
    controller_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::string log = ReadFile(log_);
    EXPECT_NE(std::string::npos, log.find("record files closed")) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    // A clean stop is held to a tighter 1100 ms, because the files are closed rather than cut off.
    CheckCard(before, end, 1100, "SIGTERM");

    // Three runs, three sets of each user, none replacing another.
    int raw_files = 0, obs_files = 0;
    // Counting every file, old and new, shows that each run opened fresh files instead of reusing
    // one.
    for (const auto &[path, data] : Card()) {
        raw_files += Is(path, ".tvb");
        obs_files += path.back() == 'O';
    }
    EXPECT_EQ(3, raw_files);
    EXPECT_EQ(3, obs_files);
}
