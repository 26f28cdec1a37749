#include "tools/oemsim/sim_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes queued while nobody reads the line; whole frames beyond it are dropped.
constexpr size_t kQueueLimit = 512 * 1024;

int g_fd = -1;
uint32_t g_rng = 1;
SimFaultMode g_fault = SIM_FAULT_NONE;
double g_fraction = 1.0;
int g_board_baud = 115200;
int g_line_baud = 115200;
std::string g_queue;
size_t g_sent;  // bytes of g_queue already written
SimOutCounters g_counters;
bool g_listening = true;

uint32_t Random()
{
    // xorshift32: deterministic for a given seed, so failures can be replayed.
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 17;
    g_rng ^= g_rng << 5;
    return g_rng;
}

bool Chance(double fraction)
{
    return fraction >= 1.0 || (Random() % 1000000) < fraction * 1000000;
}

std::string Garbage(size_t length)
{
    std::string g(length, '\0');
    for (char &c : g)
        c = static_cast<char>(Random() & 0xFF);
    return g;
}

bool Enqueue(const std::string &bytes)
{
    if (g_queue.size() - g_sent + bytes.size() > kQueueLimit) {
        ++g_counters.dropped;
        return false;
    }
    if (g_sent > 0 && g_sent == g_queue.size()) {
        g_queue.clear();
        g_sent = 0;
    }
    g_queue += bytes;
    return true;
}

void FlipHexDigit(std::string &f, size_t at)
{
    if (at < f.size())
        f[at] = f[at] == '0' ? '1' : '0';
}

void CorruptChecksum(std::string &f, SimFrameKind kind)
{
    if (f.empty())
        return;
    switch (kind) {
    case SIM_FRAME_BINARY:
    case SIM_FRAME_RTCM3:
        f.back() = static_cast<char>(f.back() ^ 0x5A);
        break;
    case SIM_FRAME_NMEA:
    case SIM_FRAME_ASCII: {
        size_t star = f.rfind('*');
        if (star != std::string::npos)
            FlipHexDigit(f, star + 1);
        break;
    }
    case SIM_FRAME_RTCM2:
        // The last byte of the first word carries parity bits D25..D30.
        if (f.size() >= 5)
            f[4] = static_cast<char>(0x40 | ((f[4] ^ 0x01) & 0x3F));
        break;
    case SIM_FRAME_CMR:
        if (f.size() >= 2)
            f[f.size() - 2] = static_cast<char>(f[f.size() - 2] ^ 0x5A);
        break;
    default:
        break;
    }
}

}  // namespace

void SimOut_Init(int master_fd, uint32_t seed)
{
    g_fd = master_fd;
    g_rng = seed ? seed : 1;
}

int SimOut_SetFault(const std::string &text)
{
    std::string name = text;
    double fraction = 1.0;
    size_t sep = text.find_first_of(" :");
    if (sep != std::string::npos) {
        name = text.substr(0, sep);
        std::string rest = text.substr(sep + 1);
        char *end = nullptr;
        fraction = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str() || *end != '\0' || !(fraction > 0.0 && fraction <= 1.0))
            return -1;
    }
    SimFaultMode mode;
    if (name == "none")
        mode = SIM_FAULT_NONE;
    else if (name == "silence")
        mode = SIM_FAULT_SILENCE;
    else if (name == "garbage")
        mode = SIM_FAULT_GARBAGE;
    else if (name == "truncate")
        mode = SIM_FAULT_TRUNCATE;
    else if (name == "badcrc")
        mode = SIM_FAULT_BADCRC;
    else
        return -1;
    g_fault = mode;
    g_fraction = fraction;
    if (mode == SIM_FAULT_SILENCE && g_sent < g_queue.size()) {
        // Silence means silence from now on, not after the queue drains.
        g_queue.clear();
        g_sent = 0;
    }
    return 0;
}

std::string SimOut_FaultText()
{
    static const char *names[] = {"none", "silence", "garbage", "truncate", "badcrc"};
    std::string s = names[g_fault];
    if (g_fault != SIM_FAULT_NONE && g_fraction < 1.0) {
        char f[32];
        std::snprintf(f, sizeof f, ":%g", g_fraction);
        s += f;
    }
    return s;
}

void SimOut_SetSpeeds(int board_baud, int line_baud)
{
    g_board_baud = board_baud;
    g_line_baud = line_baud;
}

bool SimOut_Garbled()
{
    return g_board_baud != g_line_baud;
}

void SimOut_SetListening(bool listening)
{
    if (listening != g_listening) {
        g_queue.clear();
        g_sent = 0;
    }
    g_listening = listening;
}

bool SimOut_Frame(const std::string &bytes, SimFrameKind kind)
{
    if (bytes.empty())
        return false;
    if (!g_listening) {
        ++g_counters.unheard;
        return false;
    }
    if (g_fault == SIM_FAULT_SILENCE && Chance(g_fraction)) {
        ++g_counters.faulted;
        return false;
    }
    if (SimOut_Garbled()) {
        // A receiver at the wrong speed sees a different number of
        // characters, none of them the ones sent.
        double ratio = static_cast<double>(g_line_baud) / (g_board_baud > 0 ? g_board_baud : 1);
        size_t n = static_cast<size_t>(bytes.size() * ratio);
        n = n < 1 ? 1 : (n > bytes.size() * 8 ? bytes.size() * 8 : n);
        ++g_counters.garbled;
        Enqueue(Garbage(n));
        return false;
    }
    if (kind == SIM_FRAME_REPLY) {
        if (!Enqueue(bytes))
            return false;
        ++g_counters.frames;
        return true;
    }
    std::string f = bytes;
    bool faulted = false;
    switch (g_fault) {
    case SIM_FAULT_GARBAGE:
        if (Chance(g_fraction)) {
            Enqueue(Garbage(16 + Random() % 200));
            faulted = true;
        }
        break;
    case SIM_FAULT_TRUNCATE:
        if (f.size() > 1 && Chance(g_fraction)) {
            f.resize(1 + Random() % (f.size() - 1));
            faulted = true;
        }
        break;
    case SIM_FAULT_BADCRC:
        if (Chance(g_fraction)) {
            CorruptChecksum(f, kind);
            faulted = true;
        }
        break;
    default:
        break;
    }
    if (!Enqueue(f))
        return false;
    if (faulted)
        ++g_counters.faulted;
    else
        ++g_counters.frames;
    return !faulted;
}

void SimOut_Flush()
{
    while (g_fd >= 0 && g_sent < g_queue.size()) {
        ssize_t n = ::write(g_fd, g_queue.data() + g_sent, g_queue.size() - g_sent);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                std::fprintf(stderr, "oemsim: write to the line failed: %s\n", std::strerror(errno));
            break;
        }
        g_sent += static_cast<size_t>(n);
        g_counters.bytes += static_cast<uint64_t>(n);
    }
    if (g_sent == g_queue.size()) {
        g_queue.clear();
        g_sent = 0;
    } else if (g_sent > kQueueLimit / 2) {
        g_queue.erase(0, g_sent);
        g_sent = 0;
    }
}

bool SimOut_Pending()
{
    return g_sent < g_queue.size();
}

const SimOutCounters &SimOut_Counters()
{
    return g_counters;
}
