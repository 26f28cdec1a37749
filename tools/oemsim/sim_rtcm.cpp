#include "tools/oemsim/sim_rtcm.h"

#include <fstream>
#include <iterator>
#include <map>

#include "tools/oemsim/sim_checksum.h"

namespace {

struct Rtcm2Message {
    int type;
    int zcount;
    std::vector<uint32_t> words;  // data bits of every word, header included
};

std::vector<uint8_t> g_rtcm3_bytes;
std::map<int, std::vector<std::pair<size_t, size_t>>> g_rtcm3;        // number -> (offset, length)
std::map<int, std::vector<std::vector<Rtcm2Message>>> g_rtcm2;       // type -> epochs of messages
unsigned g_rtcm2_prev;  // D29*, D30* of the last word written

bool ReadAll(const std::string &path, std::vector<uint8_t> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int SimRtcm_Load3(const std::string &path)
{
    g_rtcm3.clear();
    if (!ReadAll(path, &g_rtcm3_bytes))
        return -1;
    const std::vector<uint8_t> &b = g_rtcm3_bytes;
    int count = 0;
    size_t i = 0;
    while (i + 6 <= b.size()) {
        if (b[i] != 0xD3 || (b[i + 1] & 0xFC)) {
            ++i;
            continue;
        }
        size_t length = ((b[i + 1] & 3u) << 8) | b[i + 2];
        size_t total = length + 6;
        if (length < 2 || i + total > b.size() || SimSum_Crc24q(&b[i], total) != 0) {
            ++i;
            continue;
        }
        int number = (b[i + 3] << 4) | (b[i + 4] >> 4);
        g_rtcm3[number].emplace_back(i, total);
        ++count;
        i += total;
    }
    return count;
}

int SimRtcm_Load2(const std::string &path)
{
    g_rtcm2.clear();
    std::vector<uint8_t> bytes;
    if (!ReadAll(path, &bytes))
        return -1;
    // The bit stream, first bit of each byte in its least significant bit;
    // a byte outside the six-of-eight form breaks the stream.
    std::vector<int8_t> bits;
    bits.reserve(bytes.size() * 6);
    for (uint8_t x : bytes) {
        if ((x & 0xC0) != 0x40) {
            bits.push_back(-1);
            continue;
        }
        for (int k = 0; k < 6; ++k)
            bits.push_back(static_cast<int8_t>((x >> k) & 1));
    }
    auto word_at = [&bits](size_t at, uint32_t *word) {
        if (at + 30 > bits.size())
            return false;
        uint32_t w = 0;
        for (size_t k = 0; k < 30; ++k) {
            if (bits[at + k] < 0)
                return false;
            w = (w << 1) | static_cast<uint32_t>(bits[at + k]);
        }
        *word = w;
        return true;
    };
    int count = 0;
    size_t i = 0;
    while (i + 60 <= bits.size()) {
        bool found = false;
        uint32_t w1 = 0;
        if (word_at(i, &w1)) {
            for (unsigned prev = 0; prev < 4 && !found; ++prev) {
                uint32_t d1 = 0;
                if (!SimSum_Rtcm2Decode(w1, prev, &d1) || (d1 >> 16) != 0x66)
                    continue;
                uint32_t w2 = 0, d2 = 0;
                if (!word_at(i + 30, &w2) || !SimSum_Rtcm2Decode(w2, w1 & 3, &d2))
                    continue;
                Rtcm2Message m{static_cast<int>((d1 >> 10) & 0x3F), static_cast<int>(d2 >> 11), {d1, d2}};
                size_t n = (d2 >> 3) & 0x1F;
                uint32_t last = w2;
                bool good = true;
                for (size_t k = 0; k < n && good; ++k) {
                    uint32_t w = 0, d = 0;
                    good = word_at(i + 60 + 30 * k, &w) && SimSum_Rtcm2Decode(w, last & 3, &d);
                    m.words.push_back(d);
                    last = w;
                }
                if (!good)
                    continue;
                auto &epochs = g_rtcm2[m.type];
                if (epochs.empty() || epochs.back().front().zcount != m.zcount)
                    epochs.emplace_back();
                epochs.back().push_back(std::move(m));
                ++count;
                i += 30 * (2 + n);
                found = true;
            }
        }
        if (!found)
            ++i;
    }
    return count;
}

bool SimRtcm_Has3(int number)
{
    return g_rtcm3.count(number) != 0;
}

bool SimRtcm_Has2(int type)
{
    return g_rtcm2.count(type) != 0;
}

std::string SimRtcm_Next3(int number, size_t *cursor)
{
    auto it = g_rtcm3.find(number);
    if (it == g_rtcm3.end() || it->second.empty())
        return {};
    auto [offset, length] = it->second[*cursor % it->second.size()];
    ++*cursor;
    return std::string(reinterpret_cast<const char *>(&g_rtcm3_bytes[offset]), length);
}

std::vector<std::string> SimRtcm_Next2(int type, size_t *cursor)
{
    std::vector<std::string> out;
    auto it = g_rtcm2.find(type);
    if (it == g_rtcm2.end() || it->second.empty())
        return out;
    const auto &epoch = it->second[*cursor % it->second.size()];
    ++*cursor;
    for (const Rtcm2Message &m : epoch) {
        std::string bytes;
        for (uint32_t d : m.words) {
            uint32_t w = SimSum_Rtcm2Encode(d, g_rtcm2_prev);
            g_rtcm2_prev = w & 3;
            for (int b = 0; b < 5; ++b) {
                uint8_t x = 0x40;
                for (int k = 0; k < 6; ++k)
                    x |= static_cast<uint8_t>(((w >> (29 - (6 * b + k))) & 1) << k);
                bytes.push_back(static_cast<char>(x));
            }
        }
        out.push_back(std::move(bytes));
    }
    return out;
}

std::string SimRtcm_Summary()
{
    std::string s = "rtcm3";
    for (auto &[n, frames] : g_rtcm3)
        s += " " + std::to_string(n) + "x" + std::to_string(frames.size());
    s += "; rtcm2";
    for (auto &[t, epochs] : g_rtcm2)
        s += " " + std::to_string(t) + "x" + std::to_string(epochs.size());
    return s;
}
