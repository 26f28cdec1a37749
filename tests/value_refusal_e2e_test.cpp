// Values the receiver does not accept, posted the way the web server posts
// them: the configuration record written in shared memory, then the
// operation through the mailbox, with the whole controller and the simulated
// board running.  Each one is refused with -1 and a log line; the file, the
// board and the record keep what they had.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/config_file.h"
#include "core/config_record.h"
#include "core/items.h"
#include "core/operate_check.h"
#include "core/share_memory.h"
#include "tests/host_run.h"
#include "tests/test_support.h"

namespace {

// One row of the table: the operation code that is posted, the share-memory items the web server
// writes before posting (also the list the check must name in its refusal), a lambda that puts one
// refused value into a record, and a label that failure messages carry.
struct RefusedCase {
    int code;
    std::vector<int> items;                       // items the web server writes
    std::function<void(ConfigRecord &)> change;   // the refused value
    const char *what;
};

// Parts go into the four int32 slots as given, with no clamping, so values such as 300, 256 or -1
// reach the record unchanged.
void SetAddress(int32_t *parts, int a, int b, int c, int d)
{
    parts[0] = a;
    parts[1] = b;
    parts[2] = c;
    parts[3] = d;
}

// The whole field is zeroed first and at most size-1 characters are copied, so the last byte
// always stays zero; with size 8, "46x.050" fills bytes 0 to 6 and byte 7 stays zero. The
// unterminated-name case therefore uses memset directly instead.
void SetText(char *field, size_t size, const char *text)
{
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

// Built once as a function-local static and shared by both tests and both halves of the run. Order
// matters: one half takes the even indices and the other the odd ones. Several operations appear
// more than once with different bad values.
const std::vector<RefusedCase> &Cases()
{
    static const std::vector<RefusedCase> cases = {
        {OP_IP, {ITEM_IP}, [](ConfigRecord &r) { SetAddress(r.IP, 300, 1, 1, 1); }, "IP part above 255"},
        {OP_NETMASK, {ITEM_NETMASK}, [](ConfigRecord &r) { SetAddress(r.NetMask, 255, 0, 255, 0); }, "holes in mask"},
        {OP_GATEWAY, {ITEM_GATEWAY}, [](ConfigRecord &r) { SetAddress(r.Gateway, 1, 2, 3, 256); }, "gateway 256"},
        {OP_DNS1, {ITEM_DNS1}, [](ConfigRecord &r) { SetAddress(r.DNS1, 300, 1, 1, 1); }, "DNS 300.1.1.1"},
        {OP_DNS2, {ITEM_DNS2}, [](ConfigRecord &r) { SetAddress(r.DNS2, -1, 0, 0, 0); }, "DNS negative"},
        {OP_HTTP_PORT, {ITEM_HTTP_PORT}, [](ConfigRecord &r) { r.HttpPort = 70000; }, "port 70000"},
        {OP_FTP_PORT, {ITEM_FTP_PORT}, [](ConfigRecord &r) { r.FtpPort = 0; }, "port 0"},
        {OP_DEVICE_NAME, {ITEM_DEVICE_NAME}, [](ConfigRecord &r) { SetText(r.DeviceName, 32, "rx\nreboot"); },
         "name with a line break"},
        {OP_DEVICE_NAME, {ITEM_DEVICE_NAME}, [](ConfigRecord &r) { std::memset(r.DeviceName, 'x', 32); },
         "name without its terminator"},
        {OP_ADDRESS_MODE, {ITEM_AUTO_GET_IP}, [](ConfigRecord &r) { r.AutoGetIP = 7; }, "address mode 7"},
        {OP_WORK_MODE, {ITEM_WORK_MODE}, [](ConfigRecord &r) { r.WorkMode = 9; }, "work mode 9"},
        {OP_WORK_MODE_35, {ITEM_WORK_MODE}, [](ConfigRecord &r) { r.WorkMode = 4; }, "work mode 4"},
        {OP_PPS, {ITEM_PPS}, [](ConfigRecord &r) { r.PPS = 5; }, "PPS 5"},
        {OP_EVENT, {ITEM_EVENT}, [](ConfigRecord &r) { r.Event = 2; }, "event 2"},
        {OP_MASK_ANGLE, {ITEM_MASK_ANGLE}, [](ConfigRecord &r) { r.MaskAngle = 999; }, "mask 999"},
        {OP_MASK_ANGLE, {ITEM_MASK_ANGLE}, [](ConfigRecord &r) { r.MaskAngle = 91; }, "mask 91"},
        {OP_SMOOTHING, {ITEM_SMOOTHING}, [](ConfigRecord &r) { r.MoothFun = 3; }, "smoothing 3"},
        {OP_GPS, {ITEM_GPS_ENABLE}, [](ConfigRecord &r) { r.GPSEnable = 2; }, "GPS 2"},
        {OP_BEIDOU, {ITEM_BDS_ENABLE}, [](ConfigRecord &r) { r.BDEnable = 9; }, "BeiDou 9"},
        {OP_GLONASS, {ITEM_GLO_ENABLE}, [](ConfigRecord &r) { r.GLOEnable = 255; }, "GLONASS 255"},
        {OP_GALILEO, {ITEM_GAL_ENABLE}, [](ConfigRecord &r) { r.GALEnable = 8; }, "Galileo mask 8"},
        {OP_DATA_CALL, {ITEM_DATA_CALL}, [](ConfigRecord &r) { SetText(r.DataCall.APN, 33, "cm\nnet"); },
         "APN line break"},
        {OP_ANTENNA_HEIGHT, {ITEM_ANTENNA}, [](ConfigRecord &r) { r.Antenna.High = NAN; }, "height NaN"},
        {OP_ANTENNA_HEIGHT, {ITEM_ANTENNA}, [](ConfigRecord &r) { r.Antenna.High = 1e9f; }, "height 1e9"},
        {OP_RECORD1, {ITEM_REC1}, [](ConfigRecord &r) { r.Rec[0].FileType = 3; }, "file type 3"},
        {OP_RECORD2, {ITEM_REC2}, [](ConfigRecord &r) { r.Rec[1].RecInterval = -1; }, "interval -1"},
        {OP_COM1, {ITEM_COM1}, [](ConfigRecord &r) { r.COM[0].Baudrate = 12345; }, "baud 12345"},
        {OP_COM2, {ITEM_COM2}, [](ConfigRecord &r) { r.COM[1].DS.hdr.Enable = 5; }, "data stream 5"},
        {OP_WLAN, {ITEM_WLAN}, [](ConfigRecord &r) { SetText(r.Wlan.APPassword, 33, "abc\ndefgh"); },
         "AP password line break"},
        {OP_WLAN, {ITEM_WLAN}, [](ConfigRecord &r) { SetText(r.Wlan.APPassword, 33, "short"); }, "AP password 5"},
        {OP_WLAN, {ITEM_WLAN},
         [](ConfigRecord &r) {
             r.Wlan.Enable = 1;
             r.Wlan.Mode = 1;
             SetText(r.Wlan.STASSID, 33, "home\r\nnet");
         },
         "station SSID line break"},
        {OP_RADIO, {ITEM_RADIO}, [](ConfigRecord &r) { r.Radio.Workmode = '2'; }, "radio mode '2'"},
        {OP_RADIO, {ITEM_RADIO}, [](ConfigRecord &r) { SetText(r.Radio.Frequency, 8, "46x.050"); }, "frequency"},
        {OP_NTRIP_SERVER, {ITEM_NTRIP_SERVER},
         [](ConfigRecord &r) {
             r.NtripServer.Enable = 1;
             SetAddress(r.NtripServer.CasterIP, 10, 0, 0, 400);
         },
         "caster part 400"},
        {OP_NTRIP_SERVER, {ITEM_NTRIP_SERVER}, [](ConfigRecord &r) { r.NtripServer.CasterPort = -2101; },
         "caster port negative"},
        {OP_NTRIP_SERVER, {ITEM_NTRIP_SERVER},
         [](ConfigRecord &r) { SetText(r.NtripServer.MountPoint, 33, "MP 1"); }, "mount point blank"},
        {OP_NTRIP_CLIENT, {ITEM_NTRIP_CLIENT},
         [](ConfigRecord &r) {
             r.NtripClient.Enable = 1;
             SetAddress(r.NtripClient.CasterIP, 10, 0, 0, 7);
             r.NtripClient.CasterPort = 65536;
         },
         "client port 65536"},
        {OP_BLUETOOTH_NAME, {ITEM_BLUETOOTH}, [](ConfigRecord &r) { SetText(r.BT_NAME, 20, "BT\x01NAME"); },
         "control character"},
        {OP_SAVE, {ITEM_TCP1}, [](ConfigRecord &r) { r.TCP[0].WorkMode = 7; }, "TCP role 7"},
        {OP_SAVE_60, {ITEM_TCP2}, [](ConfigRecord &r) { r.TCP[1].LocalPort = 0; }, "TCP port 0"},
        {OP_SAVE_61, {ITEM_RELAY_MODE}, [](ConfigRecord &r) { r.Relay_mode = 3; }, "relay 3"},
    };
    return cases;
}

// Reads the item's live bytes from shared memory into a string sized by the item's layout, so
// later comparisons are exact, embedded zero bytes included.
std::string ItemBytes(int item)
{
    ShareMemoryItem layout = ConfigItemLayout(item);
    std::string bytes(static_cast<size_t>(layout.size), '\0');
    GetReceiverConfigParaFromShareMemory(item, bytes.data());
    return bytes;
}

}  // namespace

TEST(ValueRefusal, FactoryValuesPassEveryOperationsCheck)
{
    HostRoot root;
    root.install_factory_config();
    auto record = std::make_unique<ConfigRecord>();
    ASSERT_EQ(Config_ReadFileRecord(record.get()), 0);
    // Every code from 0 to 69 must accept the factory record with a plain board command as its
    // argument; an empty reason means accepted.
    for (int code = 0; code < 70; ++code)
        EXPECT_EQ(Operate_CheckRecord(code, *record, "log versiona\r\n").reason, "") << "operation " << code;
    // Each case of the table is refused by its operation, naming the item.
    for (const RefusedCase &c : Cases()) {
        // Each case starts from its own copy of the factory record, so exactly one value differs
        // from the accepted state.
        auto changed = std::make_unique<ConfigRecord>(*record);
        c.change(*changed);
        OperateRefusal refusal = Operate_CheckRecord(c.code, *changed, "");
        EXPECT_NE(refusal.reason, "") << c.what;
        // The refusal must give a reason and name exactly the case's items, no more and no fewer.
        EXPECT_EQ(refusal.items, c.items) << c.what << ": " << refusal.reason;
    }
    // The same factory record is refused for the raw board command when the argument is empty or
    // contains an escape character.
    EXPECT_NE(Operate_CheckRecord(OP_OEM_COMMAND, *record, "").reason, "");
    EXPECT_NE(Operate_CheckRecord(OP_OEM_COMMAND, *record, "log com1 gpgga\x1b[2J").reason, "");
}

// The table runs in two halves, each against its own controller, so that
// ctest -j runs them side by side.
class ValueRefusalRun : public ::testing::TestWithParam<int> {};
// The parameter is the starting index of the stride-2 walk over the table: 0 takes cases 0, 2, 4
// and so on, 1 takes 1, 3, 5 and so on.
INSTANTIATE_TEST_SUITE_P(Half, ValueRefusalRun, ::testing::Values(0, 1));

TEST_P(ValueRefusalRun, EveryValueTakingOperationRefusesOutOfRangeValuesWithNothingSavedOrSent)
{
    HostRoot root;
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    ASSERT_TRUE(run.StartController());
    // The test process attaches to the same shared memory as the controller, so it can read and
    // write items directly, as the web server does.
    ASSERT_EQ(AttachShareMemory(), 0);
    const std::string board_log = root.at("/var/log/oem-commands.log");
    const std::string config_file = root.at("/app/ConfigFile.txt");
    const std::string shmtool = BinaryPath("tools/shmtool");
    // Start-up is over before the table starts: the board has its logs and
    // the access point its start (the last start-up step, which saves the
    // file); once a later request finished, that save is done.
    ASSERT_TRUE(WaitForText(board_log, "log timea ontime 1", 20));
    ASSERT_TRUE(WaitForText(root.at("/var/log/commands.log"), "udhcpd /etc/udhcpd.conf", 30));
    std::string out;
    ASSERT_EQ(RunWithRoot(shmtool, {"op", "41", "10"}, root.path(), &out), 0) << out;
    // The board log is captured only after that request has finished, so start-up output is not
    // mistaken for a refused value reaching the board.
    const std::string board_before = ReadFile(board_log);

    for (size_t n = static_cast<size_t>(GetParam()); n < Cases().size(); n += 2) {
        const RefusedCase &c = Cases()[n];
        SCOPED_TRACE(c.what);
        // The file is snapshotted again for each case, so a save triggered by any earlier case
        // would not be blamed on this one.
        const std::string file_before = ReadFile(config_file);
        std::vector<std::string> saved;
        auto record = std::make_unique<ConfigRecord>();
        for (int item : c.items) {
            saved.push_back(ItemBytes(item));
            ShareMemoryItem layout = ConfigItemLayout(item);
            // Only the case's items are filled from their live bytes at their layout offsets; the
            // rest of the record is never written back, so its contents do not matter.
            std::memcpy(reinterpret_cast<uint8_t *>(record.get()) + layout.offset, saved.back().data(),
                        saved.back().size());
        }
        c.change(*record);
        // Only the changed items are written back, each from its own offset in the record, just as
        // the web server writes single items.
        for (int item : c.items)
            SetReceiverConfigParaToShareMemory(item, reinterpret_cast<uint8_t *>(record.get()) +
                                                         ConfigItemLayout(item).offset);
        const std::string code = std::to_string(c.code);
        ASSERT_EQ(RunWithRoot(shmtool, {"op", code, "10"}, root.path(), &out), 0) << out;
        // The tool prints the final mailbox state; -1 is the refusal.
        EXPECT_NE(out.find("operation " + code + " finished: state -1"), std::string::npos) << out;
        // The controller must also log the refusal with the operation's code.
        EXPECT_TRUE(WaitForText(run.log(), "operation " + code + " refused: ", 1)) << ReadFile(run.log());
        EXPECT_TRUE(ReadFile(config_file) == file_before) << "the file was saved";
        for (size_t i = 0; i < c.items.size(); ++i)
            EXPECT_EQ(ItemBytes(c.items[i]), saved[i]) << "item " << c.items[i] << " keeps the refused value";
    }
    std::string board_after = ReadFile(board_log);
    // The board log is compared once, after all cases; on a mismatch, the message shows only the
    // bytes appended after the earlier length.
    EXPECT_TRUE(board_after == board_before) << "the board was sent a refused value: "
                                             << board_after.substr(std::min(board_before.size(), board_after.size()));

    // A good value still goes through: the board hears it and the file keeps it.
    int32_t angle = 15;
    // 15 lies inside the range that refused 91 and 999. It is posted by number, as the tool does
    // for every operation.
    SetReceiverConfigParaToShareMemory(ITEM_MASK_ANGLE, &angle);
    ASSERT_EQ(RunWithRoot(shmtool, {"op", "16", "10"}, root.path(), &out), 0) << out;
    EXPECT_NE(out.find("operation 16 finished: state 0"), std::string::npos) << out;
    // The board log stores CR LF as escaped text, hence the doubled backslashes, while the
    // configuration file holds the real CR LF bytes.
    EXPECT_TRUE(WaitForText(board_log, "ok ECUTOFF 15\\r\\n", 5));
    EXPECT_TRUE(WaitForText(config_file, "MaskAngle:15\r\n", 5));

    // A raw board command with a control character in it never reaches the board.
    ASSERT_EQ(RunWithRoot(shmtool, {"set", "monitor", "OperateArgument", "log com1 gpgga\x1b[2J"}, root.path(), &out),
              0)
        << out;
    ASSERT_EQ(RunWithRoot(shmtool, {"op", "63", "10"}, root.path(), &out), 0) << out;
    EXPECT_NE(out.find("operation 63 finished: state -1"), std::string::npos) << out;
    // Besides the -1 state, nothing from the escaped command may appear in the board log.
    EXPECT_EQ(ReadFile(board_log).find("gpgga\x1b"), std::string::npos);

    // A file to delete that is no recorded file on the card.
    ASSERT_EQ(RunWithRoot(shmtool, {"set", "monitor", "DeleteFileName", "../../../app/ConfigFile.txt"}, root.path(),
                          &out),
              0)
        << out;
    ASSERT_EQ(RunWithRoot(shmtool, {"op", "54", "10"}, root.path(), &out), 0) << out;
    EXPECT_NE(out.find("operation 54 finished: state -1"), std::string::npos) << out;
    EXPECT_TRUE(WaitForText(run.log(), "refused: not a file on the card", 1));
    // The MaskAngle line written by the accepted change above is still present, so the file
    // survived the path that points outside the card.
    EXPECT_TRUE(WaitForText(config_file, "MaskAngle:15\r\n", 1)) << "the file is still there";
}
