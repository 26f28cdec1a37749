/*
 * Builds byte-exact frames in the formats the framers accept, and records what the framer emits.
 * The formats are binary logs with a 28-byte header and a CRC-32 trailer, RTCM 3 with CRC-24Q, CMR
 * with an additive checksum, NMEA with an XOR checksum, and RTCM 2 words with parity.
 * FrameCollector owns a GNSSFramerState and installs Tap as its callback, with itself as the
 * context. Every frame the dispatcher completes is then appended to frames, in arrival order. The
 * CRC helpers also check the seals that the code under test writes.
 */
#include "tests/framing_support.h"

#include <cstdio>
#include <cstring>

#include "tests/test_support.h"

FrameCollector::FrameCollector() : state_(std::make_unique<GNSSFramerState>())
{
    GNSS_FramerInit(state_.get());
    // tap_context holds this raw pointer, so a collector must stay at its address while its state
    // is fed. Moving it would leave the callback aimed at the old object.
    state_->tap = &FrameCollector::Tap;
    state_->tap_context = this;
}

void FrameCollector::feed(const std::string &bytes)
{
    feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

void FrameCollector::feed(const uint8_t *data, size_t length)
{
    GNSS_DispatchBytes(state_.get(), data, length);
}

std::vector<CollectedFrame> FrameCollector::of_kind(int kind) const
{
    std::vector<CollectedFrame> out;
    for (const auto &f : frames)
        if (f.kind == kind)
            out.push_back(f);
    return out;
}

// A non-null msg means a binary-style frame and supplies its id and raw bytes. Otherwise sentence
// must be non-null, and its text up to length is copied.
void FrameCollector::Tap(void *context, int kind, const DecodedOEMMsg *msg, const NMEASentence *sentence)
{
    auto *self = static_cast<FrameCollector *>(context);
    CollectedFrame f{kind, 0, {}};
    if (msg) {
        f.id = msg->msg_id;
        f.bytes.assign(reinterpret_cast<const char *>(msg->frame), msg->frame_length);
    } else {
        f.id = sentence->msg_id;
        f.bytes.assign(sentence->text, sentence->length);
    }
    self->frames.push_back(std::move(f));
}

std::string RecordingPath(const std::string &name)
{
    return SourcePath("data/" + name);
}

std::string ReadRecording(const std::string &name)
{
    return ReadFile(RecordingPath(name));
}

// Reflected CRC-32 with polynomial 0xEDB88320, initial value 0 and no final XOR. Because of that,
// running it over a frame followed by its own CRC in little-endian order yields 0, which the tests
// use to check a seal.
uint32_t ReferenceCrc32(const std::string &bytes)
{
    uint32_t crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// Little-endian, low byte first, matching the byte order of the binary frame header.
static void PutU16(std::string &s, size_t at, uint16_t v)
{
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}

static void PutU32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Header layout: sync AA 44 12, header length 28 at byte 3, id at 4, body length at 8, week at 14,
// milliseconds at 16, all little-endian. The CRC covers header plus body, and corrupt flips only
// its lowest bit, so the frame keeps its length but fails the check.
std::string BinaryFrame(uint16_t id, const std::string &body, uint16_t week, uint32_t ms, bool corrupt)
{
    std::string f(28, '\0');
    f[0] = '\xAA';
    f[1] = '\x44';
    f[2] = '\x12';
    f[3] = 28;
    PutU16(f, 4, id);
    PutU16(f, 8, static_cast<uint16_t>(body.size()));
    PutU16(f, 14, week);
    PutU32(f, 16, ms);
    f += body;
    uint32_t crc = ReferenceCrc32(f) ^ (corrupt ? 1u : 0u);
    std::string tail(4, '\0');
    PutU32(tail, 0, crc);
    return f + tail;
}

// CRC-24Q as RTCM 3 uses it: polynomial 0x1864CFB, initial value 0, masked to 24 bits after each
// byte's eight shifts.
static uint32_t ReferenceCrc24(const std::string &bytes)
{
    uint32_t crc = 0;
    for (unsigned char c : bytes) {
        crc ^= static_cast<uint32_t>(c) << 16;
        for (int k = 0; k < 8; ++k) {
            crc <<= 1;
            if (crc & 0x1000000u)
                crc ^= 0x1864CFBu;
        }
    }
    return crc & 0xFFFFFFu;
}

// Preamble D3, then a 10-bit length in the low bits of the next two bytes, with the six reserved
// bits zero. Payloads above 1023 bytes would have their length truncated. The CRC over preamble,
// length and payload is appended big-endian.
std::string Rtcm3Frame(const std::string &payload)
{
    std::string f;
    f += '\xD3';
    f += static_cast<char>((payload.size() >> 8) & 0x03);
    f += static_cast<char>(payload.size() & 0xFF);
    f += payload;
    uint32_t crc = ReferenceCrc24(f);
    f += static_cast<char>(crc >> 16);
    f += static_cast<char>((crc >> 8) & 0xFF);
    f += static_cast<char>(crc & 0xFF);
    return f;
}

// Frame: STX 0x02, status 0, type 0x93, one length byte, data, checksum, ETX 0x03. The checksum is
// (0x93 + length + sum of data) mod 256. The status byte is 0 and adds nothing. A nonzero
// checksum_delta makes the checksum wrong by that amount.
std::string CmrFrame(const std::string &data, int checksum_delta)
{
    std::string f = "\x02";
    f += '\0';
    f += '\x93';
    f += static_cast<char>(data.size());
    f += data;
    unsigned sum = 0x93 + static_cast<unsigned>(data.size());
    for (unsigned char c : data)
        sum += c;
    f += static_cast<char>((sum + static_cast<unsigned>(checksum_delta)) & 0xFF);
    f += '\x03';
    return f;
}

// The checksum is the XOR of every body byte, printed as two uppercase hex digits. For a bad one,
// XOR with 0x5A always changes the value, so the sentence is guaranteed to fail.
std::string Sentence(const std::string &body, bool good_checksum, char lead)
{
    unsigned x = 0;
    for (unsigned char c : body)
        x ^= c;
    if (!good_checksum)
        x ^= 0x5A;
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", x & 0xFF);
    return std::string(1, lead) + body + tail;
}

// Encodes one 30-bit RTCM 2 word: 24 data bits, where d[1] is the most significant, plus six
// parity bits. The parity equations also draw on bits 29 and 30 of the previous word. When the
// previous D30 is 1 the data bits go out inverted. The word then leaves as five 6-bit groups, each
// bit-reversed so the first transmitted bit is lowest and tagged with 0x40.
void Rtcm2Writer::word(uint32_t data)
{
    int d[25] = {};
    for (int i = 1; i <= 24; ++i)
        d[i] = (data >> (24 - i)) & 1;
    auto x = [&](std::initializer_list<int> idx) {
        int r = 0;
        for (int i : idx)
            r ^= d[i];
        return r;
    };
    int p[6];
    p[0] = d29_ ^ x({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23});
    p[1] = d30_ ^ x({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24});
    p[2] = d29_ ^ x({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22});
    p[3] = d30_ ^ x({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23});
    p[4] = d30_ ^ x({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24});
    p[5] = d29_ ^ x({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24});
    uint32_t sent = d30_ ? (data ^ 0xFFFFFFu) : data;
    uint32_t raw = sent << 6;
    for (int i = 0; i < 6; ++i)
        raw |= static_cast<uint32_t>(p[i]) << (5 - i);
    for (int b = 0; b < 5; ++b) {
        uint32_t six = (raw >> (24 - 6 * b)) & 0x3F;
        int out = 0;
        for (int k = 0; k < 6; ++k)  // first transmitted bit in the lowest bit
            if (six & (1u << (5 - k)))
                out |= 1 << k;
        bytes += static_cast<char>(0x40 | out);
    }
    // The last two parity bits are kept for the next word, so words must be written in
    // transmission order through one writer.
    d29_ = p[4];
    d30_ = p[5];
}

// First word: preamble 0x66, 6-bit message type, 10-bit station. Second word: 13-bit modified
// Z-count, 3-bit sequence, 5-bit count of data words, with the low three health bits left 0.
// Out-of-range inputs are masked, not rejected.
void Rtcm2Writer::header(int type, int station, int data_words, int zcount, int sequence)
{
    word((0x66u << 16) | (static_cast<uint32_t>(type & 0x3F) << 10) | static_cast<uint32_t>(station & 0x3FF));
    word((static_cast<uint32_t>(zcount & 0x1FFF) << 11) | (static_cast<uint32_t>(sequence & 7) << 8) |
         (static_cast<uint32_t>(data_words & 0x1F) << 3));
}

// Returns everything the command printed on stdout. status gets -1 if popen fails, otherwise the
// raw pclose result, which is a wait status and not a plain exit code.
std::string RunCommand(const std::string &command, int *status)
{
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int rc = ::pclose(pipe);
    if (status)
        *status = rc;
    return out;
}
