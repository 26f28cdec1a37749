// The OEM board simulator as a real process on a real pseudo-terminal, driven
// the way the controller drives the board.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "platform/serial_device.h"
#include "tests/test_support.h"
#include "tools/oemsim/sim_checksum.h"
#include "tools/oemsim/sim_orbit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Path of the simulator binary. It is resolved once when the test program loads, and every
// OemSimulator::Start spawns it.
const std::string kSimulator = BinaryPath("tools/oemsim");

// Reflected CRC-32 with polynomial 0xEDB88320 and no initial or final inversion. The `crc`
// argument lets a caller chain blocks. Because nothing is inverted, running it over a frame
// followed by its own little-endian CRC leaves 0, so ScanStream checks binary frames without
// splitting off the CRC.
uint32_t Crc32(const std::string &s, uint32_t crc = 0)
{
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// CRC-24Q as RTCM 3 uses it, shifted most significant bit first and reduced at bit 24. Run over a
// whole frame including its three trailing CRC bytes, it yields 0 for an intact frame.
uint32_t Crc24q(const std::string &s)
{
    uint32_t crc = 0;
    for (unsigned char c : s) {
        crc ^= static_cast<uint32_t>(c) << 16;
        for (int k = 0; k < 8; ++k) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

// Little-endian 16-bit read at byte `at`; the caller keeps `at + 1` inside `s`. Example: bytes
// 0x34 0x12 give 0x1234.
uint16_t U16(const std::string &s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

// Little-endian 32-bit read built from two U16 reads, so four bytes from `at` must exist.
uint32_t U32(const std::string &s, size_t at)
{
    return U16(s, at) | (static_cast<uint32_t>(U16(s, at + 2)) << 16);
}

// One checked binary log: its message ID, GPS week and milliseconds of week from the header, and
// the complete frame with header and CRC, so tests index body fields by absolute offset.
struct BinaryFrame {
    int id;
    int week;
    uint32_t ms;
    std::string bytes;
};

// Everything recognisable in a captured stream.  Frames are found the way a
// resynchronising reader finds them: a candidate that fails its checksum
// counts as bad and the search goes on at the next byte.
struct Scan {
    // Binary frames whose CRC checked, in stream order; tests rely on this order when comparing
    // consecutive time stamps.
    std::vector<BinaryFrame> binary;
    // Candidates whose sync bytes matched but whose length or CRC did not.
    int binary_bad = 0;
    std::map<std::string, int> nmea;  // "GPGGA" -> good sentences
    // Good sentences in arrival order, so tests can read their fields.
    std::vector<std::string> nmea_text;
    int nmea_bad = 0;
    std::map<std::string, int> ascii;  // "TIMEA" -> good logs
    std::vector<std::string> ascii_text;
    int ascii_bad = 0;
    // Good RTCM 3 frames by 12-bit message number. A failed RTCM 3 candidate is not counted as
    // bad; its bytes only add to `junk`.
    std::map<int, int> rtcm3;
    // CMR frames whose sum and end byte both checked.
    int cmr = 0;
    int cmr_bad = 0;
    // An error reply counts once, however long its text.
    int replies_ok = 0;
    int replies_error = 0;
    size_t junk = 0;  // bytes outside every recognised frame

    // Frames of one message ID, e.g. 140 for the compressed range log.
    int BinaryCount(int id) const
    {
        int n = 0;
        for (auto &f : binary)
            n += f.id == id;
        return n;
    }
    // All recognised good frames of every kind. Command replies are left out, so a stream of
    // nothing but replies gives 0.
    int Good() const
    {
        int n = static_cast<int>(binary.size()) + cmr;
        for (auto &[k, v] : nmea)
            n += v;
        for (auto &[k, v] : ascii)
            n += v;
        for (auto &[k, v] : rtcm3)
            n += v;
        return n;
    }
    // Rejected candidates; RTCM 3 rejects are not part of this sum.
    int Bad() const { return binary_bad + nmea_bad + ascii_bad + cmr_bad; }
};

// Walks the stream and tries frame kinds in a fixed order at each position. A recognised frame
// moves the cursor past it. Anything else, including a candidate that failed its check, adds one
// to `junk` and moves one byte. Example: a binary frame with one flipped byte counts one
// `binary_bad`, and its remaining bytes are then rescanned one at a time, mostly landing in
// `junk`.
Scan ScanStream(const std::string &d)
{
    Scan s;
    // Static, so each pattern is compiled once across all scans. NMEA checksums are two upper-case
    // hex digits; ASCII-log CRCs are eight lower-case ones.
    static const std::regex nmea_re(R"(^\$([^*]*)\*([0-9A-F]{2})$)");
    static const std::regex ascii_re(R"(^#([^*]*)\*([0-9a-f]{8})$)");
    size_t i = 0;
    while (i < d.size()) {
        // The 28-byte header must be present whole before the candidate is tried; a shorter tail
        // counts as junk.
        if (d.compare(i, 3, "\xAA\x44\x12") == 0 && i + 28 <= d.size()) {
            // Total length is the 28-byte header, plus the body length at offset 8, plus 4 CRC
            // bytes; a body of 100 bytes gives 132.
            size_t total = 32 + U16(d, i + 8);
            if (i + total <= d.size() && Crc32(d.substr(i, total)) == 0) {
                // Header fields: message ID at offset 4, week at 14, milliseconds of week at 16.
                s.binary.push_back(BinaryFrame{U16(d, i + 4), U16(d, i + 14), U32(d, i + 16), d.substr(i, total)});
                i += total;
                continue;
            }
            ++s.binary_bad;
        } else if (d[i] == '$' || d[i] == '#') {
            // A text line must end in CR LF. Without one, `line` stays empty, matches neither
            // pattern, and the '$' or '#' becomes junk.
            size_t end = d.find("\r\n", i);
            std::smatch m;
            std::string line = end == std::string::npos ? "" : d.substr(i, end - i);
            if (std::regex_match(line, m, nmea_re)) {
                // The NMEA checksum is the XOR of every character between '$' and '*'.
                unsigned x = 0;
                for (unsigned char c : m[1].str())
                    x ^= c;
                // The name is the text before the first comma, so "$GPGGA,..." counts under
                // "GPGGA" and a proprietary sentence under its first field, such as "PTNL".
                std::string name = m[1].str().substr(0, m[1].str().find(','));
                if (x == std::stoul(m[2].str(), nullptr, 16)) {
                    ++s.nmea[name];
                    s.nmea_text.push_back(line);
                    i = end + 2;
                    continue;
                }
                ++s.nmea_bad;
            } else if (std::regex_match(line, m, ascii_re)) {
                std::string name = m[1].str().substr(0, m[1].str().find(','));
                // ASCII logs carry the CRC-32 of the text between '#' and '*'.
                if (Crc32(m[1].str()) == std::stoul(m[2].str(), nullptr, 16)) {
                    ++s.ascii[name];
                    s.ascii_text.push_back(line);
                    i = end + 2;
                    continue;
                }
                ++s.ascii_bad;
            }
        } else if (static_cast<uint8_t>(d[i]) == 0xD3 && i + 6 <= d.size()) {
            // The length is the low 2 bits of byte 1 with all of byte 2, giving 10 bits, plus 3
            // header and 3 CRC bytes. Bytes 0x00 0x13 give 19 + 6 = 25. The `total > 6` test
            // rejects empty messages.
            size_t total = (((static_cast<uint8_t>(d[i + 1]) & 3u) << 8) | static_cast<uint8_t>(d[i + 2])) + 6;
            if (i + total <= d.size() && Crc24q(d.substr(i, total)) == 0 && total > 6) {
                // The message number is the first 12 payload bits: byte 3 and the high nibble of
                // byte 4.
                ++s.rtcm3[(static_cast<uint8_t>(d[i + 3]) << 4) | (static_cast<uint8_t>(d[i + 4]) >> 4)];
                i += total;
                continue;
            }
        } else if (d.compare(i, 3, "\x02\x00\x93", 3) == 0 && i + 4 <= d.size()) {
            // Byte 3 holds the data length. Six more bytes frame it: four header bytes, a checksum
            // and an end byte.
            size_t total = static_cast<uint8_t>(d[i + 3]) + 6;
            if (i + total <= d.size()) {
                unsigned sum = 0;
                // The checksum is the low byte of the sum from byte 1 up to the checksum byte, and
                // the frame must end in 0x03.
                for (size_t k = i + 1; k < i + total - 2; ++k)
                    sum += static_cast<uint8_t>(d[k]);
                if ((sum & 0xFF) == static_cast<uint8_t>(d[i + total - 2]) && d[i + total - 1] == '\x03') {
                    ++s.cmr;
                    i += total;
                    continue;
                }
                ++s.cmr_bad;
            }
        } else if (d.compare(i, 13, "<OK\r\n[COM2]\r\n") == 0) {
            ++s.replies_ok;
            i += 13;
            continue;
        } else if (d.compare(i, 7, "<ERROR:") == 0 && d.find("[COM2]\r\n", i) != std::string::npos) {
            ++s.replies_error;
            i = d.find("[COM2]\r\n", i) + 8;
            continue;
        }
        // Resynchronise: one byte is written off and the search resumes at the next one.
        ++s.junk;
        ++i;
    }
    return s;
}

// RTCM 2 messages in a pure six-of-eight stream: their types, and the number
// of words whose parity failed once the stream was in step.
struct Rtcm2Scan {
    // Message types, keyed by the 6-bit type field of the first header word.
    std::map<int, int> types;
    // Counts data words that failed parity, plus each loss of step after a good frame.
    int parity_errors = 0;
};

// Decodes RTCM 2 sent six data bits per byte. The bytes are unpacked into a bit list, and 30-bit
// words are read from any bit position. A frame is accepted where a word carrying the preamble and
// the following header word both pass parity. After a frame the scan jumps past it; otherwise it
// moves on by one bit.
Rtcm2Scan ScanRtcm2(const std::string &d)
{
    auto parity = [](uint32_t data, unsigned d29, unsigned d30) {
        // IS-GPS-200 parity equations, data bit n at bit 24 - n.
        static const int eq[6][16] = {{1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23, 0},
                                      {2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24, 0},
                                      {1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22, 0},
                                      {2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23, 0},
                                      {1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24, 0},
                                      {3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24, 0}};
        // Which of the previous word's last two bits each equation starts from: D29* for parity
        // bits 1, 3 and 6, and D30* for the others.
        static const int uses29[6] = {1, 0, 1, 0, 0, 1};
        unsigned p = 0;
        for (int k = 0; k < 6; ++k) {
            unsigned b = uses29[k] ? d29 : d30;
            for (int j = 0; eq[k][j]; ++j)
                b ^= (data >> (24 - eq[k][j])) & 1;
            // Parity bits are gathered first to last, so bit 5 of `p` is D25 and `p` lines up with
            // the low six bits of a word.
            p = (p << 1) | b;
        }
        return p;
    };
    // Six bits per byte, least significant first; the top two bits of every byte are dropped. A
    // 1000-byte capture becomes 6000 entries.
    std::vector<int> bits;
    for (unsigned char c : d)
        for (int k = 0; k < 6; ++k)
            bits.push_back((c >> k) & 1);
    Rtcm2Scan r;
    // Reads 30 bits from `at`, most significant first; the caller must leave 30 bits available.
    auto word = [&](size_t at) {
        uint32_t w = 0;
        for (size_t k = 0; k < 30; ++k)
            w = (w << 1) | static_cast<uint32_t>(bits[at + k]);
        return w;
    };
    // `prev` holds the previous word's D29* in bit 1 and D30* in bit 0. When D30* is 1, the 24
    // data bits were sent inverted, so they are flipped back before parity is compared with the
    // word's low six bits.
    auto decode = [&](uint32_t w, unsigned prev, uint32_t *data) {
        uint32_t sent = w >> 6;
        *data = (prev & 1) ? (~sent & 0xFFFFFF) : sent;
        return parity(*data, (prev >> 1) & 1, prev & 1) == (w & 0x3F);
    };
    bool in_step = false;
    size_t i = 0;
    // Two words are needed to test a frame header.
    while (i + 60 <= bits.size()) {
        bool found = false;
        for (unsigned prev = 0; prev < 4 && !found; ++prev) {
            uint32_t d1, d2;
            uint32_t w1 = word(i);
            // A candidate needs the preamble in the top eight data bits of the first word.
            if (!decode(w1, prev, &d1) || (d1 >> 16) != 0x66 || !decode(word(i + 30), w1 & 3, &d2))
                continue;
            // Bits 3 to 7 of the second word's data give the number of data words after the two
            // header words.
            size_t n = (d2 >> 3) & 0x1F;
            // A frame running past the end of the bits ends the trials at this position.
            if (i + 30 * (n + 2) > bits.size())
                break;
            uint32_t last = word(i + 30);
            // Each data word is checked against its predecessor's last two bits. A failed word is
            // counted, but the frame still counts and its length is still used to step forward.
            for (size_t k = 0; k < n; ++k) {
                uint32_t dk, wk = word(i + 60 + 30 * k);
                if (!decode(wk, last & 3, &dk))
                    ++r.parity_errors;
                last = wk;
            }
            // The type is the six data bits that follow the eight-bit preamble.
            ++r.types[static_cast<int>((d1 >> 10) & 0x3F)];
            i += 30 * (n + 2);
            found = in_step = true;
        }
        // No frame starts here, so the scan moves one bit. Falling out of step after good frames
        // counts as one error, so a clean stream must run frame after frame.
        if (!found) {
            if (in_step)
                ++r.parity_errors;
            in_step = false;
            ++i;
        }
    }
    return r;
}

// The controller's end of the OEM line.
class Line {
public:
    // Closes an open descriptor. Close() sets it to -1, so destruction after Close does not close
    // it twice.
    ~Line()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Opens like the controller: raw at 115200, or at the given speed
    // without discarding anything already waiting.
    bool Open(const std::string &path, speed_t keep_speed = 0)
    {
        // Non-blocking, so reads and writes return at once and the timed loops below do the
        // waiting. O_NOCTTY keeps the terminal from becoming the process's controlling one.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0)
            return false;
        SetSpeed(keep_speed ? keep_speed : B115200);
        if (!keep_speed)
            tcflush(fd_, TCIOFLUSH);
        return true;
    }
    void SetSpeed(speed_t speed)
    {
        // Reads the current settings, makes them raw (no echo, no line editing, 8-bit characters)
        // and applies both speeds at once.
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcsetattr(fd_, TCSANOW, &t);
        // As the controller's serial set-up does: the simulator follows the
        // note, which an emulated test cannot spoil the way it spoils termios.
        Platform_NoteSerialSpeed(fd_, speed == B921600 ? 921600 : speed == B460800 ? 460800 : 115200);
    }
    // Writes until every byte is taken. It retries after 1 ms whenever the non-blocking write
    // accepts nothing, so a full buffer only delays the call.
    void Send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                std::this_thread::sleep_for(1ms);
        }
    }
    // Everything that arrives within the time.
    std::string Capture(std::chrono::milliseconds span)
    {
        // Reads for the whole span even after data stops, so the span fixes the duration. Tests
        // call it with a short span simply to drain and discard leftovers.
        std::string out;
        auto end = std::chrono::steady_clock::now() + span;
        // A 64 KiB stack buffer per read; larger bursts just take more loop turns.
        char buffer[65536];
        while (std::chrono::steady_clock::now() < end) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0)
                out.append(buffer, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(5ms);
        }
        return out;
    }

    // Everything that arrives until `text` is in it (true), or until the
    // limit passed (false).
    bool CaptureUntil(const std::string &text, std::string *out,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
    {
        // The search runs before each read, so text already in `*out` returns true at once. Bytes
        // read before a timeout stay in `*out`.
        auto end = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (out->find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0)
                out->append(buffer, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The board answers a version request: proof that it was alive and
    // writing while a test saw nothing else come.
    bool Answers()
    {
        // The reply is awaited with CaptureUntil's three-second default.
        Send("log versiona\r\n");
        std::string reply;
        return CaptureUntil("#VERSIONA,", &reply);
    }

private:
    // -1 while closed; Open sets it and Close resets it.
    int fd_ = -1;
};

// Pads `text` with NULs, or cuts it, to exactly `size` bytes. Example: "tst erase gpseph\r\n" is
// 18 bytes, so a size of 32 adds 14 NULs, which the command log shows as "\x00{14}".
std::string Block(const std::string &text, size_t size)
{
    std::string b = text;
    b.resize(size, '\0');
    return b;
}

// One correction packet as the controller frames it.
std::string Packet(const std::string &data, uint8_t kind = 0x18)
{
    // The frame is "$$VD", the kind byte, a one-byte data length, the data, an XOR byte, and CR
    // LF. The length byte caps data at 255 bytes.
    std::string p = "$$VD";
    p += static_cast<char>(kind);
    p += static_cast<char>(data.size());
    p += data;
    uint8_t x = 0;
    // The XOR covers everything after "$$": "VD", the kind, the length and the data.
    for (size_t k = 2; k < p.size(); ++k)
        x ^= static_cast<uint8_t>(p[k]);
    p += static_cast<char>(x);
    p += "\r\n";
    return p;
}

// Deterministic filler that differs per seed. Byte k is (seed·31 + 7k) mod 256, so seed 1 starts
// 31, 38, 45.
std::string Payload(size_t n, int seed)
{
    std::string s;
    for (size_t k = 0; k < n; ++k)
        s += static_cast<char>((seed * 31 + k * 7) & 0xFF);
    return s;
}

// Command log lines without their time stamps.
std::vector<std::string> CommandLog(const HostRoot &root)
{
    std::vector<std::string> lines;
    // Drops everything up to and including the first space, which is the time stamp. A line
    // without a space is kept whole, because npos + 1 wraps to 0.
    for (const std::string &l : FileLines(root.at("/var/log/oem-commands.log")))
        lines.push_back(l.substr(l.find(' ') + 1));
    return lines;
}

// The value of one key of the state line.
std::string StateValue(const HostRoot &root, const std::string &key)
{
    std::string state = root.read("/var/run/oemsim.state");
    // The key is searched with a leading space, so the state's first item cannot be read this way.
    // The value ends at the next space or newline, and a missing key gives "". Example: "...
    // cutoff=15 garbled_commands=1" gives "15" for "cutoff".
    size_t at = state.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return state.substr(at, state.find_first_of(" \n", at) - at);
}

int64_t HostGpsMs()
{
    // Milliseconds since the Unix epoch, from the host clock.
    auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // Moves to the GPS epoch, 315964800 s after the Unix epoch, and adds the 18 s GPS–UTC
    // leap-second difference. The result is GPS milliseconds, comparable with frame week and
    // millisecond values.
    return unix_ms - 315964800000LL + 18000;
}

class OemSimulator : public ::testing::Test {
protected:
    void Start(const std::vector<std::string> &args = {})
    {
        // Spawns the simulator inside `root_` with its output going to a log. It waits for the
        // ready line and then opens the controller's end at 115200. The pid is kept for TearDown.
        output_ = root_.at("/var/log/oemsim.out");
        fs::create_directories(root_.at("/var/log"));
        pid_ = SpawnWithRoot(kSimulator, args, root_.path(), output_);
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(WaitForText(output_, "oemsim: ready", 10)) << ReadFile(output_);
        ASSERT_TRUE(line_.Open(root_.at("/dev/ttyHSL1")));
    }
    // The controller's line start-up: the switch asked twice at 115200 (the
    // second one reaches a board already at 921600), then the line follows.
    void SwitchTo921600()
    {
        // The simulator writes its own command log. Waiting on that log proves each switch was
        // handled before the next step.
        std::string log = root_.at("/var/log/oem-commands.log");
        line_.Send("com com2 921600\r\n");
        ASSERT_TRUE(WaitForText(log, "ok com com2 921600", 5));
        // Sent while this end is still at 115200, this copy reaches a board already at 921600. It
        // must be logged as garbled, not executed.
        line_.Send("com com2 921600\r\n");
        ASSERT_TRUE(WaitForText(log, "garbled com com2 921600", 5));
        // Only now does the controller's end follow. The pause and the 100 ms capture discard
        // replies and noise from the change-over, so each test starts on a clean stream.
        line_.SetSpeed(B921600);
        std::this_thread::sleep_for(50ms);
        line_.Capture(100ms);
    }
    void SetFault(const std::string &fault)
    {
        // The simulator reads its fault from this control file. Seeing "fault=" with the value and
        // a trailing space in the state file confirms it took effect before the next capture.
        root_.write("/var/run/oemsim.fault", fault + "\n");
        ASSERT_TRUE(WaitForText(root_.at("/var/run/oemsim.state"), "fault=" + fault + " ", 3))
            << root_.read("/var/run/oemsim.state");
    }
    void TearDown() override
    {
        // SIGTERM must end the simulator with status 0, and its /dev/ttyHSL1 link must be gone.
        // The simulator's output is printed on failure.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(output_);
            EXPECT_FALSE(fs::is_symlink(root_.at("/dev/ttyHSL1"))) << "the link goes with the simulator";
        }
    }

    // Temporary root holding the simulator's /dev, /var/log and /var/run files.
    HostRoot root_;
    pid_t pid_ = -1;
    std::string output_;
    Line line_;
};

}  // namespace

TEST_F(OemSimulator, StartUpCommandsAreLoggedInOrderWithTheGarbledSwitch)
{
    fs::create_directories(root_.at("/dev"));
    // A link to a pseudo-terminal that does not exist is left in place before start. Start opening
    // /dev/ttyHSL1 afterwards shows the simulator replaced it.
    fs::create_symlink("/nonexistent/pts/99", root_.at("/dev/ttyHSL1"));
    Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass on\r\n");
    line_.Send("log versiona\r\n");
    line_.Send("log versionb\r\n");
    line_.Send(Block("tst erase gpseph\r\n", 32));
    line_.Send(Block("unlockout bd2\r\nunlockout bd3\r\n", 64));
    line_.Send("ECUTOFF 15\r\n");
    line_.Send("log com2 gpgga ontime 0.00\r\n");
    line_.Send("frobnicate 3\r\n");
    // No periodic log was accepted, so the capture holds only replies and the two version logs.
    std::string stream = line_.Capture(600ms);

    EXPECT_EQ(CommandLog(root_),
              (std::vector<std::string>{
                  "ok com com2 921600\\r\\n -- port 2 now 921600 baud",
                  "garbled com com2 921600\\r\\n -- port 2 at 921600, line at 115200",
                  "ok interfacemode com2 compass compass on\\r\\n",
                  "ok log versiona\\r\\n",
                  "ok log versionb\\r\\n",
                  "ok tst erase gpseph\\r\\n\\x00{14}",
                  "ok unlockout bd2\\r\\n",
                  "ok unlockout bd3\\r\\n\\x00{34}",
                  "ok ECUTOFF 15\\r\\n",
                  "error log com2 gpgga ontime 0.00\\r\\n -- period below 0.05 s",
                  "unknown frobnicate 3\\r\\n",
              }));
    EXPECT_EQ(StateValue(root_, "com2_baud"), "921600");
    EXPECT_EQ(StateValue(root_, "line_baud"), "921600");
    EXPECT_EQ(StateValue(root_, "cutoff"), "15");
    EXPECT_EQ(StateValue(root_, "garbled_commands"), "1");

    Scan s = ScanStream(stream);
    // Seven OK replies: interfacemode, both version logs, the erase block, the two unlockout lines
    // and ECUTOFF. The rejected log and the unknown command give the two error replies. The com
    // switches were answered before SwitchTo921600 drained the line.
    EXPECT_EQ(s.replies_ok, 7);
    EXPECT_EQ(s.replies_error, 2);
    ASSERT_EQ(s.ascii["VERSIONA"], 1) << stream;
    // The controller takes the firmware version from field 14.
    EXPECT_NE(s.ascii_text[0].find(",\"OEMSIM00000001\",\"OEMSIM-HW-1.00\",\"OEMSIM-1.00.0\","), std::string::npos)
        << s.ascii_text[0];
    // Exactly one frame of ID 37 follows "log versionb". Offset 52 is 24 bytes into its body, past
    // the 28-byte header.
    ASSERT_EQ(s.BinaryCount(37), 1);
    EXPECT_EQ(s.binary[0].bytes.substr(52, 14), "OEMSIM00000001") << "serial where the controller replaces it";
    // Zero junk: every byte after the switch is a reply or a checked log.
    EXPECT_EQ(s.junk, 0u);
}

TEST_F(OemSimulator, LoggedStreamsComeAtTheirRatesWithGoodChecksums)
{
    Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\n");
    for (const char *c : {"log com2 gpgga ontime 0.2", "log com2 gpzda ontime 1", "log com2 gprmc ontime 1",
                          "log com2 gpgst ontime 1", "log com2 gpgll ontime 1", "log com2 gpvtg ontime 1",
                          "log com2 gpgsa ontime 1", "log com2 gpgsv ontime 1", "log com2 rangecmpb ontime 1",
                          "log m925b ontime 1", "log bestposb ontime 0.5", "log timea ontime 1",
                          "log bestposa ontime 1", "log psrdopa ontime 1", "log com2 m925a ontime 1"})
        line_.Send(std::string(c) + "\r\n");
    // The first 300 ms hold replies and partial periods and are dropped; counts come from the next
    // 3 s.
    line_.Capture(300ms);
    std::string stream = line_.Capture(3000ms);
    Scan s = ScanStream(stream);

    EXPECT_EQ(s.Bad(), 0);
    EXPECT_EQ(s.junk, 0u);
    // Loose bounds: the window's edges and a busy machine move a count or two.
    auto near = [](int count, int expected) {
        // Over 3 s, 0.2 s GGA gives 15 with a slack of 3 (15/5). Message 42 at 0.5 s gives 6 with
        // a slack of 2. Once-a-second logs give 3 with a slack of 2, which allows 1 to 5.
        int slack = expected >= 10 ? expected / 5 : 2;
        return count >= expected - slack && count <= expected + slack;
    };
    EXPECT_PRED2(near, s.nmea["GPGGA"], 15);
    EXPECT_PRED2(near, s.BinaryCount(42), 6);
    for (int id : {140, 925})
        EXPECT_PRED2(near, s.BinaryCount(id), 3) << id;
    for (const char *n : {"GPZDA", "GPRMC", "GPGST", "GPGLL", "GPVTG", "GPGSA"})
        EXPECT_PRED2(near, s.nmea[n], 3) << n;
    // Only a lower bound, since each second's GSV may span several sentences.
    EXPECT_GE(s.nmea["GPGSV"], 3);
    for (const char *n : {"TIMEA", "BESTPOSA", "PSRDOPA", "M925A"})
        EXPECT_PRED2(near, s.ascii[n], 3) << n;

    // Observations of the simulated sky, one second apart, on the board's
    // clock: satellite ranges, not the recorded frames.
    std::string recording = ReadFile(SourcePath("data/oemv_200911218.gps"));
    std::vector<const BinaryFrame *> ranges;
    for (const BinaryFrame &f : s.binary)
        if (f.id == 140)
            ranges.push_back(&f);
    ASSERT_GE(ranges.size(), 2u);
    for (const BinaryFrame *f : ranges) {
        // The body without its 28-byte header and 4-byte CRC. Finding it verbatim in the recording
        // would mean replay rather than synthesis.
        std::string body = f->bytes.substr(28, f->bytes.size() - 32);
        EXPECT_EQ(recording.find(body), std::string::npos) << "a recorded frame";
        ASSERT_GE(body.size(), 4u);
        uint32_t count = 0;
        std::memcpy(&count, body.data(), 4);
        EXPECT_GE(count, 8u);
        // A 4-byte count followed by one 24-byte record per satellite.
        ASSERT_EQ(body.size(), 4 + 24 * count);
        for (uint32_t i = 0; i < count; ++i) {
            const auto *r = reinterpret_cast<const uint8_t *>(body.data()) + 4 + 24 * i;
            // The pseudorange is 36 bits: bytes 8 to 11 are the high 32 and the top nibble of byte
            // 7 is the low four, in units of 1/128 m. The checks below require 19,000 to 26,000
            // km.
            uint64_t high = r[8] | (r[9] << 8) | (r[10] << 16) | (uint64_t{r[11]} << 24);
            double psr = static_cast<double>(high * 16 + (r[7] >> 4)) / 128.0;
            EXPECT_GT(psr, 19.0e6) << i;
            EXPECT_LT(psr, 26.0e6) << i;
        }
        // Week and milliseconds converted to GPS milliseconds, which must lie within 5 s of the
        // host clock.
        int64_t t = static_cast<int64_t>(f->week) * 604800000 + f->ms;
        EXPECT_LT(std::llabs(t - HostGpsMs()), 5000) << "week " << f->week << " ms " << f->ms;
        EXPECT_EQ(f->ms % 1000, 0u);
    }
    // The first two range logs are exactly one second apart.
    EXPECT_EQ(ranges[1]->ms - ranges[0]->ms, 1000u);

    // Synthesized position: the recording's, near 35.873 N 138.390 E.
    std::string gga;
    for (const std::string &t : s.nmea_text)
        if (t.rfind("$GPGGA", 0) == 0)
            gga = t;
    // "3552." N and "13823." E are 35°52' and 138°23' in NMEA degrees and minutes. The pattern
    // also expects fix quality 2 and 09 satellites.
    EXPECT_TRUE(std::regex_search(gga, std::regex(R"(^\$GPGGA,\d{6}\.\d\d,3552\.\d+,N,13823\.\d+,E,2,09,)"))) << gga;
}

// Observations logged "onchanged" come with every new epoch, on whole seconds.
TEST_F(OemSimulator, ObservationsOnChangeComeEverySecond)
{
    Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\nlog com2 rangecmpb onchanged\r\n");
    line_.Capture(300ms);
    Scan s = ScanStream(line_.Capture(3000ms));
    std::vector<const BinaryFrame *> ranges;
    for (const BinaryFrame &f : s.binary)
        if (f.id == 140)
            ranges.push_back(&f);
    ASSERT_GE(ranges.size(), 2u);
    // At one epoch per second, a 3 s window holds 2 to 4 frames depending on where it starts.
    EXPECT_LE(ranges.size(), 4u);
    for (const BinaryFrame *f : ranges)
        EXPECT_EQ(f->ms % 1000, 0u);
}

TEST_F(OemSimulator, AtTheRecordingsTimeTheRecordedBytesAreReplayed)
{
    // Runs the board's clock at the recording's time, so recorded frames are used.
    Start({"--time", "recording"});
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\nlog com2 rangecmpb ontime 1\r\n"
               "log com2 rawephemb onchanged\r\n");
    Scan s = ScanStream(line_.Capture(2800ms));
    std::string recording = ReadFile(SourcePath("data/oemv_200911218.gps"));
    int ranges = 0, ephemerides = 0;
    for (const BinaryFrame &f : s.binary) {
        if (f.id != 140 && f.id != 41)
            continue;
        (f.id == 140 ? ranges : ephemerides) += 1;
        // Only the time and the CRC differ from a recorded frame.
        EXPECT_NE(recording.find(f.bytes.substr(20, f.bytes.size() - 24)), std::string::npos) << f.id;
        // Every replayed frame carries the recording's week, 1562.
        EXPECT_EQ(f.week, 1562);
    }
    EXPECT_GE(ranges, 2);
    EXPECT_GE(ephemerides, 9);
}

// Seconds to add to the PC's clock for the board to stand `before` seconds
// ahead of the first time after an hour from now that is `phase` seconds
// into a period of `period` seconds of GPS time.
std::string OffsetBefore(int64_t period, int64_t phase, int64_t before)
{
    // Example: with now at 10,000,000 ms, period 7200, phase 3600 and before 3, `from` is
    // 10,000,000. The next 7,200,000 step after it is 14,400,000; adding 3,600,000 and subtracting
    // 3,000 gives 17,997,000, so the offset is "7997.000000". The target always lies more than an
    // hour minus `before` ahead.
    int64_t now = HostGpsMs();
    int64_t from = now + 3600000 - phase * 1000;
    int64_t target = (from / (period * 1000) + 1) * period * 1000 + phase * 1000 - before * 1000;
    // Seconds as a decimal string for --time-offset; std::to_string prints six decimals.
    return std::to_string((target - now) / 1000.0);
}

template <typename T> T Field(const std::string &frame, size_t at)
{
    // Copies bytes, so unaligned offsets are allowed. The value is in host byte order, which
    // matches the little-endian frames on a little-endian host.
    T v;
    std::memcpy(&v, frame.data() + at, sizeof v);
    return v;
}

TEST_F(OemSimulator, GpsEphemeridesAreReissuedEveryTwoHoursWithTheSameOrbits)
{
    // The GPS issue changes an hour before each toe, on odd hours.
    Start({"--time-offset", OffsetBefore(7200, 3600, 3)});
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\nlog com2 rawephemb onchanged\r\n");
    Scan s = ScanStream(line_.Capture(6000ms));
    std::map<int, std::vector<std::string>> by_prn;
    for (const BinaryFrame &f : s.binary)
        if (f.id == 41)
            by_prn[static_cast<int>(Field<uint32_t>(f.bytes, 28))].push_back(f.bytes);
    EXPECT_GE(by_prn.size(), 9u);
    for (const auto &[prn, frames] : by_prn) {
        SCOPED_TRACE(prn);
        ASSERT_EQ(frames.size(), 2u) << "the issue at logging and the next one";
        SimGpsEph old_eph, new_eph;
        double week[2];
        for (int k = 0; k < 2; ++k) {
            // The week at offset 32, in seconds, anchors decoding of the subframes that start at
            // offset 40.
            week[k] = Field<uint32_t>(frames[k], 32) * 604800.0;
            ASSERT_TRUE(SimOrbit_DecodeGps(reinterpret_cast<const uint8_t *>(frames[k].data()) + 40, week[k],
                                           k ? &new_eph : &old_eph));
            EXPECT_EQ(std::fmod(Field<uint32_t>(frames[k], 36), 7200.0), 0.0) << "toe on a two-hour step";
        }
        EXPECT_DOUBLE_EQ(new_eph.toe - old_eph.toe, 7200.0);
        EXPECT_DOUBLE_EQ(new_eph.toc - old_eph.toc, 7200.0);
        EXPECT_NE(new_eph.iode, old_eph.iode);
        // The low 8 bits of IODC must equal IODE.
        EXPECT_EQ(new_eph.iodc & 0xFF, new_eph.iode);
        // Both describe the same satellite at the hand-over and at the new toe.
        for (double t : {old_eph.toe + 3600.0, new_eph.toe}) {
            double a[3], b[3], ca, cb;
            SimOrbit_GpsAt(old_eph, t, a, &ca);
            SimOrbit_GpsAt(new_eph, t, b, &cb);
            EXPECT_LT(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 1.0) << t;
            EXPECT_LT(std::fabs(ca - cb) * 299792458.0, 1.0) << t;
        }
    }
}

TEST_F(OemSimulator, GlonassStateVectorsAreReissuedEveryHalfHourAlongTheOrbit)
{
    // tb on xx:15 and xx:45 UTC: the issue changes on xx:00 and xx:30 UTC,
    // 18 s later in GPS time.
    Start({"--time-offset", OffsetBefore(1800, 18, 3)});
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\nlog com2 gloephemerisb onchanged\r\n");
    Scan s = ScanStream(line_.Capture(6000ms));
    std::map<int, std::vector<std::string>> by_slot;
    for (const BinaryFrame &f : s.binary)
        if (f.id == 723)
            by_slot[Field<uint16_t>(f.bytes, 28) - 37].push_back(f.bytes);
    EXPECT_GE(by_slot.size(), 5u);
    for (const auto &[slot, frames] : by_slot) {
        SCOPED_TRACE(slot);
        ASSERT_EQ(frames.size(), 2u) << "the issue at logging and the next one";
        double tb[2];
        SimGloState state[2];
        double acc[3];
        for (int k = 0; k < 2; ++k) {
            const std::string &f = frames[k];
            // The week at offset 34 and milliseconds at offset 36 give tb in GPS seconds.
            tb[k] = Field<uint16_t>(f, 34) * 604800.0 + Field<uint32_t>(f, 36) / 1000.0;
            // Moscow time of day of tb on a 15-minute boundary, and its index.
            long moscow = (std::lround(tb[k]) - 18 + 10800) % 86400;
            EXPECT_EQ(moscow % 900, 0);
            EXPECT_EQ(Field<uint32_t>(f, 48), static_cast<uint32_t>(moscow / 900));
            // The 32-bit value at offset 40 must equal 10800 − 18.
            EXPECT_EQ(Field<uint32_t>(f, 40), 10800u - 18);
            for (int i = 0; i < 3; ++i) {
                // Three doubles each: positions at offset 56, velocities at 80, accelerations at
                // 104.
                state[k].pos[i] = Field<double>(f, 56 + 8 * i);
                state[k].vel[i] = Field<double>(f, 80 + 8 * i);
                acc[i] = Field<double>(f, 104 + 8 * i);
            }
        }
        EXPECT_DOUBLE_EQ(tb[1] - tb[0], 1800.0);
        // The new state is the old one carried along its orbit.
        SimOrbit_GloPropagate(&state[0], acc, tb[1] - tb[0]);
        EXPECT_LT(std::hypot(state[0].pos[0] - state[1].pos[0], state[0].pos[1] - state[1].pos[1],
                             state[0].pos[2] - state[1].pos[2]),
                  1.0);
        double tau[2] = {Field<double>(frames[0], 128), Field<double>(frames[1], 128)};
        double gamma = Field<double>(frames[0], 144);
        // The double at 128 must change by minus the double at 144 times 1800 s.
        EXPECT_NEAR(tau[1], tau[0] - gamma * 1800.0, 1e-12);
    }
}

// One L1 record of a compressed range log.
struct TrackedL1 {
    // The record's raw status word.
    uint32_t status;
    // Lock time in seconds.
    double lock_s;
    // The record's 5-bit C/N0 field plus 20.
    int cn0;
};

// L1 records of the last range log in a stream, by system * 100 + PRN.
std::map<int, TrackedL1> LastRangesL1(const Scan &s)
{
    std::map<int, TrackedL1> out;
    for (const BinaryFrame &f : s.binary) {
        if (f.id != 140)
            continue;
        // Cleared at each range log, so only the last one in the stream remains.
        out.clear();
        uint32_t count = Field<uint32_t>(f.bytes, 28);
        // The bound keeps each 24-byte record in front of the 4-byte CRC, even if the count says
        // more.
        for (uint32_t i = 0; i < count && 32 + 24 * (i + 1) <= f.bytes.size() - 4; ++i) {
            const auto *r = reinterpret_cast<const uint8_t *>(f.bytes.data()) + 32 + 24 * i;
            uint32_t status = Field<uint32_t>(f.bytes, 32 + 24 * i);
            if (((status >> 21) & 31) != 0)
                continue;  // L1 C/A only
            uint32_t lock = (r[18] | (r[19] << 8) | (r[20] << 16)) & 0x1FFFFF;
            // The key is system (status bits 16 to 18) × 100 plus the PRN in byte 17. Lock is 21
            // bits from bytes 18 to 20, in 1/32 s. C/N0 takes the top three bits of byte 20 and
            // the low two of byte 21, plus 20: 0xA0 and 0x01 give 5 | 8 = 13, so 33.
            out[static_cast<int>((status >> 16) & 7) * 100 + r[17]] = {status, lock / 32.0, (r[20] >> 5 | (r[21] & 3) << 3) + 20};
        }
    }
    return out;
}

// Elevations from GSV sentences, by the key LastRangesL1 uses (GPS PRN,
// GLONASS 100 + slot + 37, SBAS 200 + PRN).
void NoteElevations(const Scan &s, std::map<int, int> *by_key)
{
    for (const std::string &t : s.nmea_text) {
        if (t.rfind("$GPGSV", 0) != 0)
            continue;
        std::vector<std::string> f = NmeaFields(t);
        // After the four header fields, each satellite takes four fields; the number comes first,
        // then the elevation.
        for (size_t k = 4; k + 1 < f.size(); k += 4) {
            int number = std::atoi(f[k].c_str()), elevation = std::atoi(f[k + 1].c_str());
            // Numbers up to 32 stay as they are. Numbers 65 to 96 become 100 + number − 27, so 65
            // gives 138. Every other number becomes 200 + number + 87, so 33 gives 320.
            int key = number <= 32 ? number : number >= 65 && number <= 96 ? 100 + number - 27 : 200 + number + 87;
            (*by_key)[key] = elevation;
        }
    }
}

TEST_F(OemSimulator, SatellitesSetAndRiseWithTheElevationMaskTheirLocksAndStatusWithThem)
{
    // Switched on ten minutes ago.
    // The simulated sky follows the board's clock, and at some hours of the
    // day fewer than eight satellites are up clear of both masks: the clock
    // stands at the start of the GPS week (13 of them, 8 above 35 degrees),
    // the board switched on ten minutes before.
    Start({"--time-offset", "600", "--time-of-week", "0"});
    SwitchTo921600();
    // A 2.2 s capture holds at least two range logs, so the last one is complete.
    line_.Send("interfacemode com2 compass compass off\r\nlog com2 rangecmpb ontime 1\r\nlog com2 gpgsv ontime 1\r\n");
    Scan all_scan = ScanStream(line_.Capture(2200ms));
    std::map<int, TrackedL1> all = LastRangesL1(all_scan);
    // The mask rises to 35 degrees. The next 1.1 s is dropped, so the following capture holds only
    // frames made under the new mask.
    line_.Send("ecutoff 35\r\n");
    line_.Capture(1100ms);
    Scan high_scan = ScanStream(line_.Capture(1100ms));
    std::map<int, TrackedL1> high = LastRangesL1(high_scan);
    // The satellites in view are those tracked, at their elevations.
    int in_view = 0;
    for (const std::string &t : high_scan.nmea_text) {
        if (t.rfind("$GPGSV", 0) != 0)
            continue;
        std::vector<std::string> f = NmeaFields(t);
        for (size_t k = 4; k + 1 < f.size(); k += 4) {
            ++in_view;
            EXPECT_GE(std::atoi(f[k + 1].c_str()), 35) << t;
            EXPECT_LE(std::atoi(f[k + 1].c_str()), 90) << t;
        }
    }
    EXPECT_GT(in_view, 0);
    // The mask drops back to 5 degrees; satellites that set must be tracked again.
    line_.Send("ecutoff 5\r\n");
    line_.Capture(1100ms);
    Scan again_scan = ScanStream(line_.Capture(1100ms));
    std::map<int, TrackedL1> again = LastRangesL1(again_scan);

    // The sky moves while the test runs: a satellite within a degree or two
    // of either mask may cross it between the scans, so it proves nothing.
    std::map<int, int> elevation;
    for (const Scan *scan : {&all_scan, &high_scan, &again_scan})
        NoteElevations(*scan, &elevation);
    // A satellite within 2 degrees of either mask in any scan is removed from all three maps
    // before counting.
    auto crossing = [&](int sat) {
        auto e = elevation.find(sat);
        return e != elevation.end() && (std::abs(e->second - 5) <= 2 || std::abs(e->second - 35) <= 2);
    };
    for (auto *tracked : {&all, &high, &again})
        std::erase_if(*tracked, [&](const auto &entry) { return crossing(entry.first); });

    ASSERT_GE(all.size(), 8u);
    EXPECT_LT(high.size(), all.size()) << "no satellite between 5 and 35 degrees";
    EXPECT_GE(high.size(), 2u);
    std::set<int> channels;
    int lowest_high = 99, highest_low = 0;
    size_t up_since_power_on = 0;
    for (const auto &[sat, t] : all) {
        SCOPED_TRACE(sat);
        EXPECT_EQ(t.status & 31, 4u) << "phase lock loop";
        EXPECT_EQ(t.status & 0x1C00, 0x1C00u) << "phase locked, parity known, code locked";
        // The channel in status bits 5 to 9 must differ for every satellite.
        EXPECT_TRUE(channels.insert((t.status >> 5) & 31).second) << "a channel of its own";
        // The board was switched on 600 s before start, so no lock may exceed that by more than
        // the test's own seconds.
        EXPECT_LT(t.lock_s, 620.0) << "locked before the board was switched on";
        // A lock of at least 600 s marks a satellite tracked since power-on.
        up_since_power_on += t.lock_s >= 600.0;
        ASSERT_TRUE(again.count(sat)) << "did not come back with the lower mask";
        if (high.count(sat)) {
            // Still tracked: the lock goes on.
            EXPECT_GT(high.at(sat).lock_s, t.lock_s);
            EXPECT_GT(again.at(sat).lock_s, high.at(sat).lock_s);
            // The lowest C/N0 among satellites that stayed up is compared below with the highest
            // among those that set.
            lowest_high = std::min(lowest_high, t.cn0);
        } else {
            // Set and risen again: a new lock.
            EXPECT_LT(again.at(sat).lock_s, 3.0);
            highest_low = std::max(highest_low, t.cn0);
        }
    }
    for (const auto &[sat, t] : high)
        EXPECT_TRUE(all.count(sat)) << sat << " rose above the higher mask only";
    EXPECT_EQ(again.size(), all.size());
    EXPECT_LE(highest_low, lowest_high) << "C/N0 grows with the elevation";
    // Locked since the board was switched on, unless risen since.
    EXPECT_GE(up_since_power_on * 2, all.size());
}

TEST_F(OemSimulator, UnlogStopsALogAndUnlogallStopsEverything)
{
    Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\n");
    line_.Send("log com2 gpgga ontime 0.2\r\nlog timea ontime 0.2\r\n");
    Scan both = ScanStream(line_.Capture(1000ms));
    EXPECT_GE(both.nmea["GPGGA"], 3);
    EXPECT_GE(both.ascii["TIMEA"], 3);

    line_.Send("unlog com2 gpgga\r\n");
    line_.Capture(250ms);
    Scan one = ScanStream(line_.Capture(1000ms));
    EXPECT_EQ(one.nmea["GPGGA"], 0);
    EXPECT_GE(one.ascii["TIMEA"], 3);

    line_.Send("unlogall\r\n");
    // "logs_com2=-" with its trailing space means port 2 has no logs left. After a 250 ms drain,
    // the line must stay silent for a second.
    ASSERT_TRUE(WaitForText(root_.at("/var/run/oemsim.state"), "logs_com2=- ", 3));
    line_.Capture(250ms);
    EXPECT_EQ(line_.Capture(1000ms), "");
    EXPECT_TRUE(line_.Answers());
}

TEST_F(OemSimulator, LogsOnPortsOneAndThreeAreRecordedNotSent)
{
    Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\n");
    line_.Send("log com1 gpgga ontime 0.2\r\nlog com3 rtcm1004b ontime 1\r\nlog com3 rangecmpb ontime 1\r\n"
               "log com3 rtcm1005b ontime 3 2\r\nlog com1 rawephemb onchanged\r\n");
    // Port 1's logs are listed in request order as name@period. Waiting for this line means all
    // five commands were handled.
    ASSERT_TRUE(WaitForText(root_.at("/var/run/oemsim.state"), "logs_com1=gpgga@0.20,rawephemb@onchanged ", 3));
    // Five periods of the fastest log, then a reply that comes on this line.
    EXPECT_EQ(line_.Capture(1000ms), "");
    EXPECT_TRUE(line_.Answers());
    EXPECT_EQ(StateValue(root_, "logs_com1"), "gpgga@0.20,rawephemb@onchanged");
    EXPECT_EQ(StateValue(root_, "logs_com2"), "-");
    // "ontime 3 2" appears as "3+2": the period, then the offset.
    EXPECT_EQ(StateValue(root_, "logs_com3"), "rtcm1004b@1.00,rangecmpb@1.00,rtcm1005b@3+2");
    auto log = CommandLog(root_);
    // Nine entries: two switches, interfacemode, five log commands and the "log versiona" sent by
    // Answers.
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[3], "ok log com1 gpgga ontime 0.2\\r\\n -- port 1: recorded, not sent on this line");

    line_.Send("unlogall com3\r\n");
    ASSERT_TRUE(WaitForText(root_.at("/var/run/oemsim.state"), "logs_com3=- ", 3));
    EXPECT_EQ(StateValue(root_, "logs_com1"), "gpgga@0.20,rawephemb@onchanged");
}

TEST_F(OemSimulator, CorrectionPacketsAreCheckedAndGoodPayloadsStoredInOrder)
{
    Start();
    SwitchTo921600();
    // 110 bytes as the controller cuts them: two full packets and an empty one.
    std::string block = Payload(110, 1);
    std::string good1 = Packet(block.substr(0, 55)) + Packet(block.substr(55, 55)) + Packet("");
    // Data holding CR LF and "$$VD" is still taken by its length.
    std::string tricky = "ab\r\n$$VD\x18\x02xy\r\ncd";
    std::string bad_xor = Packet(Payload(20, 2));
    // The byte before CR LF is the XOR byte itself.
    bad_xor[bad_xor.size() - 3] ^= 0x01;
    std::string bad_kind = Packet(Payload(10, 3), 0x17);
    // 30 bytes of a 64-byte packet. Taking 55 data bytes by its length runs into the next packet
    // and finds no CR LF.
    std::string cut = Packet(Payload(55, 4)).substr(0, 30);
    std::string last = Payload(33, 5);
    line_.Send(good1 + Packet(tricky) + bad_xor + bad_kind + cut + Packet(last));
    line_.Send("log versiona\r\n");
    // Its length announces 40 data bytes, but only 20 bytes of the packet arrive, so it is
    // reported truncated.
    line_.Send(Packet(Payload(40, 6)).substr(0, 20));  // stops arriving
    // Four bad packets: the XOR, the kind, the cut packet and the truncated one.
    ASSERT_TRUE(WaitForText(root_.at("/var/run/oemsim.state"), " vd_bad=4 ", 4))
        << root_.read("/var/run/oemsim.state");

    EXPECT_EQ(ReadFile(root_.at("/var/log/oem-corrections.bin")), block + tricky + last);
    // Five good packets: the two halves, the empty one, `tricky` and `last`.
    EXPECT_EQ(StateValue(root_, "vd_good"), "5");
    // 110 + 16 + 33 = 159 bytes stored.
    EXPECT_EQ(StateValue(root_, "vd_bytes"), std::to_string(110 + tricky.size() + 33));
    std::vector<std::string> notes;
    for (const std::string &l : CommandLog(root_))
        if (l.rfind("bad $$VD", 0) == 0)
            notes.push_back(l.substr(l.find(" -- ") + 4));
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].rfind("correction packet: XOR ", 0), 0u) << notes[0];
    EXPECT_EQ(notes[1], "correction packet: kind byte 0x17, not 0x18");
    EXPECT_EQ(notes[2], "correction packet: no CR LF after 55 data bytes (length)");
    EXPECT_EQ(notes[3].rfind("correction packet: truncated: 20 bytes", 0), 0u) << notes[3];
    auto log = CommandLog(root_);
    EXPECT_NE(std::find(log.begin(), log.end(), "ok log versiona\\r\\n"), log.end()) << "commands still understood";
}

TEST_F(OemSimulator, TheControllersHostRecordIsTakenWholeBetweenCommands)
{
    Start();
    SwitchTo921600();
    // Three header bytes, 116 body bytes, then the little-endian CRC-32 of both, 123 bytes in all.
    std::string record("\xB7\x1F\xE3", 3);
    for (int i = 0; i < 116; ++i)
        record += static_cast<char>(i % 7 == 0 ? '\r' : i % 5 == 0 ? '$' : 'a' + i % 26);  // CR and '$' inside
    uint32_t crc = SimSum_Crc32(reinterpret_cast<const uint8_t *>(record.data()), record.size());
    for (int i = 0; i < 4; ++i)
        record += static_cast<char>(crc >> (8 * i));
    std::string broken = record;
    // One bit flipped in the body, so only this copy fails its CRC.
    broken[50] ^= 0x01;
    line_.Send(record + "log versiona\r\n" + broken + "log versionb\r\n");
    ASSERT_TRUE(WaitForText(root_.at("/var/log/oem-commands.log"), "ok log versionb", 5));
    // The state file follows the command log.
    EXPECT_TRUE(Eventually([&] { return StateValue(root_, "host_records") == "1"; }, 3000))
        << root_.read("/var/run/oemsim.state");
    auto log = CommandLog(root_);
    EXPECT_NE(std::find(log.begin(), log.end(), "ok log versiona\\r\\n"), log.end());
    int bad = 0;
    for (const std::string &l : log) {
        // No "unknown" line means no record byte, carriage returns and '$' included, was read as
        // command text.
        EXPECT_EQ(l.find("unknown"), std::string::npos) << l;
        bad += l.rfind("bad", 0) == 0 && l.find("host record CRC") != std::string::npos;
    }
    EXPECT_EQ(bad, 1);
}

// A fault name, and whether it is set by --fault at start or through the control file once logs
// run.
struct FaultCase {
    const char *fault;
    bool from_command_line;
};

// GoogleTest prints parameters through this, so a failure shows the fault and how it was set.
void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.fault << (c.from_command_line ? " (--fault)" : " (control file)");
}

class OemSimulatorFault : public OemSimulator, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(OemSimulatorFault, DoesWhatItSaysAndNoneRestoresCleanOutputAtOnce)
{
    const FaultCase &c = GetParam();
    if (c.from_command_line)
        Start({"--fault", c.fault});
    else
        Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\n");
    line_.Send("log com2 gpgga ontime 0.2\r\nlog com2 rangecmpb ontime 0.5\r\nlog timea ontime 0.5\r\n");
    // Set only after the logs were requested, when it comes from the control file.
    if (!c.from_command_line)
        SetFault(c.fault);
    // 200 ms is dropped, so the 1.2 s examined runs entirely under the fault.
    line_.Capture(200ms);
    std::string faulty = line_.Capture(1200ms);
    Scan s = ScanStream(faulty);
    std::string fault = c.fault;
    if (fault == "silence") {
        EXPECT_EQ(faulty, "");
    } else if (fault == "garbage") {
        // Garbage adds bytes between frames, but each frame stays whole.
        EXPECT_GT(s.junk, 100u);
        EXPECT_GE(s.nmea["GPGGA"], 4) << "frames themselves stay whole";
        EXPECT_GE(s.BinaryCount(140), 1);
    } else if (fault == "truncate") {
        // No frame passes, though bytes keep coming.
        EXPECT_EQ(s.Good(), 0);
        EXPECT_GT(faulty.size(), 0u);
    } else if (fault == "badcrc") {
        // Frames come whole but every check fails. At the requested rates, 1.2 s holds at least
        // this many of each kind.
        EXPECT_EQ(s.Good(), 0);
        EXPECT_GE(s.binary_bad, 2);
        EXPECT_GE(s.nmea_bad, 4);
        EXPECT_GE(s.ascii_bad, 2);
    }

    // Back to no fault; after 100 ms, everything read must check.
    SetFault("none");
    line_.Capture(100ms);
    Scan clean = ScanStream(line_.Capture(1200ms));
    EXPECT_EQ(clean.Bad(), 0);
    EXPECT_GE(clean.nmea["GPGGA"], 4);
    EXPECT_GE(clean.BinaryCount(140), 2);
    EXPECT_GE(clean.ascii["TIMEA"], 2);
    // A frame cut just before the switch may leave its head in front of the
    // first clean frame; nothing else.
    EXPECT_LT(clean.junk, 3000u);
}

// Each case is named by its fault text.
INSTANTIATE_TEST_SUITE_P(Faults, OemSimulatorFault,
                         ::testing::Values(FaultCase{"silence", true}, FaultCase{"garbage", false},
                                           FaultCase{"truncate", false}, FaultCase{"badcrc", false}),
                         [](const auto &param_info) { return std::string(param_info.param.fault); });

TEST_F(OemSimulator, CorrectionStreamsAreReplayedByMessageType)
{
    Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\n");
    // Three RTCM 3 logs and two CMR logs, each once a second.
    line_.Send("log com2 rtcm1004b ontime 1\r\nlog com2 rtcm1012b ontime 1\r\nlog com2 rtcm1033b ontime 1\r\n"
               "log com2 cmrobsb ontime 1\r\nlog com2 cmrrefb ontime 1\r\n");
    line_.Capture(100ms);
    Scan s = ScanStream(line_.Capture(2100ms));
    EXPECT_EQ(s.Bad(), 0);
    EXPECT_EQ(s.junk, 0u);
    EXPECT_GE(s.rtcm3[1004], 2);
    EXPECT_GE(s.rtcm3[1012], 2);
    // Message 1033 is accepted but has nothing to replay, so no such frame appears.
    EXPECT_EQ(s.rtcm3.count(1033), 0u);
    // Two CMR logs at once a second over 2.1 s give at least four frames.
    EXPECT_GE(s.cmr, 4);
    auto log = CommandLog(root_);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "ok log com2 rtcm1033b ontime 1\\r\\n -- unavailable: no RTCM 3 message 1033 to replay"),
              log.end());

    // unlogall stops the RTCM 3 and CMR streams, so the next capture is pure RTCM 2 as ScanRtcm2
    // needs. "rtcm1819b" yields both 18 and 19.
    line_.Send("unlogall\r\nlog com2 rtcm1819b ontime 1\r\nlog com2 rtcm1b ontime 1\r\n");
    line_.Capture(100ms);
    Rtcm2Scan r = ScanRtcm2(line_.Capture(2100ms));
    EXPECT_EQ(r.parity_errors, 0);
    EXPECT_GE(r.types[18], 4);
    EXPECT_GE(r.types[19], 4);
    EXPECT_GE(r.types[1], 2);
    // Exactly those three types, and no others.
    EXPECT_EQ(r.types.size(), 3u);
}

TEST_F(OemSimulator, FirmwareLoaderAcknowledgesBlocksAndChecksTheImageCrc)
{
    Start();
    // A loader frame: "$$", a two-letter kind, the fields, the XOR of everything after "$$", then
    // CR LF.
    auto frame = [](const std::string &kind, const std::string &fields) {
        std::string f = "$$" + kind + fields;
        uint8_t x = 0;
        for (size_t k = 2; k < f.size(); ++k)
            x ^= static_cast<uint8_t>(f[k]);
        return f + static_cast<char>(x) + "\r\n";
    };
    // A block frame is a type byte, fixed bytes, then the data. Per the command log, type 0x15
    // carries image blocks and 0x11 ends the image.
    auto sx = [&](uint8_t type, const std::string &data) {
        return frame("SX", std::string(1, static_cast<char>(type)) + "\x85" + std::string(4, '\0') + "\x80" + data);
    };
    line_.Send("unlogall\r\n");
    line_.Send("$$SS\x18\x02"
               "16\x1d\r\n");
    line_.Send(std::string("$$AT\x18\x00\x0d\r\n", 9));
    std::string image;
    uint32_t crc = 0;
    for (int b = 0; b < 2; ++b) {
        std::string block = Payload(128, 10 + b);
        image += block;
        // The running CRC is passed back byte-swapped after each block; the final value goes into
        // the end block.
        crc = __builtin_bswap32(Crc32(block, crc));
        line_.Send(sx(0x15, block));
    }
    std::string broken = sx(0x15, Payload(128, 99));
    // Byte 139 is the XOR byte, after 11 header bytes and 128 data bytes, so this block fails its
    // check.
    broken[139] ^= 0x40;
    line_.Send(broken);
    std::string end(128, '\0');
    // The end block carries the CRC in its first four bytes, in host order.
    std::memcpy(&end[0], &crc, 4);
    line_.Send(sx(0x11, end));
    std::string answers = line_.Capture(800ms);

    std::string sx_ok("$$SX\x00\x01\x01", 7), sx_refused("$$SX\x00\x01\x00", 7);
    size_t first_ok = answers.find(sx_ok);
    ASSERT_NE(first_ok, std::string::npos) << answers;
    EXPECT_NE(answers.find(sx_ok, first_ok + 1), std::string::npos);
    EXPECT_NE(answers.find(sx_refused), std::string::npos);
    EXPECT_NE(answers.find("$$SS"), std::string::npos);
    EXPECT_NE(answers.find("$$AT"), std::string::npos);
    EXPECT_NE(answers.find(std::string("$$SC\x01\x01\x8e\x9e\r\n", 10)), std::string::npos);
    // Only the two good blocks make up the image.
    EXPECT_EQ(ReadFile(root_.at("/var/log/oem-firmware.bin")), image);
    auto log = CommandLog(root_);
    // Seven entries: unlogall, SS, AT, block 0, block 1, the bad block 2 and the end. No speed
    // switch was sent in this test.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[3], "ok $$SX block 0");
    EXPECT_EQ(log[5].rfind("bad $$SX block 2 -- XOR ", 0), 0u) << log[5];
    EXPECT_EQ(log[6].rfind("ok $$SX end -- image of 2 blocks installed", 0), 0u) << log[6];
}

TEST_F(OemSimulator, FixedPositionFarFromTheBoardIsReported)
{
    Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\n");
    line_.Send("fix position 35.87299418 138.38966170 964.64\r\nlog versiona\r\n");
    std::string near;
    ASSERT_TRUE(line_.CaptureUntil("#VERSIONA,", &near));
    // A position near the board is accepted without a message, so the reply begins directly with
    // the version log.
    EXPECT_EQ(near.rfind("#VERSIONA,", 0), 0u) << "a position near the board is taken silently: " << near;
    line_.Send("fix position 30.50833333 114.50416667 50.0000\r\n");
    // A position far from the board brings only this warning, yet the state still records it.
    EXPECT_EQ(line_.Capture(400ms), "Fixed position is not correct!\r\n");
    EXPECT_EQ(StateValue(root_, "fix"), "position:30.50833333,114.50416667,50.000");
    line_.Send("fix auto\r\n");
    ASSERT_TRUE(WaitForText(root_.at("/var/run/oemsim.state"), "fix=auto ", 3));
}

TEST_F(OemSimulator, ResetComesBackAt115200WithTheSavedLogs)
{
    Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\n");
    // saveconfig comes after the GGA log and before TIMEA, so only GGA is saved.
    line_.Send("log com2 gpgga ontime 0.2\r\nsaveconfig\r\nlog timea ontime 0.2\r\nreset\r\n");
    line_.Capture(700ms);
    // The board is at 115200 again: at 921600 only noise arrives.
    Scan noise = ScanStream(line_.Capture(600ms));
    EXPECT_EQ(noise.Good(), 0);
    EXPECT_GT(noise.junk, 0u);
    line_.SetSpeed(B115200);
    line_.Capture(300ms);
    Scan s = ScanStream(line_.Capture(1000ms));
    EXPECT_GE(s.nmea["GPGGA"], 3) << "saved log restored";
    EXPECT_EQ(s.ascii["TIMEA"], 0) << "log not saved is gone";
    EXPECT_EQ(StateValue(root_, "com2_baud"), "115200");
}

TEST_F(OemSimulator, EveryCommandTextOfTheControllerIsAccepted)
{
    Start();
    SwitchTo921600();
    std::vector<std::string> commands = {
        "interfacemode com2 compass compass on", "interfacemode com3 auto auto on", "log versiona", "log versionb",
        "log com2 versiona", "log com2 gpgga ontime 1.00", "log com2 gpzda ontime 1.00", "log m925b ontime 1",
        "log bestposb ontime 1", "log psrdopa ontime 1", "log timea ontime 1", "undulation user 0",
        "log com2 m925a ontime 5", "log com2 bestposa ontime 1.00", "log com2 timea ontime 0.50",
        "log com2 psrdopa ontime 2.00"};
    for (const char *name : {"rtcm1b", "rtcm3b", "rtcm9b", "rtcm1819b", "rtcm31b", "rtcm42bdsb", "rtcm42gpsb",
                             "rtcm59b", "rtcm59b3b", "rtcm59sm9b", "rtcm0063b", "cmrobsb", "cmrrefb"})
        commands.push_back(std::string("log com3 ") + name + " ontime 128.00");
    for (int n : {1002, 1004, 1006, 1007, 1008, 1010, 1012, 1019, 1020, 1045, 1046, 1074, 1075, 1085, 1095, 1104,
                  1114, 1115, 1125, 1230, 4011})
        commands.push_back("log com1 rtcm" + std::to_string(n) + "b ontime 0.20");
    for (int n : {1005, 1033, 1084})
        commands.push_back("log com1 rtcm" + std::to_string(n) + "b ontime 3 2");
    for (int n : {1094, 1124})
        commands.push_back("log com1 rtcm" + std::to_string(n) + "b ontime 3 1");
    for (const char *name : {"rawephemb", "bd2ephemb", "rangecmpb", "bd2rawephemb", "gpsephemb", "gloephemerisb",
                             "glorawephemb", "galephemerisb", "irnephemb"})
        commands.push_back(std::string("log com2 ") + name + " onchanged");
    for (const char *name : {"gptra", "gpybm", "gpgll", "gpgsa", "gpgst", "gpgsv", "ptnlavr", "gprmc", "gpvtg",
                             "gphdt", "ptnlpjk", "ksxt", "bestxyzb", "bestxyz", "heading"})
        commands.push_back(std::string("log com2 ") + name + " ontime 1.00");
    commands.insert(commands.end(),
                    {"log com2 rangecmpb ontime 5.00", "log com2 irnephemb ontime 10.00", "unlog com3 rtcm59b",
                     "unlog com3 rtcm59b3b", "unlog com1 rtcm1074b", "unlog com2 bestxyz", "set autotobase on",
                     "set autotobase off", "ppscontrol enable positive 1 1000", "ppscontrol disable",
                     "markcontrol mark1 enable negative 0 0", "markcontrol mark1 disable negative 0 0", "ECUTOFF 10",
                     "set cpsmoothpr on 20 15", "set cpsmoothpr off", "set antennaheight 1.8000",
                     "set appscene refstation", "fix position 35.87299418 138.38966170 964.64000000", "fix none",
                     "fix auto", "com com1 115200", "com com3 38400", "saveconfig"});
    for (const std::string &c : commands)
        line_.Send(c + "\r\n");
    for (const char *system : {"gpseph", "bd2eph", "gloeph"})
        line_.Send(Block(std::string("tst erase ") + system + "\r\n", 32));
    for (const char *block : {"unlockout gps\r\n", "lockout bd2\r\nlockout bd3\r\n", "unlockout glonass\r\n",
                              "unlockout galileo\r\n", "unlockout qzss\r\n", "lockout sbas\r\n"})
        line_.Send(Block(block, 64));
    line_.Capture(300ms);
    Scan s = ScanStream(line_.Capture(1200ms));

    auto log = CommandLog(root_);
    // Two switch entries, one per listed command, three erase blocks, and seven lines from six
    // blocks, since one block holds two lockout lines.
    ASSERT_EQ(log.size(), 2 + commands.size() + 3 + 7);
    // Every entry after the two switches must be OK.
    for (size_t k = 2; k < log.size(); ++k)
        EXPECT_EQ(log[k].rfind("ok ", 0), 0u) << log[k];
    EXPECT_EQ(StateValue(root_, "lockout"), "bd2,bd3,sbas");
    EXPECT_EQ(StateValue(root_, "com3_baud"), "38400");
    // Every sentence of the controller's table, framed by its prefixes.
    EXPECT_EQ(s.Bad(), 0);
    for (const char *n : {"GPGGA", "GPZDA", "GPYBM", "GPGLL", "GPRMC", "GPVTG", "GPHDT", "GPTRA", "PTNL", "KSXT",
                          "HEADING", "GPGST", "GPGSA", "GPGSV"})
        EXPECT_GE(s.nmea[n], 1) << n;
    EXPECT_GE(s.nmea["PTNL"], 2) << "PJK and AVR";
    EXPECT_GE(s.BinaryCount(241), 1);

    line_.Send("freset\r\n");
    ASSERT_TRUE(WaitForText(root_.at("/var/log/oem-commands.log"), "ok freset\\r\\n -- factory settings", 3));
    // The state file follows the command log: until then it still shows the board before the reset.
    EXPECT_TRUE(Eventually(
        [&] {
            return root_.read("/var/run/oemsim.state").rfind("state=running", 0) == 0 &&
                   StateValue(root_, "logs_com1") == "-";
        },
        3000))
        << root_.read("/var/run/oemsim.state");
    // The factory reset brings port 3 back to 115200.
    EXPECT_EQ(StateValue(root_, "com3_baud"), "115200");
}

TEST_F(OemSimulator, OutputWhileTheLineIsClosedIsNotDeliveredLater)
{
    Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\nlog com2 rangecmpb ontime 0.05\r\n");
    // A 0.05 s period gives 20 frames a second, about 10 in 500 ms.
    EXPECT_GE(ScanStream(line_.Capture(500ms)).BinaryCount(140), 5);
    // The simulator counts in `unheard` the frames made while no reader was present.
    long unheard = std::atol(StateValue(root_, "unheard").c_str());
    line_.Close();
    // About 1.5 s of frames made while nobody listened.
    EXPECT_TRUE(Eventually([&] { return std::atol(StateValue(root_, "unheard").c_str()) >= unheard + 30; }, 10000))
        << root_.read("/var/run/oemsim.state");
    int64_t reopened = HostGpsMs();
    // Reopened at 921600 without flushing, so any frame the pseudo-terminal had kept would show up
    // here.
    ASSERT_TRUE(line_.Open(root_.at("/dev/ttyHSL1"), B921600));
    Scan s = ScanStream(line_.Capture(500ms));
    ASSERT_GE(s.BinaryCount(140), 5);
    // Every frame read after the reopen was made after it: about 30 kB made
    // while the line was closed went nowhere.
    for (const BinaryFrame &f : s.binary)
        EXPECT_GE(static_cast<int64_t>(f.week) * 604800000 + f.ms, reopened - 300) << "made before the reopen";
}

// A board's "ontime" logs run on the GPS time grid: asking for a log again
// at the period it already has changes nothing, and a new period starts on
// its own grid.
TEST_F(OemSimulator, ALogAskedForAgainKeepsItsSlotsAndANewPeriodTakesItsGrid)
{
    Start();
    SwitchTo921600();
    line_.Send("interfacemode com2 compass compass off\r\nlog com2 rangecmpb ontime 0.05\r\n");
    line_.Capture(300ms);
    std::string same;
    // Ten repeats with captures of 70, 83, …, 187 ms, 1285 ms in all, which is about 25 frames at
    // 50 ms; at least 15 are required.
    for (int i = 0; i < 10; ++i) {
        line_.Send("log com2 rangecmpb ontime 0.05\r\n");
        same += line_.Capture(std::chrono::milliseconds(70 + 13 * i));
    }
    line_.Send("log com2 rangecmpb ontime 0.2\r\n");
    std::string changed = line_.Capture(1500ms);

    auto times = [](const std::string &stream) {
        std::vector<uint32_t> ms;
        for (const BinaryFrame &f : ScanStream(stream).binary)
            if (f.id == 140)
                ms.push_back(f.ms);
        return ms;
    };
    std::vector<uint32_t> steady = times(same);
    ASSERT_GE(steady.size(), 15u);
    for (size_t i = 1; i < steady.size(); ++i)
        EXPECT_EQ(steady[i] - steady[i - 1], 50u) << "slot " << i << " after a request for the same period";

    std::vector<uint32_t> slow = times(changed);
    ASSERT_GE(slow.size(), 6u);
    // After any slots of the old period that were due before the request,
    // the new period's frames fall on whole multiples of 200 ms, none missing.
    size_t first = 1;
    // Skips the leading 50 ms gaps from slots that were due before the new request.
    while (first < slow.size() && slow[first] - slow[first - 1] == 50)
        ++first;
    // At least five frames must fall on the 200 ms grid.
    ASSERT_LT(first + 4, slow.size());
    EXPECT_EQ(slow[first] % 200, 0u);
    for (size_t i = first; i < slow.size(); ++i) {
        EXPECT_EQ(slow[i] % 200, 0u) << slow[i];
        if (i > first) {
            EXPECT_EQ(slow[i] - slow[i - 1], 200u) << slow[i];
        }
    }
}
