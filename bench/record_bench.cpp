// The recording path on the OEMV recording repeated to tens of megabytes
// (each repetition a minute later): bytes framed and handed to a record user
// that writes a raw file or a RINEX set to a card under a private host root,
// next to RTKLIB's convbin converting the same bytes, and the resident
// memory of the two record users' static buffers.
// field_cadence:0 writes at the flush threshold only (the processing cost);
// field_cadence:1 steps the record users once per second of recording, with
// their once-a-second writes and five-second syncs.
//   build/bench/receiver_bench --benchmark_filter=Record
#include <benchmark/benchmark.h>

#include <atomic>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/wiring.h"
#include "core/share_memory.h"
#include "gnss/checksum.h"
#include "gnss/dispatch.h"
#include "gnss/status_decoders.h"
#include "platform/platform.h"
#include "record/raw_data.h"
#include "record/record_manager.h"

extern char **environ;

namespace {

constexpr size_t kStreamBytes = 32u << 20;
constexpr size_t kChunk = 64u << 10;
// The stream holds the 256 KiB recording once a minute: about this many
// bytes per second of recording.  With the field cadence the record users
// step once per second of it on their own clock, so that their once-a-second
// writes and five-second syncs happen as often per byte as in the field
// (compressed in time: the syncs then weigh far more than in the field).
constexpr size_t kSecondBytes = (256u << 10) / 60;
std::atomic<uint64_t> g_record_clock_ms{0};
uint64_t RecordClock() { return g_record_clock_ms.load(); }

// Valid binary frames of the recording, repeated with their GPS time moved
// on by a minute per repetition (CRC resealed).
const std::string &Stream()
{
    static const std::string stream = [] {
        std::ifstream in(std::string(RECEIVER_SOURCE_DIR) + "/data/oemv_200911218.gps", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string data = s.str();
        std::vector<std::string> frames;
        const auto *p = reinterpret_cast<const uint8_t *>(data.data());
        for (size_t i = 0; i + 28 <= data.size();) {
            size_t total = 28u + (p[i + 8] | (p[i + 9] << 8)) + 4u;
            if (p[i] != 0xAA || p[i + 1] != 0x44 || p[i + 2] != 0x12 || i + total > data.size() ||
                CalCRC(p + i, total) != 0) {
                ++i;
                continue;
            }
            frames.emplace_back(data, i, total);
            i += total;
        }
        std::string out;
        out.reserve(kStreamBytes + data.size());
        for (uint32_t rep = 0; out.size() < kStreamBytes; ++rep) {
            for (std::string f : frames) {
                uint32_t ms;
                std::memcpy(&ms, f.data() + 16, 4);
                ms += rep * 60000u;
                std::memcpy(f.data() + 16, &ms, 4);
                uint32_t crc = CalCRC(f.data(), f.size() - 4);
                std::memcpy(f.data() + f.size() - 4, &crc, 4);
                out += f;
            }
        }
        return out;
    }();
    return stream;
}

// Segments, the card and a configured record user under a private root.
struct Session {
    std::string root;
    Session()
    {
        char pattern[] = "/tmp/record-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        root = pattern;
        std::filesystem::create_directories(root + "/mnt/mmc/mmcblk0");
        Platform_InitWithRoot(root);
        InitShareMemory();
        App_Wire();
        FileDeleteSemaphoreCreat();
        FileDeleteSemaphoreInit();
        once_write_date.store(0);
        float card = 1e6f;
        SetMonitorParaToShareMemory(MONITOR_CARD_FREE_SPACE, &card);
        ConfigRecord *cfg = Config_Record(&TolvanConfig);
        std::snprintf(cfg->StationID, sizeof cfg->StationID, "%s", "BENCH");
        for (int user = 1; user <= 2; ++user) {
            RecordChannelBlock &c = cfg->Rec[user - 1];
            std::snprintf(c.RecFolderName, sizeof c.RecFolderName, "REC%d", user);
            c.RecInterval = 24.0f;
            c.RecMaxSpace = 1000000000;
            c.DS.hdr.Enable = 1;
            c.DS.hdr.Type = DS_GROUP_CUSTOM;
            const uint16_t ids[] = {140, 41, 71, 412, 712, 723, 792, 1122};
            for (size_t i = 0; i < 8; ++i)
                c.DS.CUSTOM[i] = DSMsgEntry{ids[i], static_cast<int8_t>(i == 0 ? 1 : -128), 0, 0, 1, {}};
        }
        for (int system : {ITEM_GPS_ENABLE, ITEM_BDS_ENABLE, ITEM_GLO_ENABLE, ITEM_GAL_ENABLE}) {
            uint8_t on = 1;
            SetReceiverConfigParaToShareMemory(system, &on);  // also tells the snapshots of the writes above
        }
        ZDAInfo zda{};
        zda.utc = 230710.0f;
        zda.day = 18;
        zda.month = 12;
        zda.year = 2009;
        SetGNSSInfoToShareMemory(GNSS_ITEM_ZDA, &zda);
        GGAInfo gga{};
        gga.utc = 230710.0f;
        gga.quality = 1;
        SetGNSSInfoToShareMemory(GNSS_ITEM_GGA, &gga);
        Record_SetClockFunction(RecordClock);
        Record_InitUser(1);
        Record_InitUser(2);
    }
    ~Session()
    {
        for (int user = 1; user <= 2; ++user) {
            Storage_CloseFile(&RecUsr[user - 1], user);
            Record_ReleaseUser(user);
        }
        Record_SetClockFunction(nullptr);
        FileDeleteSemaphoreDelete();
        RemoveShareMemory(&TolvanConfig);
        RemoveShareMemory(&TolvanMonitor);
        RemoveShareMemory(&TolvanGNSS);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        Platform_InitWithRoot("");
    }
    static void SetFileType(int user, int type)
    {
        Config_Record(&TolvanConfig)->Rec[user - 1].FileType = type;
        Config_NoteChange();
    }
};

// Resident bytes of the two record users (their pages that were touched).
size_t ResidentRecordUsers()
{
    long page = ::sysconf(_SC_PAGESIZE);
    auto start = reinterpret_cast<uintptr_t>(&RecUsr[0]) & ~static_cast<uintptr_t>(page - 1);
    auto end = reinterpret_cast<uintptr_t>(&RecUsr[2]);
    size_t pages = (end - start + page - 1) / page;
    std::vector<unsigned char> vec(pages);
    if (::mincore(reinterpret_cast<void *>(start), end - start, vec.data()) != 0)
        return 0;
    size_t resident = 0;
    for (unsigned char v : vec)
        resident += (v & 1) ? static_cast<size_t>(page) : 0;
    return resident;
}

// One file set from the first byte to the close: framing, admission,
// buffering, RINEX formatting where selected, writes to the card.
void BM_RecordFromBytes(benchmark::State &state)
{
    const std::string &stream = Stream();
    int file_type = static_cast<int>(state.range(0));
    bool field = state.range(1) != 0;  // 0: writes at the flush threshold only
    size_t chunk = field ? kSecondBytes : kChunk;
    Session session;
    Session::SetFileType(1, file_type);
    auto framer = std::make_unique<GNSSFramerState>();
    size_t written = 0;
    for (auto _ : state) {
        SetReceiverRecUsrState(1, 1);
        Storage_StaticFile(&RecUsr[0], 1);
        GNSS_FramerInit(framer.get());
        std::string name = RecUsr[0].FileType == 1 ? RecUsr[0].TVBRecInfo.FileName : RecUsr[0].Rinex[RINEX_FILE_OBS].FileName;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            size_t n = std::min(chunk, stream.size() - at);
            GNSS_DispatchBytes(framer.get(), reinterpret_cast<const uint8_t *>(stream.data()) + at, n);
            if (field)
                g_record_clock_ms.fetch_add(1000);
            Storage_StaticFile(&RecUsr[0], 1);
        }
        SetReceiverRecUsrState(1, 0);
        Storage_StaticFile(&RecUsr[0], 1);
        written = std::filesystem::file_size(Platform_Path(name));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["input_MB"] = static_cast<double>(stream.size()) / 1048576.0;
    state.counters["main_file_MB"] = static_cast<double>(written) / 1048576.0;
    state.counters["dropped"] = RecUsr[0].DroppedMessages;
    state.counters["RecUsr_MB"] = static_cast<double>(sizeof RecUsr) / 1048576.0;
    state.counters["RecUsr_resident_MB"] = static_cast<double>(ResidentRecordUsers()) / 1048576.0;
}
BENCHMARK(BM_RecordFromBytes)
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->ArgNames({"file_type", "field_cadence"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Both users at once, raw and RINEX 3.02, as a base station records them.
void BM_RecordTwoUsers(benchmark::State &state)
{
    const std::string &stream = Stream();
    Session session;
    Session::SetFileType(1, 1);
    Session::SetFileType(2, 2);
    auto framer = std::make_unique<GNSSFramerState>();
    for (auto _ : state) {
        for (int user = 1; user <= 2; ++user) {
            SetReceiverRecUsrState(user, 1);
            Storage_StaticFile(&RecUsr[user - 1], user);
        }
        GNSS_FramerInit(framer.get());
        for (size_t at = 0; at < stream.size(); at += kChunk) {
            size_t n = std::min(kChunk, stream.size() - at);
            GNSS_DispatchBytes(framer.get(), reinterpret_cast<const uint8_t *>(stream.data()) + at, n);
            Storage_StaticFile(&RecUsr[0], 1);
            Storage_StaticFile(&RecUsr[1], 2);
        }
        for (int user = 1; user <= 2; ++user) {
            SetReceiverRecUsrState(user, 0);
            Storage_StaticFile(&RecUsr[user - 1], user);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["RecUsr_MB"] = static_cast<double>(sizeof RecUsr) / 1048576.0;
    state.counters["RecUsr_resident_MB"] = static_cast<double>(ResidentRecordUsers()) / 1048576.0;
}
BENCHMARK(BM_RecordTwoUsers)->Unit(benchmark::kMillisecond);

// RTKLIB's convbin on the same bytes (observation and navigation files), as
// the reference speed.
void BM_ConvbinSameBytes(benchmark::State &state)
{
    if (::access("/usr/bin/convbin", X_OK) != 0) {
        state.SkipWithError("convbin is not installed");
        return;
    }
    const std::string &stream = Stream();
    char pattern[] = "/tmp/convbin-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        std::abort();
    std::string dir = pattern;
    {
        std::ofstream out(dir + "/in.gps", std::ios::binary);
        out << stream;
    }
    const char *version = state.range(0) == 2 ? "3.02" : "2.10";
    std::vector<std::string> args = {"convbin", "-r", "nov", "-v", version, "-od", "-os", "-d", dir, "-o",
                                     dir + "/out.obs", "-n", dir + "/out.nav", dir + "/in.gps"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, "/usr/bin/convbin", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("convbin did not start");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    std::error_code ec;
    state.counters["main_file_MB"] = static_cast<double>(std::filesystem::file_size(dir + "/out.obs", ec)) / 1048576.0;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ConvbinSameBytes)->Arg(2)->Arg(4)->ArgName("file_type")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
