// Throughput of the per-byte dispatch over the recorded OEM board streams.
//   build/bench/framing_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/wiring.h"
#include "core/share_memory.h"
#include "gnss/dispatch.h"
#include "platform/platform.h"

namespace {

std::string ReadRecording(const char *name)
{
    std::ifstream in(std::string(RECEIVER_SOURCE_DIR) + "/data/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The recording repeated to at least `size` bytes.
std::string Repeated(const std::string &once, size_t size)
{
    std::string out;
    if (once.empty())
        return out;
    out.reserve(size + once.size());
    while (out.size() < size)
        out += once;
    return out;
}

// Status decoders write into the GNSS information segment as in the
// controller: segments under a private host root for the run.
struct Segments {
    Segments()
    {
        char pattern[] = "/tmp/framing-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        root = pattern;
        Platform_InitWithRoot(root);
        InitShareMemory();
        App_Wire();
    }
    ~Segments()
    {
        RemoveShareMemory(&TolvanConfig);
        RemoveShareMemory(&TolvanMonitor);
        RemoveShareMemory(&TolvanGNSS);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        Platform_InitWithRoot("");
    }
    std::string root;
};

void Dispatch(benchmark::State &state, const std::string &stream, bool per_byte)
{
    if (stream.empty()) {
        state.SkipWithError("recording not found");
        return;
    }
    auto framer = std::make_unique<GNSSFramerState>();
    GNSS_FramerInit(framer.get());
    const auto *data = reinterpret_cast<const uint8_t *>(stream.data());
    for (auto _ : state) {
        if (per_byte) {
            for (size_t i = 0; i < stream.size(); ++i)
                GNSS_DispatchByte(framer.get(), data[i]);
        } else {
            GNSS_DispatchBytes(framer.get(), data, stream.size());
        }
        benchmark::DoNotOptimize(framer->sync);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

constexpr size_t kStreamSize = 32u << 20;

void BM_DispatchOemv(benchmark::State &state)
{
    static const std::string stream = Repeated(ReadRecording("oemv_200911218.gps"), kStreamSize);
    Dispatch(state, stream, state.range(0) != 0);
}

void BM_DispatchRtcm3(benchmark::State &state)
{
    static const std::string stream = Repeated(ReadRecording("testglo.rtcm3"), kStreamSize);
    Dispatch(state, stream, state.range(0) != 0);
}

void BM_DispatchRtcm2(benchmark::State &state)
{
    static const std::string stream = Repeated(ReadRecording("testglo.rtcm2"), kStreamSize);
    Dispatch(state, stream, state.range(0) != 0);
}

}  // namespace

// Argument 1: byte by byte as the handler thread feeds it; 0: run by run.
BENCHMARK(BM_DispatchOemv)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchRtcm3)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchRtcm2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    Segments segments;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
