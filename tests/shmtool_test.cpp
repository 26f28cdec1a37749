// shmtool as a separate process against real segments: fields by name,
// numbers as numbers, operations by name, the counters file.
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/share_memory.h"
#include "core/shm_fields.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Each test starts this binary as its own process. So a value that shows up in Record() was
// written into the shared segment by shmtool, not by this test.
const std::string kShmtool = BinaryPath("tools/shmtool");

class ShmtoolFields : public SharedMemoryTest {
protected:
    // Runs shmtool with the fixture's root as its root and puts its output into *out. These tests
    // expect exit status 0 on success, 2 for a refused name or value, and 1 when the tool has
    // nothing to work on.
    int Run(const std::vector<std::string> &args, std::string *out)
    {
        return RunWithRoot(kShmtool, args, root_.path(), out);
    }
    // Reads the configuration record straight out of the shared segment, so every check sees what
    // the child process stored.
    ConfigRecord &Record() { return *Config_Record(&TolvanConfig); }
};

// Counts occurrences of part in text, resuming each search one byte after the last hit; for
// example Count("a = b = c", " = ") gives 2.
size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST_F(ShmtoolFields, SetsAndShowsFieldsByName)
{
    std::string out;
    // A single set takes several name/value pairs. Aliases such as DS-TYPE take the text R30 and
    // store DS_GROUP_R30, and a comma list for DS-R30 fills R30[0] and R30[1] only, so R30[2]
    // stays 0.
    ASSERT_EQ(Run({"set", "config", "TCP1.WorkMode", "2", "TCP1.Enable", "1", "TCP1.DS-TYPE", "R30",
                   "NtripClient.MountPoint", "XYZ", "TCP1.DS-R30", "1004,1012", "TCP1.DS-R30-E", "1,1"},
                  &out),
              0)
        << out;
    EXPECT_EQ(Record().TCP[0].WorkMode, 2);
    EXPECT_EQ(Record().TCP[0].DS.hdr.Enable, 1);
    EXPECT_EQ(Record().TCP[0].DS.hdr.Type, DS_GROUP_R30);
    EXPECT_EQ(Record().TCP[0].DS.R30[1].MsgID, 1012);
    EXPECT_EQ(Record().TCP[0].DS.R30[2].MsgID, 0);
    EXPECT_STREQ(Record().NtripClient.MountPoint, "XYZ");
    EXPECT_NE(out.find("TCP1.DS-EN = 1\n"), std::string::npos) << "the alias shows under the field's name: " << out;
    EXPECT_NE(out.find("NtripClient.MountPoint = XYZ\n"), std::string::npos) << out;

    // Giving only the item name prints every field of TCP1 as one "name = value" line. The count
    // check against ShmItem_Find's field list shows no field is skipped or printed twice.
    ASSERT_EQ(Run({"get", "config", "TCP1"}, &out), 0) << out;
    const ShmItemInfo *tcp1 = ShmItem_Find(SHM_SEGMENT_CONFIG, "TCP1");
    ASSERT_NE(tcp1, nullptr);
    EXPECT_EQ(Count(out, " = "), tcp1->fields.size()) << out;
    // ServerIP was never set, so it reads back as 0.0.0.0. DS-TYPE was set by the name R30 but
    // prints as the stored number 4.
    for (const char *line : {"TCP1.WorkMode = 2\n", "TCP1.ServerIP = 0.0.0.0\n", "TCP1.DS-TYPE = 4\n",
                             "TCP1.DS-R30 = 1004,1012\n", "TCP1.DS-R30-E = 1,1\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;

    // A lower-case name still finds the field, and the answer uses the field's own spelling as its
    // single line of output.
    ASSERT_EQ(Run({"get", "config", "ntripclient.mountpoint"}, &out), 0);
    EXPECT_EQ(out, "NtripClient.MountPoint = XYZ\n");

    // A one-value item keeps its old form and now takes a plain value too.
    ASSERT_EQ(Run({"set", "config", "MaskAngle", "15"}, &out), 0) << out;
    EXPECT_EQ(Record().MaskAngle, 15);
    // The --int form reports in the older "value: N" style, while a plain value after the name is
    // accepted as well.
    ASSERT_EQ(Run({"set", "config", "MaskAngle", "--int", "16"}, &out), 0) << out;
    EXPECT_NE(out.find("value: 16"), std::string::npos) << out;
}

TEST_F(ShmtoolFields, ARefusedValueWritesNothing)
{
    std::string out;
    // Seeded first so the check below can tell that the refused set left this field untouched.
    std::strcpy(Record().NtripClient.MountPoint, "KEEP");
    // 33 characters are refused with "text too long" for MountPoint.
    std::string long_name(33, 'M');
    // Every pair is checked before any is stored. The valid TCP2.WorkMode before the bad
    // MountPoint is therefore not written, and the whole call exits 2.
    EXPECT_EQ(Run({"set", "config", "TCP2.WorkMode", "2", "NtripClient.MountPoint", long_name}, &out), 2);
    EXPECT_NE(out.find("NtripClient.MountPoint: text too long"), std::string::npos) << out;
    EXPECT_EQ(Record().TCP[1].WorkMode, 0) << "the good value before the bad one is not stored either";
    EXPECT_STREQ(Record().NtripClient.MountPoint, "KEEP");

    EXPECT_EQ(Run({"set", "config", "TCP2.NoSuchField", "1"}, &out), 2);
    EXPECT_NE(out.find("unknown field"), std::string::npos) << out;
    // A name with no value after it is also refused with status 2.
    EXPECT_EQ(Run({"set", "config", "TCP2.WorkMode"}, &out), 2);
    // REC1-RecFolderName is a read-only item, so setting it fails with 2.
    EXPECT_EQ(Run({"set", "config", "REC1-RecFolderName", "X"}, &out), 2) << "read-only item: " << out;
}

TEST_F(ShmtoolFields, ShowsAndSetsFloatsAsNumbers)
{
    float space = 80000.0f;
    // Stored through the library call as a float. shmtool has to print it as a number with a
    // decimal, not as its raw bits.
    SetMonitorParaToShareMemory(MONITOR_CARD_FREE_SPACE, &space);
    std::string out;
    ASSERT_EQ(Run({"get", "monitor", "CardFreeSpace"}, &out), 0);
    EXPECT_NE(out.find("value: 80000.0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("1201388544"), std::string::npos) << "not the float's bits as an integer: " << out;

    // A float field and an integer field in the monitor segment in one call; Rec2UserState is what
    // GetReceiverRecUsrState(2) reads.
    ASSERT_EQ(Run({"set", "monitor", "CardFreeSpace", "1234.5", "Rec2UserState", "1"}, &out), 0) << out;
    GetMonitorParaFromShareMemory(MONITOR_CARD_FREE_SPACE, &space);
    EXPECT_FLOAT_EQ(space, 1234.5f);
    EXPECT_EQ(GetReceiverRecUsrState(2), 1);

    // Written directly into the record. get prints 1.8, not the float's longer exact expansion.
    Record().Antenna.High = 1.8f;
    ASSERT_EQ(Run({"get", "config", "Antenna"}, &out), 0);
    EXPECT_NE(out.find("Antenna.High = 1.8\n"), std::string::npos) << out;
}

TEST_F(ShmtoolFields, PostsAnOperationByNameAndListsThem)
{
    // The output goes to a file because the tool keeps running in the background while this test
    // plays the executor.
    std::string out_path = root_.at("/op.txt");
    pid_t pid = SpawnWithRoot(kShmtool, {"op", "mask-angle", "20"}, root_.path(), out_path);
    ASSERT_GT(pid, 0);
    // Act as the controller's executor: take the request and report a result.
    uint8_t pair[2] = {};
    // Polls for up to 500 × 10 ms = 5 s for the posted request to show as pending.
    for (int i = 0; i < 500; ++i) {
        GetMonitorOperate(pair);
        if (pair[1] == OPERATE_STATE_PENDING)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(pair[1], OPERATE_STATE_PENDING);
    // The name mask-angle posts operation code 16.
    EXPECT_EQ(pair[0], 16);
    // Clearing the request and then setting state 0 is how the executor reports completion.
    // shmtool then prints "finished: state 0" and exits 0.
    ClearMonitorOperate();
    SetMonitorOperateState(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string out = ReadFile(out_path);
    EXPECT_NE(out.find("posted operation 16 mask-angle"), std::string::npos) << out;
    EXPECT_NE(out.find("operation 16 finished: state 0"), std::string::npos) << out;

    // An unknown operation name exits 2 and points to "op list". pair[0] read afterwards is still
    // 0, so nothing was posted.
    EXPECT_EQ(RunWithRoot(kShmtool, {"op", "no-such-op"}, root_.path(), &out), 2);
    EXPECT_NE(out.find("op list"), std::string::npos) << out;
    GetMonitorOperate(pair);
    EXPECT_EQ(pair[0], 0) << "an unknown name posts nothing";

    // The list prints each code, two spaces, then its name.
    ASSERT_EQ(RunWithRoot(kShmtool, {"op", "list"}, root_.path(), &out), 0);
    EXPECT_NE(out.find("  16  mask-angle"), std::string::npos) << out;
    EXPECT_NE(out.find("  59  ntrip-client"), std::string::npos) << out;
}

TEST(Shmtool, PrintsTheCountersFileOrSaysWhereItIsMissing)
{
    // A fresh root with no counters file. shmtool exits 1 and names the full path it looked for
    // inside that root.
    HostRoot root;
    std::string out;
    EXPECT_EQ(RunWithRoot(kShmtool, {"counters"}, root.path(), &out), 1);
    EXPECT_NE(out.find(root.at("/var/run/j6.counters")), std::string::npos) << out;
    EXPECT_NE(out.find("is it running"), std::string::npos) << out;

    fs::create_directories(root.at("/var/run"));
    // Once the file exists, its text is printed unchanged and the exit status is 0.
    root.write("/var/run/j6.counters", "framer.rtcm3.frames 12\noutput.TCP1.clients 1\n");
    ASSERT_EQ(RunWithRoot(kShmtool, {"counters"}, root.path(), &out), 0) << out;
    EXPECT_NE(out.find("framer.rtcm3.frames 12\noutput.TCP1.clients 1\n"), std::string::npos) << out;
}
