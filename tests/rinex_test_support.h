// Helpers of the RINEX writer tests: OEM binary frames (built and scanned
// with their CRC-32), a record user whose staging buffers are drained into
// strings the way the file storage moves them, and small RINEX readers.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "record/record_config.h"
#include "record/rinex_common.h"
#include "record/rinex_met.h"
#include "record/rinex_nav.h"
#include "record/rinex_obs.h"

namespace rinextest {

inline uint32_t Crc32(const uint8_t *data, size_t length)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

struct Frame {
    uint16_t id;
    std::vector<uint8_t> bytes;
};

// Complete frames of a byte stream: sync, header length, body length and a
// matching CRC-32; anything else is skipped a byte at a time.
inline std::vector<Frame> ScanFrames(const std::string &data)
{
    std::vector<Frame> frames;
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    size_t n = data.size();
    size_t i = 0;
    while (i + 28 <= n) {
        if (p[i] != 0xAA || p[i + 1] != 0x44 || p[i + 2] != 0x12) {
            ++i;
            continue;
        }
        size_t header = p[i + 3];
        size_t body = p[i + 8] | (p[i + 9] << 8);
        size_t total = header + body + 4;
        if (header < 28 || i + total > n) {
            ++i;
            continue;
        }
        uint32_t crc = p[i + total - 4] | (p[i + total - 3] << 8) | (p[i + total - 2] << 16) |
                       (static_cast<uint32_t>(p[i + total - 1]) << 24);
        if (Crc32(p + i, header + body) != crc) {
            ++i;
            continue;
        }
        frames.push_back({static_cast<uint16_t>(p[i + 4] | (p[i + 5] << 8)),
                          std::vector<uint8_t>(p + i, p + i + total)});
        i += total;
    }
    return frames;
}

// A frame with the 28-byte header of the board's binary logs.
inline std::vector<uint8_t> BuildFrame(uint16_t id, uint16_t week, uint32_t milliseconds,
                                       const std::vector<uint8_t> &body, uint8_t timeStatus = 180)
{
    std::vector<uint8_t> f(28 + body.size() + 4, 0);
    f[0] = 0xAA;
    f[1] = 0x44;
    f[2] = 0x12;
    f[3] = 28;
    f[4] = id & 0xFF;
    f[5] = id >> 8;
    f[8] = body.size() & 0xFF;
    f[9] = (body.size() >> 8) & 0xFF;
    f[13] = timeStatus;
    f[14] = week & 0xFF;
    f[15] = week >> 8;
    for (int i = 0; i < 4; ++i)
        f[16 + i] = (milliseconds >> (8 * i)) & 0xFF;
    for (size_t i = 0; i < body.size(); ++i)
        f[28 + i] = body[i];
    uint32_t crc = Crc32(f.data(), 28 + body.size());
    for (int i = 0; i < 4; ++i)
        f[28 + body.size() + i] = (crc >> (8 * i)) & 0xFF;
    return f;
}

// Little-endian body writer.
struct Body {
    std::vector<uint8_t> b;
    Body &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Body &u16(uint16_t v)
    {
        b.push_back(v & 0xFF);
        b.push_back(v >> 8);
        return *this;
    }
    Body &u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back((v >> (8 * i)) & 0xFF);
        return *this;
    }
    Body &f32(float v)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Body &f64(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        u32(static_cast<uint32_t>(bits));
        return u32(static_cast<uint32_t>(bits >> 32));
    }
    Body &bytes(const uint8_t *p, size_t n)
    {
        b.insert(b.end(), p, p + n);
        return *this;
    }
};

// MSB-first bit writer for navigation words.
struct BitWriter {
    std::vector<uint8_t> buf;
    explicit BitWriter(size_t bytes) : buf(bytes, 0) {}
    void put(int position, int length, uint64_t value)
    {
        for (int i = 0; i < length; ++i) {
            int bit = position + i;
            if ((value >> (length - 1 - i)) & 1)
                buf[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
            else
                buf[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
        }
    }
    // Two's complement / sign-magnitude of a signed value in `length` bits.
    void putSigned(int position, int length, int64_t value)
    {
        put(position, length, static_cast<uint64_t>(value) & ((1ULL << length) - 1));
    }
    void putSignMagnitude(int position, int length, int64_t value)
    {
        put(position, 1, value < 0 ? 1 : 0);
        put(position + 1, length - 1, static_cast<uint64_t>(value < 0 ? -value : value));
    }
};

// One observation of a compressed range message.
struct RangeObs {
    int system;  // 0 GPS, 1 GLONASS, 3 Galileo, 4 BeiDou
    int signal;
    int prn;
    double psr;
    double phase;  // cycles as they should be written (0: none)
    double doppler;
    int cno;
    uint32_t lock;  // seconds
    int state = 4;
};

// The 24-byte record: status, Doppler (28 bits, 1/256 Hz), pseudorange (36
// bits, 1/128 m), ADR (1/256 cycle, folded by the 2^23-cycle rollover as
// the board reports it), PRN, lock time (1/32 s) and C/No - 20.
inline void PutRangeRecord(std::vector<uint8_t> &out, const RangeObs &o)
{
    uint8_t r[24] = {};
    uint32_t status = static_cast<uint32_t>(o.state) | (static_cast<uint32_t>(o.system) << 16) |
                      (static_cast<uint32_t>(o.signal) << 21);
    uint64_t psr = static_cast<uint64_t>(std::llround(o.psr * 128.0));
    uint32_t dop = static_cast<uint32_t>(std::llround(o.doppler * 256.0)) & 0x0FFFFFFF;
    double adr_true = -o.phase;
    double adr_folded = adr_true - 8388608.0 * std::round(adr_true / 8388608.0);
    int32_t adr = static_cast<int32_t>(std::llround(adr_folded * 256.0));
    uint32_t words[4] = {status, dop | static_cast<uint32_t>((psr & 0xF) << 28), static_cast<uint32_t>(psr >> 4),
                         static_cast<uint32_t>(adr)};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            r[4 * w + i] = (words[w] >> (8 * i)) & 0xFF;
    r[17] = static_cast<uint8_t>(o.prn);
    uint32_t lock_cno = ((o.lock * 32) & 0x1FFFFF) | (static_cast<uint32_t>(o.cno - 20) & 31) << 21;
    for (int i = 0; i < 4; ++i)
        r[18 + i] = (lock_cno >> (8 * i)) & 0xFF;
    out.insert(out.end(), r, r + 24);
}

inline std::vector<uint8_t> RangeCmp(uint16_t week, uint32_t milliseconds, const std::vector<RangeObs> &obs,
                                     uint8_t timeStatus = 180)
{
    std::vector<uint8_t> body;
    uint32_t n = static_cast<uint32_t>(obs.size());
    for (int i = 0; i < 4; ++i)
        body.push_back((n >> (8 * i)) & 0xFF);
    for (const RangeObs &o : obs)
        PutRangeRecord(body, o);
    return BuildFrame(140, week, milliseconds, body, timeStatus);
}

// A GPS L1 observation with a consistent phase (pseudorange / wavelength
// plus a small offset).
inline RangeObs GpsL1(int prn, double psr, int cno = 45, uint32_t lock = 300)
{
    return RangeObs{0, 0, prn, psr, psr / 0.19029367279836487 + 123.25, -1000.5 + prn, cno, lock};
}

// A record user with the RINEX header parameters of a file set and the
// staged text of each file collected as the file storage would move it.
class RinexRecorder {
public:
    explicit RinexRecorder(bool version3, double interval = 1.0)
        : rec_(std::make_unique<RecordConfig>())
    {
        rec_->RecUsrNum = 1;
        Storage_InitRecordConfigPara(rec_.get());
        Storage_InitRinexStorageBuf(rec_.get());
        RinexHeadPara &h = rec_->RinexHead;
        for (uint32_t &p : h.HeadPending)
            p = 1;
        h.VersionSelect = version3 ? 1 : 0;
        h.Interval = interval;
        h.ApproxPos[0] = -3869295.9780;
        h.ApproxPos[1] = 3436570.1134;
        h.ApproxPos[2] = 3717374.1253;
        std::snprintf(h.MarkerName, sizeof h.MarkerName, "%s", "TESTMARK");
        std::snprintf(h.AntennaType, sizeof h.AntennaType, "%s", "NOV702GG NONE");
        std::snprintf(h.Observer, sizeof h.Observer, "%s", "OBSERVER");
        std::snprintf(h.Agency, sizeof h.Agency, "%s", "AGENCY");
        GetRinexVersion(rec_.get());
    }

    RecordConfig *rec() { return rec_.get(); }

    // What the file storage does with a frame of a RINEX file set.
    int Feed(const std::vector<uint8_t> &frame)
    {
        uint16_t id = frame.size() >= 6 ? static_cast<uint16_t>(frame[4] | (frame[5] << 8)) : 0;
        int result = 0;
        switch (id) {
        case 41:
        case 412:
        case 723:
        case 792:
        case 1122:
            result = bProcessEphemeris(frame.data(), frame.size(), rec_.get());
            break;
        case 140:
        case 631:
            result = bProcessEpoch(frame.data(), frame.size(), rec_.get());
            break;
        case 106:
            result = bProcessCMeteoData(frame.data(), frame.size(), rec_.get());
            break;
        case 108:
            result = bProcessCMeteodataextb(frame.data(), frame.size(), rec_.get());
            break;
        default:
            break;
        }
        Drain();
        return result;
    }

    void Drain()
    {
        for (int i = 0; i < RINEX_FILE_COUNT; ++i) {
            RinexTmpBuf &t = rec_->Rinex[i].TmpBuf;
            if (t.IsRenew)
                text_[i].append(t.Buffer, t.Length);
            std::memset(&t, 0, sizeof t);
        }
    }

    const std::string &text(int file) const { return text_[file]; }

private:
    std::unique_ptr<RecordConfig> rec_;
    std::string text_[RINEX_FILE_COUNT];
};

inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Observations of one file: epoch (seconds since 1980 from the calendar
// time) -> satellite -> two-character type ("C1", "L2", ...) -> value, and
// the loss-of-lock character of phases.
struct ObsValue {
    double value;
    char lli;
};
using ObsEpochs = std::map<long long, std::map<std::string, std::map<std::string, ObsValue>>>;

inline long long EpochKey(int year, int month, int day, int hour, int minute, double second)
{
    if (year < 100)
        year += year < 80 ? 2000 : 1900;
    long mjd = Rinex_MJD(year, month, day);
    double t = (mjd - 44244) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
    return std::llround(t * 1000.0);
}

inline bool ParseField(const std::string &line, size_t at, ObsValue *out)
{
    if (line.size() <= at)
        return false;
    std::string field = line.substr(at, 14);
    if (field.find_first_not_of(' ') == std::string::npos)
        return false;
    out->value = std::atof(field.c_str());
    out->lli = line.size() > at + 14 ? line[at + 14] : ' ';
    return true;
}

// Epochs of a RINEX 3 observation file when the file is whole: a header,
// then epochs each with as many satellite lines as its count, ending with a
// line end.  -1 when anything is torn or out of place.
inline int WholeObs3Epochs(const std::string &text)
{
    size_t end = text.find("END OF HEADER");
    if (end == std::string::npos || text.empty() || text.back() != '\n')
        return -1;
    std::vector<std::string> lines = Lines(text.substr(text.find('\n', end) + 1));
    int epochs = 0;
    for (size_t i = 0; i < lines.size();) {
        int y, mo, d, h, mi, flag, n;
        double s;
        if (lines[i].empty() || lines[i][0] != '>' ||
            std::sscanf(lines[i].c_str(), "> %d %d %d %d %d %lf %d %d", &y, &mo, &d, &h, &mi, &s, &flag, &n) != 8)
            return -1;
        ++i;
        for (int k = 0; k < n; ++k, ++i) {
            if (i >= lines.size() || lines[i].size() < 4 || !std::isupper(static_cast<unsigned char>(lines[i][0])) ||
                !std::isdigit(static_cast<unsigned char>(lines[i][1])) || !std::isdigit(static_cast<unsigned char>(lines[i][2])))
                return -1;
        }
        ++epochs;
    }
    return epochs;
}

inline ObsEpochs ParseObs3(const std::string &text)
{
    ObsEpochs epochs;
    std::map<char, std::vector<std::string>> types;
    std::vector<std::string> lines = Lines(text);
    size_t i = 0;
    for (; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        if (l.find("SYS / # / OBS TYPES") == 60) {
            int count = std::atoi(l.substr(1, 5).c_str());
            for (int k = 0; k < count && 7 + 4 * k + 3 <= 60; ++k)
                types[l[0]].push_back(l.substr(7 + 4 * k, 3));
        }
        if (l.find("END OF HEADER") != std::string::npos) {
            ++i;
            break;
        }
    }
    while (i < lines.size()) {
        const std::string &e = lines[i++];
        if (e.empty() || e[0] != '>')
            continue;
        int y, mo, d, h, mi, flag, n;
        double s;
        if (std::sscanf(e.c_str(), "> %d %d %d %d %d %lf %d %d", &y, &mo, &d, &h, &mi, &s, &flag, &n) != 8)
            continue;
        auto &epoch = epochs[EpochKey(y, mo, d, h, mi, s)];
        for (int k = 0; k < n && i < lines.size(); ++k, ++i) {
            const std::string &l = lines[i];
            std::string sat = l.substr(0, 3);
            const auto &t = types[sat[0]];
            auto &values = epoch[sat];
            for (size_t f = 0; f < t.size(); ++f) {
                ObsValue v;
                if (ParseField(l, 3 + 16 * f, &v))
                    values[t[f].substr(0, 2)] = v;
            }
        }
    }
    return epochs;
}

inline ObsEpochs ParseObs2(const std::string &text)
{
    ObsEpochs epochs;
    std::vector<std::string> types;
    std::vector<std::string> lines = Lines(text);
    size_t i = 0;
    int type_count = 0;
    for (; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        if (l.find("# / TYPES OF OBSERV") == 60) {
            if (types.empty())
                type_count = std::atoi(l.substr(0, 6).c_str());
            for (int k = 0; k < 9 && static_cast<int>(types.size()) < type_count; ++k)
                types.push_back(l.substr(10 + 6 * k, 2));
        }
        if (l.find("END OF HEADER") != std::string::npos) {
            ++i;
            break;
        }
    }
    int per_sat_lines = (type_count + 4) / 5;
    while (i < lines.size()) {
        const std::string &e = lines[i++];
        int y, mo, d, h, mi, flag, n;
        double s;
        if (e.size() < 32 || std::sscanf(e.substr(0, 32).c_str(), "%d %d %d %d %d %lf %d %d", &y, &mo, &d, &h, &mi,
                                         &s, &flag, &n) != 8)
            continue;
        std::vector<std::string> sats;
        std::string ids = e.substr(32);
        while (static_cast<int>(sats.size()) < n) {
            for (size_t k = 0; k + 3 <= ids.size() && k < 36 && static_cast<int>(sats.size()) < n; k += 3)
                sats.push_back(ids.substr(k, 3));
            if (static_cast<int>(sats.size()) < n && i < lines.size())
                ids = lines[i++].substr(32);
        }
        auto &epoch = epochs[EpochKey(y, mo, d, h, mi, s)];
        for (const std::string &sat : sats) {
            auto &values = epoch[sat];
            for (int L = 0; L < per_sat_lines && i < lines.size(); ++L, ++i) {
                for (int f = 0; f < 5 && L * 5 + f < type_count; ++f) {
                    ObsValue v;
                    if (ParseField(lines[i], 16 * f, &v))
                        values[types[L * 5 + f]] = v;
                }
            }
        }
    }
    return epochs;
}

// Values of a navigation record's lines with D exponents read back.
inline std::vector<double> NavValues(const std::string &line, size_t start, size_t width)
{
    std::vector<double> values;
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    strd2e(copy.data());
    std::string l(copy.data());
    for (size_t at = start; at + width <= l.size() + 1 && at < l.size(); at += width) {
        std::string field = l.substr(at, width);
        if (field.find_first_not_of(' ') == std::string::npos)
            values.push_back(0.0);
        else
            values.push_back(std::atof(field.c_str()));
    }
    return values;
}

// Navigation records of a file by satellite and epoch: "G11 2009/12/19
// 00:00:00" -> clock values then the orbit lines (four values each).  Of an
// ephemeris written more than once (RTKLIB writes every message, and a
// GLONASS repeat differs in its frame time) the first record is kept, or the
// last with `keepLast`.
inline std::map<std::string, std::vector<double>> ReadNavRecords(const std::string &text, bool v3, char system,
                                                                 bool keepLast = false)
{
    std::map<std::string, std::vector<double>> records;
    std::vector<std::string> lines = Lines(text);
    size_t i = 0;
    while (i < lines.size() && lines[i].find("END OF HEADER") == std::string::npos)
        ++i;
    ++i;
    while (i < lines.size()) {
        const std::string &first = lines[i];
        char sys = v3 ? first[0] : system;
        int orbit_lines = sys == 'R' ? 3 : 7;
        int prn, y, mo, d, h, mi;
        double sec;
        std::string epoch = v3 ? first.substr(1, 22) : first.substr(0, 22);
        if (std::sscanf(epoch.c_str(), "%d %d %d %d %d %d %lf", &prn, &y, &mo, &d, &h, &mi, &sec) != 7) {
            ++i;
            continue;
        }
        char key[64];
        std::snprintf(key, sizeof key, "%c%02d %04d/%02d/%02d %02d:%02d:%04.1f", sys, prn, y < 100 ? y + 2000 : y, mo,
                      d, h, mi, sec);
        std::vector<double> values = NavValues(first, v3 ? 23 : 22, 19);
        for (int k = 1; k <= orbit_lines && i + k < lines.size(); ++k) {
            std::vector<double> v = NavValues(lines[i + k], v3 ? 4 : 3, 19);
            v.resize(4, 0.0);
            values.insert(values.end(), v.begin(), v.end());
        }
        if (!(v3 && sys == 'S') && (keepLast || !records.count(key)))
            records[key] = values;
        i += orbit_lines + 1;
    }
    return records;
}

// Every record of the peer's navigation files is among ours with the same
// values; left out are what RTKLIB writes from elsewhere: the GPS
// codes-on-L2 and L2 P flag (written 0 here) and the transmission time (the
// start of subframe 1 here, the next subframe there).
inline void ExpectPeerNavRecords(const std::map<std::string, std::vector<double>> &peer,
                                 const std::map<std::string, std::vector<double>> &ours)
{
    for (const auto &[key, p] : peer) {
        ASSERT_TRUE(ours.count(key)) << key << " missing";
        const std::vector<double> &o = ours.at(key);
        ASSERT_EQ(p.size(), o.size()) << key;
        for (size_t k = 0; k < p.size(); ++k) {
            bool gps = key[0] == 'G';
            if (gps && (k == 3 + 4 * 4 + 1 || k == 3 + 4 * 4 + 3 || k == 3 + 4 * 6))
                continue;
            EXPECT_NEAR(p[k], o[k], std::fabs(p[k]) * 2e-11 + 1e-25) << key << " value " << k;
        }
    }
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/rinex-test-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        if (!made)
            std::abort();
        path_ = made;
    }
    ~TempDir()
    {
        if (std::getenv("RINEX_TEST_KEEP")) {
            std::printf("kept %s\n", path_.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string at(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &content) const
    {
        std::ofstream out(at(name), std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string read(const std::string &name) const
    {
        std::ifstream in(at(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Runs a program without a shell; stdout and stderr go to `log`.  Returns
// its exit status, or -1.
inline int RunProgram(const std::vector<std::string> &args, const std::string &log)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        FILE *out = std::fopen(log.c_str(), "w");
        if (out) {
            ::dup2(fileno(out), 1);
            ::dup2(fileno(out), 2);
        }
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveProgram(const std::string &name)
{
    for (const char *dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

inline std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Observations of one file against a peer's of the same data: the same
// epochs and satellites (SBAS is not recorded), codes to 1 mm, Doppler and
// C/No to their last digit, phases to whole cycles.  Counts of the codes and
// phases compared; failures are reported through gtest.
struct ObsComparison {
    int codes = 0;
    int phases = 0;
};
inline ObsComparison CompareObservations(const ObsEpochs &ours, const ObsEpochs &peer)
{
    ObsComparison counts;
    EXPECT_EQ(peer.size(), ours.size());
    for (const auto &[epoch, peer_sats] : peer) {
        auto found = ours.find(epoch);
        if (found == ours.end()) {
            ADD_FAILURE() << "epoch " << epoch << " missing";
            continue;
        }
        const auto &our_sats = found->second;
        std::vector<std::string> peer_ids, our_ids;
        for (const auto &entry : peer_sats)
            if (entry.first[0] != 'S')
                peer_ids.push_back(entry.first);
        for (const auto &entry : our_sats)
            our_ids.push_back(entry.first);
        EXPECT_EQ(peer_ids, our_ids) << "epoch " << epoch;
        for (const std::string &sat : peer_ids) {
            if (!our_sats.count(sat))
                continue;
            const auto &o = our_sats.at(sat);
            for (const auto &[type, pv] : peer_sats.at(sat)) {
                if (!o.count(type)) {
                    ADD_FAILURE() << sat << " " << type << " missing at " << epoch;
                    continue;
                }
                double ov = o.at(type).value;
                if (type[0] == 'C' || type[0] == 'P') {
                    EXPECT_NEAR(pv.value, ov, 0.001 + 1e-9) << sat << " " << type << " at " << epoch;
                    ++counts.codes;
                } else if (type[0] == 'D' || type[0] == 'S') {
                    EXPECT_NEAR(pv.value, ov, 0.0015) << sat << " " << type << " at " << epoch;
                } else if (type[0] == 'L') {
                    double cycles = pv.value - ov;
                    EXPECT_NEAR(0.0, cycles - std::round(cycles), 0.002) << sat << " " << type << " at " << epoch;
                    ++counts.phases;
                }
            }
        }
    }
    return counts;
}

}  // namespace rinextest
