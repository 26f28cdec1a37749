/*
 * Tests the shared-memory accessors for the configuration, monitor and GNSS segments: byte-exact
 * item layouts, items that are read-only, write-only or unused, the per-channel record helpers,
 * the operation mailbox under concurrent posters, and segments that are kept apart per host root
 * but shared across processes. It also covers the in-memory stream and configuration snapshots
 * that follow the change count. Most tests use the SharedMemoryTest fixture, and the Record()
 * helper gives direct access to the configuration record behind TolvanConfig.
 */
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/config_snapshot.h"
#include "core/mem_stream.h"
#include "core/share_memory.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// Empty fixture that only names the suite. Setup and teardown come from SharedMemoryTest.
class ShareMemory_ : public SharedMemoryTest {};

ConfigRecord *Record()
{
    return Config_Record(&TolvanConfig);
}

}  // namespace

TEST_F(ShareMemory_, SegmentsHaveTheirContractSizes)
{
    // The same ds is reused for all three segments, so the mode check reads the permissions of the
    // GNSS segment, which was queried last.
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(TolvanConfig.shmid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 12992u);
    ASSERT_EQ(shmctl(TolvanMonitor.shmid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 14712u);
    ASSERT_EQ(shmctl(TolvanGNSS.shmid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 8408u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666);
}

TEST_F(ShareMemory_, ConfigItemsCopyExactlyTheirBytes)
{
    // Item number, offset, size for a spread of the table.
    const struct {
        // Items 39 and 41 share offset 884: item 41's 17 bytes lie inside item 39's 364. Item 40,
        // which is written below, starts at 1248, which is 884 plus 364.
        int item, offset, size;
    } items[] = {{0, 0, 15},      {1, 15, 9},       {8, 408, 11},     {9, 420, 24},    {18, 564, 1},
                 {22, 621, 16},   {28, 652, 4},     {35, 661, 68},    {36, 736, 48},   {37, 784, 60},
                 {38, 844, 40},   {39, 884, 364},   {41, 884, 17},    {43, 1612, 1692}, {46, 6744, 1748},
                 {47, 8492, 124}, {48, 8616, 1088}, {51, 10400, 372}, {53, 10772, 3},  {54, 10928, 980},
                 {55, 11908, 42}, {56, 11952, 8},   {57, 11960, 1},   {59, 11962, 1024}};
    // Each byte gets i*7+1 truncated to a byte, so neighbouring offsets always differ (offset 15
    // holds 106 and offset 16 holds 113), and a copy that starts one byte off fails the memcmp.
    auto *bytes = reinterpret_cast<uint8_t *>(Record());
    for (int i = 0; i < CONFIG_RECORD_SIZE; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    for (const auto &it : items) {
        // The 8 spare bytes are preset to 0xEE, and the check below catches a copy that runs even
        // one byte past the item's size.
        std::vector<uint8_t> out(it.size + 8, 0xEE);
        ASSERT_EQ(GetReceiverConfigParaFromShareMemory(it.item, out.data()), 0);
        EXPECT_EQ(std::memcmp(out.data(), bytes + it.offset, it.size), 0) << "item " << it.item;
        EXPECT_EQ(out[it.size], 0xEE) << "item " << it.item << " copied past its size";
    }
    // Writing 364 bytes to item 40 must fill offsets 1248 to 1611 and stop before 1612, which is
    // where item 43 begins in the table.
    std::vector<uint8_t> in(364, 0x5A);
    ASSERT_EQ(SetReceiverConfigParaToShareMemory(40, in.data()), 0);
    EXPECT_EQ(bytes[1248], 0x5A);
    EXPECT_EQ(bytes[1248 + 363], 0x5A);
    EXPECT_NE(bytes[1248 + 364], 0x5A);
}

TEST_F(ShareMemory_, UnusedAndReadOnlyItemsLeaveEverythingUntouched)
{
    uint8_t buffer[64];
    // Unused, out-of-range and negative item numbers return 0 for both get and set but copy
    // nothing, which differs from the -1 returned for a null buffer below.
    for (int item : {19, 20, 21, 29, 60, 200, -1}) {
        std::memset(buffer, 0xAB, sizeof buffer);
        EXPECT_EQ(GetReceiverConfigParaFromShareMemory(item, buffer), 0) << item;
        EXPECT_EQ(buffer[0], 0xAB) << item;
        EXPECT_EQ(SetReceiverConfigParaToShareMemory(item, buffer), 0) << item;
    }
    std::strcpy(Record()->Rec[0].RecFolderName, "REC1");
    // Item 41 can be read (see the table above), but a set on it is dropped, so REC1's folder name
    // keeps its value.
    EXPECT_EQ(SetReceiverConfigParaToShareMemory(41, "XXXXXXXXXXXXXXXX"), 0);
    EXPECT_STREQ(Record()->Rec[0].RecFolderName, "REC1");
    EXPECT_EQ(GetReceiverConfigParaFromShareMemory(0, nullptr), -1);
    EXPECT_EQ(SetMonitorParaToShareMemory(3, nullptr), -1);
    EXPECT_EQ(GetGNSSInfoFromShareMemory(0, nullptr), -1);
}

TEST_F(ShareMemory_, RecordChannelAccessors)
{
    // The accessors number channels from 1, so channel 2 is Rec[1].
    RecordChannelBlock &rec2 = Record()->Rec[1];
    std::strcpy(rec2.RecFolderName, "FOLDER2");
    rec2.FileType = 4;
    rec2.RecMode = 1;
    rec2.RecInterval = 0.5f;
    rec2.RecMaxSpace = 2048;
    rec2.RecCircular = 1;
    EXPECT_EQ(GetReceiverRecConfFileType(2), 4);
    EXPECT_EQ(GetReceiverRecConfRecMode(2), 1);
    EXPECT_EQ(GetReceiverRecConfRecCircularFlag(2), 1);
    EXPECT_EQ(GetReceiverRecConfMaxSpace(2), 2048);
    // GetReceiverRecConfRecInterval returns the float's raw 32-bit pattern, so the expected value
    // is 0.5f copied bitwise into a uint32_t.
    uint32_t word;
    float half = 0.5f;
    std::memcpy(&word, &half, 4);
    EXPECT_EQ(GetReceiverRecConfRecInterval(2), word);
    SetReceiverRecConfFreeSpace(2, 1000.5f);
    EXPECT_FLOAT_EQ(GetReceiverRecConfFreeSpace(2), 1000.5f);
    // Channel 3 is out of range: the set must not wrap around to channel 1, and a get on channel 0
    // returns 0.
    SetReceiverRecConfRecMode(3, 1);
    EXPECT_EQ(GetReceiverRecConfRecMode(1), 0);
    EXPECT_EQ(GetReceiverRecConfMaxSpace(0), 0);

    // On an invalid channel the folder-name getter returns -1 and leaves the 17-byte buffer
    // untouched (its first byte stays 'z').
    char name[17];
    EXPECT_EQ(GetReceiverRecConfFolderName(name, 2), 0);
    EXPECT_STREQ(name, "FOLDER2");
    std::memset(name, 'z', sizeof name);
    EXPECT_EQ(GetReceiverRecConfFolderName(name, 3), -1);
    EXPECT_EQ(name[0], 'z');
}

TEST_F(ShareMemory_, SampleTimestampsLandInTheNamedEntry)
{
    // As the asserts show, group 46 addresses TCP[1] and group 45 addresses TCP[0], the second
    // argument selects the message list (5 for R32, 1 for NMEA, 10 for CUSTOM), and the third
    // argument is the entry index.
    SetReceiverTCPMsgSampleTimestamp(46, 5, 3, 12345);
    EXPECT_EQ(Record()->TCP[1].DS.R32[3].SampleTime, 12345u);
    SetReceiverTCPMsgSampleTimestamp(45, 1, 0, 77);
    EXPECT_EQ(Record()->TCP[0].DS.NMEA[0].SampleTime, 77u);
    SetReceiverTCPMsgSampleTimestamp(45, 10, 11, 99);
    EXPECT_EQ(Record()->TCP[0].DS.CUSTOM[11].SampleTime, 99u);
    // CUSTOM index 11 is accepted above, but index 12 lies past the group and is dropped.
    SetReceiverTCPMsgSampleTimestamp(45, 10, 12, 55);  // past the group: nothing
    EXPECT_EQ(Record()->TCP[0].DS.hdr.Enable, 0);

    SetReceiverNtripServerMsgSampleTimestamp(6, 1, 4242);
    EXPECT_EQ(Record()->NtripServer.DS.CMR[1].SampleTime, 4242u);
    // The whole record is copied so the next two calls (types 1 and 7) can be shown to change no
    // byte at all.
    ConfigRecord before = *Record();
    SetReceiverNtripServerMsgSampleTimestamp(1, 0, 1);  // NMEA: the server has none
    SetReceiverNtripServerMsgSampleTimestamp(7, 0, 1);
    EXPECT_EQ(std::memcmp(&before, Record(), sizeof before), 0);
}

TEST_F(ShareMemory_, NetworkTransEnableFlags)
{
    Record()->TCP[1].DS.hdr.Enable = 1;
    Record()->NtripServer.DS.hdr.Enable = 1;
    // Indexes 1 and 2 report the TCP[1] and NtripServer enables set above, while indexes 0 and 3
    // stay 0.
    EXPECT_EQ(GetNetworkTransEnableFlagState(0), 0);
    EXPECT_EQ(GetNetworkTransEnableFlagState(1), 1);
    EXPECT_EQ(GetNetworkTransEnableFlagState(2), 1);
    EXPECT_EQ(GetNetworkTransEnableFlagState(3), 0);
}

TEST_F(ShareMemory_, MonitorItemsFollowTheirAccessRules)
{
    // The raw bytes let each item's offset be checked directly against the layout.
    auto *bytes = static_cast<uint8_t *>(TolvanMonitor.data);
    uint8_t one = 1;
    // Item 16 writes the single byte at 13257, but reading it leaves the buffer as it was.
    SetMonitorParaToShareMemory(16, &one);
    EXPECT_EQ(bytes[13257], 1);
    uint8_t probe = 0x77;
    GetMonitorParaFromShareMemory(16, &probe);
    EXPECT_EQ(probe, 0x77) << "item 16 is write only";

    // Item 15 is 392 bytes long and covers item 16's byte, so writing it changes that byte too.
    std::vector<uint8_t> info(392, 0x33);
    SetMonitorParaToShareMemory(15, info.data());
    EXPECT_EQ(bytes[13257], 0x33) << "item 15 covers item 16's byte";

    // Items 49 and 50 read bytes 13262 and 13263, and sets on them leave those bytes unchanged.
    bytes[13262] = 9;
    bytes[13263] = 1;
    uint8_t code = 0, state = 0;
    GetMonitorParaFromShareMemory(49, &code);
    GetMonitorParaFromShareMemory(50, &state);
    EXPECT_EQ(code, 9);
    EXPECT_EQ(state, 1);
    uint8_t five = 5;
    SetMonitorParaToShareMemory(49, &five);
    SetMonitorParaToShareMemory(50, &five);
    EXPECT_EQ(bytes[13262], 9);
    EXPECT_EQ(bytes[13263], 1);

    // A full copy of the segment shows that sets on items 10, 17, 30, 48 and 51 change no byte
    // anywhere.
    std::vector<uint8_t> before(bytes, bytes + MONITOR_SHM_SIZE);
    uint8_t big[64] = {0xCC};
    for (int item : {10, 17, 30, 48, 51})
        SetMonitorParaToShareMemory(item, big);
    EXPECT_EQ(std::memcmp(before.data(), bytes, MONITOR_SHM_SIZE), 0);

    // The user state for channel 2 lives at byte 15, and channel 1's state stays 0.
    SetReceiverRecUsrState(2, 1);
    EXPECT_EQ(bytes[15], 1);
    EXPECT_EQ(GetReceiverRecUsrState(2), 1);
    EXPECT_EQ(GetReceiverRecUsrState(1), 0);
}

TEST_F(ShareMemory_, UpdateMaskSelectsComponents)
{
    const struct {
        uint32_t mask;
        int component;
        int selected;
    } cases[] = {{0x10, 2, 1}, {0x00, 0, 1}, {0x3, 2, 0}, {0x3, 1, 1}, {0x3, 0, 1}, {0x8, 3, 1}, {0xF4, 2, 1}, {0xF4, 0, 0}};
    for (const auto &c : cases) {
        SetMonitorParaToShareMemory(MONITOR_UPDATE_MASK, &c.mask);
        EXPECT_EQ(is_update(c.component), c.selected) << std::hex << c.mask << " component " << c.component;
    }
}

TEST_F(ShareMemory_, OperationMailboxAndThePostingRule)
{
    // SetMonitorOperate stores the code and marks it pending in one call.
    SetMonitorOperate(12);
    uint8_t pair[2];
    GetMonitorOperate(pair);
    EXPECT_EQ(pair[0], 12);
    EXPECT_EQ(pair[1], OPERATE_STATE_PENDING);

    // A poster waits while a request is pending; the executor finishing it lets the next one in.
    std::thread executor([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint8_t p[2];
        GetMonitorOperate(p);
        EXPECT_EQ(p[0], 12) << "the pending request was overwritten";
        ClearMonitorOperate();
        SetMonitorOperateState(0);
    });
    PostMonitorOperate(26);
    executor.join();
    GetMonitorOperate(pair);
    EXPECT_EQ(pair[0], 26);
    EXPECT_EQ(pair[1], OPERATE_STATE_PENDING);
    // The state is signed and must round-trip -1.
    SetMonitorOperateState(-1);
    EXPECT_EQ(GetMonitorOperateState(), -1);
}

TEST_F(ShareMemory_, PostersAtTheSameTimeNeverOverwriteEachOther)
{
    SetMonitorOperateState(0);
    constexpr int kPosters = 4;
    constexpr int kEach = 200;
    std::vector<int> taken(256, 0);
    std::atomic<bool> posted{false};
    std::thread executor([&] {
        for (;;) {
            // posted is sampled before the mailbox is read. The loop therefore exits only after a
            // pass that began when all posters had finished and still found nothing pending, so
            // the last post is never left uncounted.
            const bool last_pass = posted;
            uint8_t pair[2];
            GetMonitorOperate(pair);
            if (pair[1] == OPERATE_STATE_PENDING) {
                ++taken[pair[0]];
                ClearMonitorOperate();
                SetMonitorOperateState(0);
            } else if (last_pass) {
                return;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([p] {
            for (int i = 0; i < kEach; ++i)
                PostMonitorOperate(static_cast<uint8_t>(10 + p));
        });
    for (auto &t : posters)
        t.join();
    posted = true;
    executor.join();
    for (int p = 0; p < kPosters; ++p)
        EXPECT_EQ(taken[10 + p], kEach) << "poster " << p;
}

TEST_F(ShareMemory_, GnssTextItemsAreClearedAndCutToTheirField)
{
    // Item 2's field is 256 bytes, so 300 characters are cut to 256 with no terminator, and
    // neighbouring item 3 must keep its marker.
    std::string long_text(300, 'T');
    SetGNSSInfoToShareMemory(3, "#BESTPOSA,marker");  // neighbour item
    SetGNSSInfoToShareMemory(2, "#TIMEA,previous and longer text");
    ASSERT_EQ(SetGNSSInfoToShareMemory(2, long_text.c_str()), 0);
    std::vector<char> out(256);
    GetGNSSInfoFromShareMemory(2, out.data());
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(256, 'T')) << "no terminator when full";
    char bestpos[256];
    GetGNSSInfoFromShareMemory(3, bestpos);
    EXPECT_STREQ(bestpos, "#BESTPOSA,marker");

    // A shorter write clears the rest of the field, so no byte of the earlier longer text survives
    // (out[200] reads 0).
    SetGNSSInfoToShareMemory(2, "short");
    GetGNSSInfoFromShareMemory(2, out.data());
    EXPECT_STREQ(out.data(), "short");
    EXPECT_EQ(out[200], 0) << "the rest of the field is cleared";

    // Item 6 is 12 raw bytes and is copied unchanged in both directions.
    uint8_t zda[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, back[12] = {};
    SetGNSSInfoToShareMemory(6, zda);
    GetGNSSInfoFromShareMemory(6, back);
    EXPECT_EQ(std::memcmp(zda, back, 12), 0);
}

TEST(ShareMemoryRoots, TwoRootsNeverShareSegments)
{
    std::string root_a;
    int shmid_a;
    HostRoot a;
    InitShareMemory();
    SetGNSSInfoToShareMemory(0, "$GPGGA,root A");
    shmid_a = TolvanGNSS.shmid;
    // InitShareMemory under root B replaces the global segment handles, so root A's handles are
    // saved here and restored before A's segments are removed.
    ShareMemory keep_config = TolvanConfig, keep_monitor = TolvanMonitor, keep_gnss = TolvanGNSS;
    {
        HostRoot b;
        InitShareMemory();
        char text[128] = {};
        GetGNSSInfoFromShareMemory(0, text);
        // Root B gets a new, empty GNSS segment with a different shmid rather than attaching to
        // root A's.
        EXPECT_STREQ(text, "") << "root B sees root A's segment";
        EXPECT_NE(TolvanGNSS.shmid, shmid_a);
        RemoveAllSegments();
    }
    TolvanConfig = keep_config;
    TolvanMonitor = keep_monitor;
    TolvanGNSS = keep_gnss;
    RemoveAllSegments();
}

TEST(ShareMemoryRoots, AnotherProcessWithTheSameRootSeesTheSameItems)
{
    HostRoot root;
    InitShareMemory();
    pid_t child = fork();
    if (child == 0) {
        // A second process attaches like the web server and writes an item.
        if (AttachShareMemory() != 0)
            _exit(3);
        SetGNSSInfoToShareMemory(0, "$GPGGA,from the other process");
        int32_t mask = 42;
        SetReceiverConfigParaToShareMemory(28, &mask);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    char text[128] = {};
    GetGNSSInfoFromShareMemory(0, text);
    EXPECT_STREQ(text, "$GPGGA,from the other process");
    // Item 28 is the MaskAngle field, so the parent reads 42 there through its own attachment.
    EXPECT_EQ(Config_Record(&TolvanConfig)->MaskAngle, 42);
    RemoveAllSegments();
}

TEST(MemStream, ReadsStopAtTheEndAndWritesStayInTheBuffer)
{
    uint8_t buffer[64];
    // The stream named "DEFILE" is backed by the 64-byte buffer, and any other name opens nothing.
    ASSERT_EQ(memstream_attach("DEFILE", buffer, sizeof buffer), 0);
    EXPECT_EQ(fopen_add("NOFILE"), nullptr);
    MemStream *s = fopen_add("DEFILE");
    ASSERT_NE(s, nullptr);
    uint8_t data[40];
    for (int i = 0; i < 40; ++i)
        data[i] = static_cast<uint8_t>(i);
    // 40 bytes fit, but a second 40 would pass the 64-byte end, so that write returns -1.
    EXPECT_EQ(fwrite_add(data, 1, 40, s), 40);
    EXPECT_EQ(fwrite_add(data, 1, 40, s), -1) << "past the buffer";
    fclose_add(s);
    EXPECT_EQ(fread_add(data, 1, 4, s), -1) << "closed";
    s = fopen_add("DEFILE");
    uint8_t out[48];
    // fread_add returns bytes, not items: 5 items of 4 bytes give 20.
    EXPECT_EQ(fread_add(out, 4, 5, s), 20);
    EXPECT_FALSE(feof_add(s));
    // A single 48-byte item with only 20 bytes left still copies those 20 and returns 20. The last
    // byte read is the 40th byte written, which is 39, and the stream is then at its end.
    EXPECT_EQ(fread_add(out, 48, 1, s), 20) << "48 wanted, 20 left";
    EXPECT_EQ(out[19], 39);
    EXPECT_TRUE(feof_add(s));
    EXPECT_EQ(fread_add(out, 1, 8, s), 0);
    fclose_add(s);
}

// A hot path's copy follows the record by the change count: writers in the
// process bump it, a write from outside (the web server, here a plain store
// into the segment) is noticed by the main loop's check, and the last-sample
// times, written for every forwarded message, change nothing.
TEST_F(ShareMemory_, SnapshotsFollowTheChangeCount)
{
    ConfigRecord *cfg = Config_Record(&TolvanConfig);
    // The snapshot caches item ITEM_TCP2 (TCP[1]), and the first check stands in for the main
    // loop's first pass.
    ConfigSnapshot<TCPLinkBlock> link(ITEM_TCP2);
    Config_CheckOutsideWrites();  // the main loop's first pass
    ASSERT_NE(link.Get(), nullptr);
    EXPECT_EQ(link.Get()->WorkMode, 0);

    // Each case records whether only the main loop's check can see the write, and whether the
    // change count must move at all.
    struct Case {
        const char *what;
        std::function<void()> write;
        bool outside;   // only the main loop's check can notice it
        bool noticed;
    } cases[] = {
        {"accessor", [] { TCPLinkBlock b{}; b.WorkMode = 1; SetReceiverConfigParaToShareMemory(ITEM_TCP2, &b); }, false, true},
        {"web server", [cfg] { cfg->TCP[1].WorkMode = 2; }, true, true},
        {"sample time", [cfg] { cfg->TCP[1].DS.NMEA[0].SampleTime = 1234; }, true, false},
        {"record free space", [] { SetReceiverRecConfFreeSpace(1, 12.5f); }, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t before = Config_ChangeCount();
        int32_t mode_before = link.Get()->WorkMode;
        c.write();
        // A direct store into the segment neither bumps the count nor reaches the cached copy
        // until Config_CheckOutsideWrites compares the record.
        if (c.outside) {
            EXPECT_EQ(Config_ChangeCount(), before) << "no writer in the process told";
            EXPECT_EQ(link.Get()->WorkMode, mode_before) << "the copy is read, not the segment";
            Config_CheckOutsideWrites();
        }
        // Accessor writes and the free-space setter bump the count, while a sample-time store is
        // ignored by the check, so the count stays the same.
        EXPECT_EQ(Config_ChangeCount() != before, c.noticed);
        EXPECT_EQ(link.Get()->WorkMode, cfg->TCP[1].WorkMode);
    }
    // After one check has absorbed every change, a second check on an unchanged record must leave
    // the count where it is.
    Config_CheckOutsideWrites();
    uint32_t quiet = Config_ChangeCount();
    Config_CheckOutsideWrites();
    EXPECT_EQ(Config_ChangeCount(), quiet) << "an unchanged record bumps nothing";
}
