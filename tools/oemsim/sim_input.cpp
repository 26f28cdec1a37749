#include "tools/oemsim/sim_input.h"

#include <cstdio>

#include "tools/oemsim/sim_checksum.h"

namespace {

constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxTextFrame = 512;
constexpr int64_t kFrameTimeoutMs = 1000;

enum class Mode { Text, Frame, Host };

// The controller's host-information record: 0xB7 0x1F 0xE3, 116 bytes, CRC-32.
constexpr size_t kHostRecord = 123;

struct InputState {
    Mode mode = Mode::Text;
    std::string raw;   // current unit, prefix included
    std::string text;  // command characters of the current line
    bool has_pending = false;
    SimInEvent pending;  // a finished line collecting its LF and padding
    bool pending_has_lf = false;
    bool pending_has_nul = false;
    std::string frame;  // from "$$"
    int64_t frame_last_ms = 0;
};

InputState g_in;

std::string Hex2(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xFF);
    return b;
}

void FlushPending(std::vector<SimInEvent> *events)
{
    if (g_in.has_pending) {
        events->push_back(std::move(g_in.pending));
        g_in.pending = SimInEvent{};
        g_in.has_pending = false;
    }
}

// Expected total length of the frame so far, 0 when it runs to CR LF, -1
// when not yet known.
long ExpectedLength(const std::string &f)
{
    if (f.size() < 4)
        return -1;
    std::string kind = f.substr(2, 2);
    if (kind == "VD")
        return f.size() < 6 ? -1 : static_cast<long>(static_cast<uint8_t>(f[5])) + 9;
    if (kind == "SX")
        return 142;
    if (kind == "SS")
        return 11;
    if (kind == "AT")
        return 9;
    return 0;
}

// Checks a complete frame: XOR byte before CR LF over the bytes after "$$".
SimInEvent CheckFrame(const std::string &f)
{
    SimInEvent e{SimInEvent::FRAME, f, {}, f.substr(2, 2), true, {}};
    size_t n = f.size();
    if (n < 7 || f[n - 2] != '\r' || f[n - 1] != '\n') {
        e.good = false;
        e.reason = e.kind == "VD" ? "no CR LF after " + std::to_string(n >= 9 ? n - 9 : 0) + " data bytes (length)"
                                  : "no CR LF at the frame's end";
        return e;
    }
    uint8_t want = SimSum_Xor(reinterpret_cast<const uint8_t *>(f.data()) + 2, n - 5);
    uint8_t got = static_cast<uint8_t>(f[n - 3]);
    if (want != got) {
        e.good = false;
        e.reason = "XOR " + Hex2(got) + ", computed " + Hex2(want);
    }
    return e;
}

void FeedByte(uint8_t c, int64_t now_ms, std::vector<SimInEvent> *events);

// A frame failed: report it and read again what may hold the next frame or
// command.  A frame that ended with CR LF was delimited and only its checksum
// was wrong: nothing of it is read again.  Otherwise reading resumes at the
// next "$$" inside it, or right after its own "$$".
void RejectFrame(SimInEvent e, int64_t now_ms, std::vector<SimInEvent> *events)
{
    const std::string &f = g_in.frame;
    bool delimited = f.size() >= 4 && f[f.size() - 2] == '\r' && f.back() == '\n';
    std::string rest;
    if (!delimited) {
        size_t next = f.find("$$", 2);
        if (next != std::string::npos) {
            e.raw = f.substr(0, next);
            rest = f.substr(next);
        } else {
            rest = f.substr(2);
        }
    }
    events->push_back(std::move(e));
    g_in.frame.clear();
    g_in.mode = Mode::Text;
    for (char ch : rest)
        FeedByte(static_cast<uint8_t>(ch), now_ms, events);
}

void FeedFrameByte(uint8_t c, int64_t now_ms, std::vector<SimInEvent> *events)
{
    std::string &f = g_in.frame;
    f.push_back(static_cast<char>(c));
    g_in.frame_last_ms = now_ms;
    if (f.size() == 5 && f.compare(2, 2, "VD") == 0 && static_cast<uint8_t>(f[4]) != 0x18) {
        SimInEvent e{SimInEvent::FRAME, f, {}, "VD", false, "kind byte " + Hex2(c) + ", not 0x18"};
        RejectFrame(std::move(e), now_ms, events);
        return;
    }
    long expected = ExpectedLength(f);
    if (expected < 0)
        return;
    bool done = expected > 0 ? f.size() == static_cast<size_t>(expected)
                             : (f.size() >= 2 && f[f.size() - 2] == '\r' && f.back() == '\n');
    if (!done) {
        if (expected == 0 && f.size() >= kMaxTextFrame) {
            SimInEvent e{SimInEvent::FRAME, f, {}, f.substr(2, 2), false, "no CR LF within 512 bytes"};
            RejectFrame(std::move(e), now_ms, events);
        }
        return;
    }
    SimInEvent e = CheckFrame(f);
    if (!e.good) {
        RejectFrame(std::move(e), now_ms, events);
        return;
    }
    events->push_back(std::move(e));
    f.clear();
    g_in.mode = Mode::Text;
}

void FeedHostByte(uint8_t c, int64_t now_ms, std::vector<SimInEvent> *events)
{
    std::string &f = g_in.frame;
    f.push_back(static_cast<char>(c));
    g_in.frame_last_ms = now_ms;
    static const uint8_t kHead[3] = {0xB7, 0x1F, 0xE3};
    if (f.size() <= 3 && c != kHead[f.size() - 1]) {
        // Not a host record: the bytes are text after all.
        g_in.mode = Mode::Text;
        g_in.raw += f;
        g_in.text += f;
        f.clear();
        return;
    }
    if (f.size() < kHostRecord)
        return;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(f.data());
    uint32_t crc = b[119] | (b[120] << 8) | (b[121] << 16) | (static_cast<uint32_t>(b[122]) << 24);
    bool good = SimSum_Crc32(b, 119) == crc;
    events->push_back(SimInEvent{SimInEvent::FRAME, f, {}, "HI", good, good ? "" : "host record CRC"});
    f.clear();
    g_in.mode = Mode::Text;
}

void FeedByte(uint8_t c, int64_t now_ms, std::vector<SimInEvent> *events)
{
    if (g_in.mode == Mode::Frame) {
        FeedFrameByte(c, now_ms, events);
        return;
    }
    if (g_in.mode == Mode::Host) {
        FeedHostByte(c, now_ms, events);
        return;
    }
    if (g_in.has_pending) {
        bool after_cr = !g_in.pending.raw.empty() && g_in.pending.raw.back() == '\r';
        if (c == '\n' && after_cr && !g_in.pending_has_lf && !g_in.pending_has_nul) {
            g_in.pending.raw.push_back('\n');
            g_in.pending_has_lf = true;
            return;
        }
        if (c == 0) {
            g_in.pending.raw.push_back('\0');
            g_in.pending_has_nul = true;
            return;
        }
        FlushPending(events);
    }
    if (g_in.text.empty() && c == 0xB7) {
        g_in.mode = Mode::Host;
        g_in.frame.assign(1, static_cast<char>(c));
        g_in.frame_last_ms = now_ms;
        return;
    }
    if (g_in.text.empty() && (c == '\r' || c == '\n' || c == 0)) {
        g_in.raw.push_back(static_cast<char>(c));
        return;
    }
    if (c == '$' && !g_in.text.empty() && g_in.text.back() == '$') {
        // A frame starts; whatever text came before it never ended.
        std::string before_raw = g_in.raw.substr(0, g_in.raw.size() - 1);
        std::string before_text = g_in.text.substr(0, g_in.text.size() - 1);
        if (!before_text.empty())
            events->push_back(SimInEvent{SimInEvent::COMMAND, before_raw, before_text, {}, true, "unterminated"});
        g_in.raw.clear();
        g_in.text.clear();
        g_in.mode = Mode::Frame;
        g_in.frame = "$$";
        g_in.frame_last_ms = now_ms;
        return;
    }
    g_in.raw.push_back(static_cast<char>(c));
    if (c == '\r' || c == '\n') {
        g_in.pending = SimInEvent{SimInEvent::COMMAND, g_in.raw, g_in.text, {}, true, {}};
        g_in.has_pending = true;
        g_in.pending_has_lf = c == '\n';
        g_in.pending_has_nul = false;
        g_in.raw.clear();
        g_in.text.clear();
        return;
    }
    g_in.text.push_back(static_cast<char>(c));
    if (g_in.text.size() > kMaxLine) {
        events->push_back(SimInEvent{SimInEvent::COMMAND, g_in.raw, g_in.text, {}, true, "longer than 1024 bytes"});
        g_in.raw.clear();
        g_in.text.clear();
    }
}

}  // namespace

void SimIn_Feed(const uint8_t *data, size_t length, int64_t now_ms, std::vector<SimInEvent> *events)
{
    for (size_t i = 0; i < length; ++i)
        FeedByte(data[i], now_ms, events);
}

void SimIn_EndOfChunk(std::vector<SimInEvent> *events)
{
    FlushPending(events);
}

void SimIn_Expire(int64_t now_ms, std::vector<SimInEvent> *events)
{
    if (g_in.mode == Mode::Host && now_ms - g_in.frame_last_ms > kFrameTimeoutMs) {
        events->push_back(SimInEvent{SimInEvent::FRAME, g_in.frame, {}, "HI", false,
                                     "truncated host record: " + std::to_string(g_in.frame.size()) + " bytes"});
        g_in.frame.clear();
        g_in.mode = Mode::Text;
        return;
    }
    if (g_in.mode == Mode::Frame && now_ms - g_in.frame_last_ms > kFrameTimeoutMs) {
        SimInEvent e{SimInEvent::FRAME, g_in.frame, {}, g_in.frame.size() >= 4 ? g_in.frame.substr(2, 2) : "",
                     false, "truncated: " + std::to_string(g_in.frame.size()) + " bytes, then nothing for 1 s"};
        RejectFrame(std::move(e), now_ms, events);
    }
}
