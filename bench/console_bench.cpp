// What the browser console asks of the controller, per event: one GGA into
// the position ring (two pwrite calls), one log line with its copy in the
// run folder (stdout to /dev/null here) and, on the console's side, one read
// of a full ring.
//   build/bench/receiver_bench --benchmark_filter=Console
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "gnss/position_ring.h"
#include "gnss/status_decoders.h"

namespace {

std::string Folder()
{
    char pattern[] = "/tmp/console-bench.XXXXXX";
    const char *made = ::mkdtemp(pattern);
    return made ? made : "/tmp";
}

GGAInfo Fix()
{
    GGAInfo gga{};
    gga.latitude = 3552.3796;
    gga.lat_hemisphere = 'N';
    gga.longitude = 13823.3797;
    gga.lon_hemisphere = 'E';
    gga.quality = 4;
    gga.satellites = 14;
    gga.altitude = 964.6;
    gga.utc = 21412.0f;
    return gga;
}

void BM_ConsolePositionRingAdd(benchmark::State &state)
{
    std::string folder = Folder();
    PositionRing_Open(folder + "/positions", PositionRing_NowMs());
    GGAInfo gga = Fix();
    int64_t t = 0;
    for (auto _ : state)
        PositionRing_Add(gga, ++t);
    PositionRing_Close();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ConsolePositionRingAdd);

void BM_ConsoleLogLine(benchmark::State &state)
{
    std::string folder = Folder();
    // The console lines go nowhere; the report still goes to the terminal.
    std::fflush(stdout);
    int terminal = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    if (state.range(0))
        Log_OpenCopy(folder + "/j6.log", LOG_COPY_PART_BYTES);
    int n = 0;
    for (auto _ : state)
        Log_Print(1, "/src/net/tcp_server.cpp", "TCPServerInitListenSocket", 362, "port %d: %s", ++n,
                  "Address already in use");
    Log_CloseCopy();
    std::fflush(stdout);
    ::dup2(terminal, STDOUT_FILENO);
    ::close(terminal);
    ::close(null);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ConsoleLogLine)->Arg(0)->Arg(1)->ArgName("copy");

void BM_ConsoleReadFullRing(benchmark::State &state)
{
    std::string folder = Folder();
    std::string path = folder + "/positions";
    PositionRing_Open(path, 0);
    GGAInfo gga = Fix();
    for (uint32_t i = 0; i < POSITION_RING_CAPACITY + 10; ++i)
        PositionRing_Add(gga, i * 1000);
    PositionRing_Close();
    PositionRingView view;
    for (auto _ : state) {
        PositionRing_Read(path, &view);
        benchmark::DoNotOptimize(view.entries.size());
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ConsoleReadFullRing)->Unit(benchmark::kMicrosecond);

}  // namespace
