// The RINEX path on the OEMV recording: range messages to staged observation
// epochs and ephemeris messages to staged navigation records, with the
// staging buffers emptied after every frame as the file storage does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "record/record_config.h"
#include "record/rinex_nav.h"
#include "record/rinex_obs.h"

namespace {

uint32_t Crc32(const uint8_t *data, size_t length)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

struct Frames {
    std::vector<std::vector<uint8_t>> range, ephemeris;
};

// Complete frames (sync, lengths and CRC-32) of the recording.
const Frames &Recording()
{
    static const Frames frames = [] {
        Frames out;
        std::ifstream in(std::string(RECEIVER_SOURCE_DIR) + "/data/oemv_200911218.gps", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string data = s.str();
        const auto *p = reinterpret_cast<const uint8_t *>(data.data());
        size_t i = 0;
        while (i + 28 <= data.size()) {
            size_t total = 28 + (p[i + 8] | (p[i + 9] << 8)) + 4;
            if (p[i] != 0xAA || p[i + 1] != 0x44 || p[i + 2] != 0x12 || p[i + 3] != 28 || i + total > data.size()) {
                ++i;
                continue;
            }
            uint32_t crc;
            std::memcpy(&crc, p + i + total - 4, 4);
            if (Crc32(p + i, total - 4) != crc) {
                ++i;
                continue;
            }
            uint16_t id = static_cast<uint16_t>(p[i + 4] | (p[i + 5] << 8));
            std::vector<uint8_t> frame(p + i, p + i + total);
            if (id == 140)
                out.range.push_back(frame);
            else if (id == 41 || id == 723)
                out.ephemeris.push_back(frame);
            i += total;
        }
        return out;
    }();
    return frames;
}

std::unique_ptr<RecordConfig> NewRecordUser(bool version3)
{
    auto rec = std::make_unique<RecordConfig>();
    Storage_InitRecordConfigPara(rec.get());
    Storage_InitRinexStorageBuf(rec.get());
    for (uint32_t &pending : rec->RinexHead.HeadPending)
        pending = 1;
    rec->RinexHead.VersionSelect = version3 ? 1 : 0;
    rec->RinexHead.Interval = 1.0;
    GetRinexVersion(rec.get());
    return rec;
}

void EmptyStaging(RecordConfig *rec, size_t *bytes)
{
    for (RinexRecInfo &file : rec->Rinex) {
        *bytes += file.TmpBuf.Length;
        file.TmpBuf.Length = 0;
        file.TmpBuf.IsRenew = 0;
    }
}

void BM_RangeCmpToStagedEpochs(benchmark::State &state)
{
    const Frames &frames = Recording();
    auto rec = NewRecordUser(state.range(0) == 3);
    size_t in_bytes = 0, out_bytes = 0;
    for (auto _ : state) {
        for (const std::vector<uint8_t> &f : frames.range) {
            benchmark::DoNotOptimize(bProcessEpoch(f.data(), f.size(), rec.get()));
            EmptyStaging(rec.get(), &out_bytes);
            in_bytes += f.size();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.range.size()));
    state.SetBytesProcessed(static_cast<int64_t>(in_bytes));
    state.counters["text_bytes_per_epoch"] =
        benchmark::Counter(static_cast<double>(out_bytes) / (state.iterations() * frames.range.size()));
}
BENCHMARK(BM_RangeCmpToStagedEpochs)->Arg(3)->Arg(2)->ArgName("rinex");

void BM_DecodeNovatelRange(benchmark::State &state)
{
    const Frames &frames = Recording();
    auto epoch = std::make_unique<CEpoch>();
    for (auto _ : state) {
        for (const std::vector<uint8_t> &f : frames.range)
            benchmark::DoNotOptimize(DecodeNovatelRange(f.data(), f.size(), epoch.get()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.range.size()));
}
BENCHMARK(BM_DecodeNovatelRange);

void BM_EphemerisToStagedRecords(benchmark::State &state)
{
    const Frames &frames = Recording();
    auto rec = NewRecordUser(state.range(0) == 3);
    size_t out_bytes = 0;
    for (auto _ : state) {
        for (const std::vector<uint8_t> &f : frames.ephemeris) {
            benchmark::DoNotOptimize(bProcessEphemeris(f.data(), f.size(), rec.get()));
            EmptyStaging(rec.get(), &out_bytes);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.ephemeris.size()));
    state.counters["text_bytes_per_record"] =
        benchmark::Counter(static_cast<double>(out_bytes) / (state.iterations() * frames.ephemeris.size()));
}
BENCHMARK(BM_EphemerisToStagedRecords)->Arg(3)->Arg(2)->ArgName("rinex");

}  // namespace
