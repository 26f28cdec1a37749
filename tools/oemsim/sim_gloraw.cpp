#include "tools/oemsim/sim_gloraw.h"

#include <cmath>
#include <cstring>

#include "tools/oemsim/sim_checksum.h"

namespace {

constexpr int kIdGloEphemeris = 723;
constexpr int kIdGloRawEphem = 792;
constexpr size_t kHeader = 28;

template <typename T> T Get(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void Put(std::string &s, size_t at, T v)
{
    std::memcpy(&s[at], &v, sizeof v);
}

// A string of 85 bits, bit 85 (the idle bit, always 0) first, in 11 bytes
// with the most significant bit first.
struct GloString {
    uint8_t bytes[11] = {};
    // Field whose first (most significant) bit is ICD bit `icd_bit`.
    void Set(int icd_bit, int length, uint64_t value)
    {
        for (int i = 0; i < length; ++i) {
            int position = 85 - icd_bit + i;
            if ((value >> (length - 1 - i)) & 1)
                bytes[position / 8] |= static_cast<uint8_t>(0x80 >> (position % 8));
        }
    }
    void SetSignMagnitude(int icd_bit, int length, double scaled)
    {
        uint64_t magnitude = static_cast<uint64_t>(std::llround(std::fabs(scaled)));
        uint64_t limit = (uint64_t{1} << (length - 1)) - 1;
        if (magnitude > limit)
            magnitude = limit;
        Set(icd_bit, 1, scaled < 0 && magnitude ? 1 : 0);
        Set(icd_bit - 1, length - 1, magnitude);
    }
};

}  // namespace

std::string SimGloRaw_FromDecoded(const uint8_t *frame, size_t length)
{
    if (length < kHeader + 144 + 4 || Get<uint16_t>(frame + 4) != kIdGloEphemeris)
        return {};
    const uint8_t *b = frame + kHeader;
    uint16_t sloto = Get<uint16_t>(b);
    uint16_t freqo = Get<uint16_t>(b + 2);
    uint16_t week = Get<uint16_t>(b + 6);
    uint32_t ref_ms = Get<uint32_t>(b + 8);
    uint32_t issue = Get<uint32_t>(b + 20);
    uint32_t health = Get<uint32_t>(b + 24);
    double pos[3], vel[3], acc[3];
    for (int i = 0; i < 3; ++i) {
        pos[i] = Get<double>(b + 28 + 8 * i) / 1000.0;  // km
        vel[i] = Get<double>(b + 52 + 8 * i) / 1000.0;  // km/s
        acc[i] = Get<double>(b + 76 + 8 * i) / 1000.0;  // km/s2
    }
    double tau_n = Get<double>(b + 100);
    double gamma_n = Get<double>(b + 116);
    uint32_t tk = Get<uint32_t>(b + 124) % 86400;  // Moscow time of day
    uint32_t age = Get<uint32_t>(b + 136);

    GloString s[4];
    for (int i = 0; i < 3; ++i) {
        s[i].Set(84, 4, static_cast<uint64_t>(i + 1));
        s[i].SetSignMagnitude(64, 24, std::ldexp(vel[i], 20));
        s[i].SetSignMagnitude(40, 5, std::ldexp(acc[i], 30));
        s[i].SetSignMagnitude(35, 27, std::ldexp(pos[i], 11));
    }
    s[0].Set(76, 5, tk / 3600);
    s[0].Set(71, 6, tk % 3600 / 60);
    s[0].Set(65, 1, tk % 60 >= 30 ? 1 : 0);
    s[1].Set(80, 3, health ? 4 : 0);  // Bn: its top bit is the health flag
    s[1].Set(76, 7, issue % 128);     // tb in 15-minute intervals
    s[2].SetSignMagnitude(79, 11, std::ldexp(gamma_n, 40));
    s[3].Set(84, 4, 4);
    s[3].SetSignMagnitude(80, 22, std::ldexp(tau_n, 30));
    s[3].Set(53, 5, age % 32);

    std::string f(frame, frame + kHeader);
    std::string body(20 + 4 * 12, '\0');
    Put<uint16_t>(body, 0, sloto);
    Put<uint16_t>(body, 2, freqo);
    Put<uint32_t>(body, 8, week);
    Put<uint32_t>(body, 12, ref_ms);
    Put<uint32_t>(body, 16, 4);
    for (int i = 0; i < 4; ++i)
        std::memcpy(&body[20 + 12 * i], s[i].bytes, 11);
    f += body;
    Put<uint16_t>(f, 4, static_cast<uint16_t>(kIdGloRawEphem));
    Put<uint16_t>(f, 8, static_cast<uint16_t>(body.size()));
    f.append(4, '\0');
    Put<uint32_t>(f, f.size() - 4, SimSum_Crc32(reinterpret_cast<const uint8_t *>(f.data()), f.size() - 4));
    return f;
}

int SimGloRaw_AddToRecording(SimRecording *rec)
{
    if (SimRec_Set(kIdGloRawEphem))
        return 0;
    std::vector<SimFrameRef> decoded;
    if (const auto *set = SimRec_Set(kIdGloEphemeris))
        decoded = *set;
    for (const SimEpoch &e : rec->epochs)
        for (const auto &[id, ref] : e.frames)
            if (id == kIdGloEphemeris)
                decoded.push_back(ref);
    std::vector<SimFrameRef> made;
    for (const SimFrameRef &ref : decoded) {
        std::string raw = SimGloRaw_FromDecoded(&rec->bytes[ref.offset], ref.length);
        if (raw.empty())
            continue;
        made.push_back(SimFrameRef{static_cast<uint32_t>(rec->bytes.size()), static_cast<uint32_t>(raw.size())});
        rec->bytes.insert(rec->bytes.end(), raw.begin(), raw.end());
    }
    int count = static_cast<int>(made.size());
    if (count > 0)
        rec->sets.emplace_back(kIdGloRawEphem, std::move(made));
    return count;
}
