#include "tools/oemsim/sim_recording.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "tools/oemsim/sim_checksum.h"

SimRecording g_recording;

namespace {

constexpr int kIdBestpos = 42;
constexpr int kIdRangecmp = 140;

uint16_t U16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

template <typename T> T Get(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

SimPosition DecodePosition(const uint8_t *body, size_t length)
{
    SimPosition p{};
    if (length < 72)
        return p;
    p.valid = true;
    p.sol_status = Get<uint32_t>(body);
    p.pos_type = Get<uint32_t>(body + 4);
    p.lat = Get<double>(body + 8);
    p.lon = Get<double>(body + 16);
    p.hgt = Get<double>(body + 24);
    p.undulation = Get<float>(body + 32);
    p.datum = Get<uint32_t>(body + 36);
    p.lat_sd = Get<float>(body + 40);
    p.lon_sd = Get<float>(body + 44);
    p.hgt_sd = Get<float>(body + 48);
    std::memcpy(p.station, body + 52, 4);
    p.station[4] = 0;
    p.diff_age = Get<float>(body + 56);
    p.sol_age = Get<float>(body + 60);
    p.svs = body[64];
    p.soln_svs = body[65];
    p.soln_l1 = body[66];
    p.soln_multi = body[67];
    p.reserved = body[68];
    p.ext_status = body[69];
    p.galbds_mask = body[70];
    p.gpsglo_mask = body[71];
    return p;
}

// Compressed range records: 24 bytes each after a count.
std::vector<SimSatellite> DecodeRanges(const uint8_t *body, size_t length)
{
    std::vector<SimSatellite> sats;
    if (length < 4)
        return sats;
    uint32_t count = U32(body);
    for (uint32_t i = 0; i < count && 4 + (i + 1) * 24 <= length; ++i) {
        const uint8_t *r = body + 4 + i * 24;
        uint32_t status = U32(r);
        auto bits = [r](int first, int width) {
            uint64_t v = 0;
            for (int b = 0; b < width; ++b) {
                int bit = first + b;
                v |= static_cast<uint64_t>((r[bit / 8] >> (bit % 8)) & 1) << b;
            }
            return v;
        };
        int prn = static_cast<int>(bits(136, 8));
        int system = static_cast<int>((status >> 16) & 7);
        int signal = static_cast<int>((status >> 21) & 31);
        int cn0 = static_cast<int>(bits(165, 5)) + 20;
        bool l1 = signal == 0;
        auto it = std::find_if(sats.begin(), sats.end(),
                               [&](const SimSatellite &s) { return s.prn == prn && s.system == system; });
        if (it == sats.end()) {
            sats.push_back(SimSatellite{prn, system, {0, 0}, 0, 0, 0});
            it = sats.end() - 1;
        }
        if (l1) {
            it->cn0[0] = cn0;
            it->lock_s = static_cast<double>(bits(144, 21)) / 32.0;
            it->pseudorange = static_cast<double>(bits(60, 36)) / 128.0;
            int64_t adr = static_cast<int32_t>(bits(96, 32));
            it->adr = static_cast<double>(adr) / 256.0;
        } else {
            it->cn0[1] = cn0;
        }
    }
    return sats;
}

}  // namespace

int SimRec_Load(const std::string &path)
{
    SimRecording &rec = g_recording;
    rec = SimRecording{};
    rec.path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return -1;
    rec.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    struct Found {
        int id;
        int64_t time;
        SimFrameRef ref;
    };
    std::vector<Found> found;
    const std::vector<uint8_t> &b = rec.bytes;
    size_t i = 0;
    while (i + 28 <= b.size()) {
        if (!(b[i] == 0xAA && b[i + 1] == 0x44 && b[i + 2] == 0x12)) {
            ++i;
            continue;
        }
        size_t header = b[i + 3];
        size_t body = U16(&b[i + 8]);
        size_t total = header + body + 4;
        if (header != 28 || i + total > b.size() || SimSum_Crc32(&b[i], total) != 0) {
            ++rec.frames_skipped;
            ++i;
            continue;
        }
        ++rec.frames_total;
        int week = U16(&b[i + 14]);
        if (week == 0) {
            // Logged before the receiver knew the time: nothing to replay.
            ++rec.frames_skipped;
        } else {
            int64_t t = static_cast<int64_t>(week) * 604800000 + U32(&b[i + 16]);
            found.push_back(Found{U16(&b[i + 4]), t, SimFrameRef{static_cast<uint32_t>(i), static_cast<uint32_t>(total)}});
        }
        i += total;
    }
    if (found.empty())
        return -1;

    // Epochs are the times of the observation and position logs.
    std::set<int64_t> epoch_times;
    for (const Found &f : found)
        if (f.id == kIdRangecmp || f.id == kIdBestpos)
            epoch_times.insert(f.time);
    if (epoch_times.empty())
        for (const Found &f : found)
            epoch_times.insert(f.time);

    std::map<int, std::vector<const Found *>> by_id;
    for (const Found &f : found)
        by_id[f.id].push_back(&f);

    std::map<int64_t, size_t> epoch_index;
    for (int64_t t : epoch_times) {
        epoch_index[t] = rec.epochs.size();
        rec.epochs.push_back(SimEpoch{t, {}, {}, {}});
    }
    for (auto &[id, frames] : by_id) {
        std::set<int64_t> times;
        bool once_per_epoch = frames.size() * 2 >= epoch_times.size();
        for (const Found *f : frames)
            if (!epoch_times.count(f->time) || !times.insert(f->time).second)
                once_per_epoch = false;
        if (once_per_epoch) {
            for (const Found *f : frames)
                rec.epochs[epoch_index[f->time]].frames.emplace_back(id, f->ref);
        } else {
            std::vector<SimFrameRef> refs;
            for (const Found *f : frames)
                refs.push_back(f->ref);
            rec.sets.emplace_back(id, std::move(refs));
        }
    }
    for (SimEpoch &e : rec.epochs) {
        for (auto &[id, ref] : e.frames) {
            const uint8_t *body = &b[ref.offset + 28];
            size_t length = ref.length - 32;
            if (id == kIdBestpos)
                e.position = DecodePosition(body, length);
            else if (id == kIdRangecmp)
                e.satellites = DecodeRanges(body, length);
        }
    }
    // Epochs without a position or ranges borrow the previous epoch's.
    for (size_t k = 1; k < rec.epochs.size(); ++k) {
        if (!rec.epochs[k].position.valid)
            rec.epochs[k].position = rec.epochs[k - 1].position;
        if (rec.epochs[k].satellites.empty())
            rec.epochs[k].satellites = rec.epochs[k - 1].satellites;
    }
    return 0;
}

int64_t SimRec_FirstTime()
{
    return g_recording.epochs.empty() ? 0 : g_recording.epochs.front().gps_ms;
}

static int64_t SpanMs()
{
    return static_cast<int64_t>(g_recording.epochs.size()) * 1000;
}

const SimEpoch &SimRec_EpochAt(int64_t gps_ms, int64_t start_gps_ms)
{
    int64_t n = static_cast<int64_t>(g_recording.epochs.size());
    int64_t elapsed_s = gps_ms - start_gps_ms;
    elapsed_s = elapsed_s >= 0 ? elapsed_s / 1000 : (elapsed_s - 999) / 1000;
    int64_t k = ((elapsed_s % n) + n) % n;
    return g_recording.epochs[static_cast<size_t>(k)];
}

int64_t SimRec_LoopAt(int64_t gps_ms, int64_t start_gps_ms)
{
    int64_t span = SpanMs();
    if (span <= 0)
        return 0;
    int64_t elapsed = gps_ms - start_gps_ms;
    return elapsed >= 0 ? elapsed / span : (elapsed - span + 1) / span;
}

const SimFrameRef *SimRec_EpochFrame(const SimEpoch &epoch, int id)
{
    const SimRecording &rec = g_recording;
    size_t n = rec.epochs.size();
    size_t k = static_cast<size_t>(&epoch - rec.epochs.data());
    for (size_t step = 0; step < n; ++step) {
        const SimEpoch &e = rec.epochs[(k + n - step) % n];
        for (const auto &[fid, ref] : e.frames)
            if (fid == id)
                return &ref;
    }
    return nullptr;
}

const std::vector<SimFrameRef> *SimRec_Set(int id)
{
    for (const auto &[sid, refs] : g_recording.sets)
        if (sid == id)
            return &refs;
    return nullptr;
}

bool SimRec_HasLog(int id)
{
    if (SimRec_Set(id))
        return true;
    return !g_recording.epochs.empty() && SimRec_EpochFrame(g_recording.epochs.front(), id) != nullptr;
}
