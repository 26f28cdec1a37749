// The module's loaders of the two vendor libraries (inertial RTK and the
// Bluetooth middleware), run against the project's own test libraries with
// the same calls: loading, symbol look-up, the call table and the callback
// table, on the PC and under emulation alike.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ins/insrtk_lib.h"
#include "ins/insrtk_load.h"
#include "platform/nfbt_ops.h"
#include "tests/test_support.h"

namespace {

std::string TestLibrary(const char *name)
{
    return BinaryPath(std::string("tests/vendor/") + name);
}

// RTLD_NOLOAD returns a handle only when the library is already loaded, so the hook reaches the
// instance the module loaded, with its globals, rather than a fresh copy. Returns null if the
// library is not loaded or the symbol is absent.
template <typename F>
F Hook(const std::string &library, const char *name)
{
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    return handle ? reinterpret_cast<F>(::dlsym(handle, name)) : nullptr;
}

class InertialLibrary : public ::testing::Test {
protected:
    // Passes nullptr to InsLib_Use after each test, so the next test does not start with this
    // test's library in use.
    void TearDown() override { InsLib_Use(nullptr); }
};

TEST_F(InertialLibrary, EveryCallReachesTheLoadedLibraryWithItsArguments)
{
    std::string path = TestLibrary("libINSRTK_LIB.so");
    ASSERT_TRUE(InsLib_Load(path)) << path;
    EXPECT_STREQ(GetDRRevision(), "INSRTK-TEST-1.0");

    // words[0] is 16 and every other word is zero except words[14], which is 4; the journal
    // expects "configure 16 4".
    int32_t words[16] = {16};
    words[14] = 4;
    EXPECT_EQ(CenteringRodConfigure(1800), 0);
    EXPECT_EQ(RTKConfigforINSRTK(2, 4), 0);
    EXPECT_EQ(SPAttitudeTHConfigure(1.3, 1.5), 0);
    EXPECT_EQ(Pole_XYConfig(1, 0, 0.125, -0.25), 0);
    EXPECT_EQ(INSRTKInitFast(1), 0);
    EXPECT_EQ(INSRTKConfigure(words), 0);
    InsImuSample sample{};
    sample.counter = 4711;
    sample.week = 2300;
    sample.ms = 345600;
    InsLibResult result{};
    // With no solution, the result takes the sample's time; the second call, which has a solution,
    // takes week 2301 from it instead.
    EXPECT_EQ(SINSMain(&result, &sample, nullptr, 66, 0), 0);
    EXPECT_EQ(result.state, 5);
    EXPECT_EQ(result.ms, 345600u);
    InsGnssSolution gnss{};
    gnss.week = 2301;
    EXPECT_EQ(SINSMain(&result, &sample, &gnss, 77, 1), 0);
    EXPECT_EQ(result.week, 2301);
    EXPECT_EQ(InsRtk_Reset(3), 0);

    int fast = 0, valid = 0;
    double heading = 0, attitude = 0;
    GetInitFastConfig(&fast, &heading, &attitude, &valid);
    EXPECT_EQ(fast, 1);
    EXPECT_EQ(valid, 1);
    EXPECT_DOUBLE_EQ(heading, 1.25);
    uint8_t x[64], y[64];
    GetPole_XYforSave(&valid, x, y);
    double px = 0, py = 0;
    std::memcpy(&px, x, sizeof px);
    std::memcpy(&py, y, sizeof py);
    EXPECT_EQ(valid, 1);
    // 1800 mm times 0.001 and times -0.0005 gives these two values.
    EXPECT_DOUBLE_EQ(px, 1.8);
    EXPECT_DOUBLE_EQ(py, -0.9);

    auto journal = Hook<const char *(*)()>(path, "InsTestLib_Journal");
    ASSERT_NE(journal, nullptr);
    // The journal checks both the order of the calls and each argument as it reached the library.
    EXPECT_STREQ(journal(),
                 "rod 1800;rtk 2 4;thresholds 1.30 1.50;pole 1 0 0.125 -0.250;fast 1;configure 16 4;"
                 "main 66 0 4711 -1;main 77 1 4711 2301;reset 3");
}

TEST_F(InertialLibrary, AMissingOrIncompleteLibraryLeavesTheStandIn)
{
    const std::string cases[] = {
        BinaryPath("tests/vendor/no-such-dir/libINSRTK_LIB.so"),
        TestLibrary("libbluegate.so"),  // a library, but without the inertial calls
    };
    for (const std::string &path : cases) {
        ASSERT_TRUE(InsLib_Load(TestLibrary("libINSRTK_LIB.so")));
        EXPECT_FALSE(InsLib_Load(path)) << path;
        EXPECT_STREQ(GetDRRevision(), "host-standin") << path;
    }
}

// Written only by OnConnect; calls counts the callbacks, so the test can show exactly one arrived.
struct Connection {
    uint8_t address[6];
    uint32_t service;
    int state;
    int calls;
} g_connection;

void OnConnect(const uint8_t address[6], uint32_t service, int state)
{
    std::memcpy(g_connection.address, address, 6);
    g_connection.service = service;
    g_connection.state = state;
    ++g_connection.calls;
}

TEST(BluetoothLibrary, TheModuleAdapterDrivesTheLoadedStackAndItsCallbacks)
{
    std::string path = TestLibrary("libbluegate.so");
    NfbtModule_SetLibrary(path);
    const NfbtOps *ops = NfbtModule_Ops();
    NFBT_Callbacks callbacks{OnConnect};
    ASSERT_EQ(ops->init(&callbacks), 0);

    // The 8-byte buffer holds 7 characters plus the terminator, so the version string is cut to
    // "BlueGat".
    char text[8] = {};
    ops->get_version(text, sizeof text);
    EXPECT_STREQ(text, "BlueGat") << "cut to the caller's size";
    EXPECT_EQ(ops->set_paired_num(5), 0);
    EXPECT_EQ(ops->enable(1), 0);
    EXPECT_EQ(ops->set_scan_mode(2), 0);
    auto state = Hook<int (*)(int *, int *, int *)>(path, "BlueGateTest_State");
    ASSERT_NE(state, nullptr);
    int enabled = 0, scan = 0, paired = 0;
    state(&enabled, &scan, &paired);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(scan, 2);
    EXPECT_EQ(paired, 5);

    EXPECT_EQ(ops->set_name(11, "P14260001-x"), 0);
    char name[32] = {};
    EXPECT_EQ(ops->get_name(name, sizeof name), 0);
    EXPECT_STREQ(name, "P14260001-x");
    uint8_t address[6] = {};
    EXPECT_EQ(ops->get_addr(address), 0);
    EXPECT_EQ(address[1], 0x1b);

    const uint8_t frame[] = {0xaa, 0x44, 0x12, 0x1c, 0x00};
    EXPECT_EQ(ops->write(NFBT_SERVICE_SPP, frame, sizeof frame), 5);
    uint8_t back[3] = {};
    // The 5 echoed bytes are read into a 3-byte buffer; the read returns 3.
    EXPECT_EQ(ops->read(NFBT_SERVICE_SPP, back, sizeof back, 10), 3) << "never more than the buffer";

    auto connect = Hook<void (*)(uint32_t, int)>(path, "BlueGateTest_Connect");
    ASSERT_NE(connect, nullptr);
    // The hook fires through the callback table passed to init, carrying the library's fixed
    // address, whose last byte is 0x0c.
    connect(NFBT_SERVICE_RFCOMM_1, 1);
    EXPECT_EQ(g_connection.calls, 1);
    EXPECT_EQ(g_connection.service, NFBT_SERVICE_RFCOMM_1);
    EXPECT_EQ(g_connection.state, 1);
    EXPECT_EQ(g_connection.address[5], 0x0c);
    ops->deinit();
    state(&enabled, &scan, &paired);
    // After deinit the stack reports itself disabled.
    EXPECT_EQ(enabled, 0);
}

}  // namespace
