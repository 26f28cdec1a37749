/*
 * Tests how the 307-line configuration file is loaded into and saved from the ConfigRecord held in
 * shared memory. The tests cover a byte-identical round trip of the factory file and checks of
 * fields at raw byte offsets. They also cover misspelt, short and missing input, text truncation,
 * the shadow file that overrides serial and hardware version, whole-file rewrites, and saves
 * killed partway through. The fixture's helpers load a file given as lines, expose the record as
 * bytes, and render any record to text through WriteConfigRecordLines so expected file contents
 * can be built without touching the configuration path.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "core/config_check.h"
#include "core/config_file.h"
#include "core/config_line.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

class ConfigFile : public SharedMemoryTest {
protected:
    // Config_Record gives the record's address inside TolvanConfig, so changes made through this
    // pointer are what the next save writes.
    ConfigRecord *Record() { return Config_Record(&TolvanConfig); }
    // A raw byte view that ExpectField reads at absolute offsets.
    const uint8_t *Bytes() { return reinterpret_cast<const uint8_t *>(Record()); }

    // Loads a configuration file given as its lines (CR LF appended).
    void LoadLines(const std::vector<std::string> &lines)
    {
        std::string text;
        for (const auto &l : lines)
            text += l + "\r\n";
        root_.write("/app/ConfigFile.txt", text);
        // Loading is asserted to return 0; the short-file test shows that even a truncated file
        // returns 0.
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    }
    std::vector<std::string> FactoryLines() { return FileLines(SourcePath("core/factory/ConfigFile.txt")); }
    ConfigRecord LoadFactory()
    {
        // install_factory_config puts the factory file in place; the copy returned is a snapshot
        // for later whole-record memcmp checks.
        root_.install_factory_config();
        EXPECT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
        return *Record();
    }
    // The record written in file form.
    std::string RecordText(const ConfigRecord &record)
    {
        // A scratch file under the root is used rather than the configuration path, so rendering
        // an expected text never changes the file under test.
        std::string path = root_.at("/record.txt");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(WriteConfigRecordLines(fd, &record), 0);
        ::close(fd);
        return ReadFile(path);
    }
};

// An expected value at a record offset.
struct FieldAt {
    int offset;
    // kind picks how many bytes are read and how they are compared: text is used only for Text,
    // number for every other kind.
    enum Kind { Text, I32, U8, I8, U16, F32, F64 } kind;
    std::string text;
    double number;
};

FieldAt T(int offset, const char *text) { return {offset, FieldAt::Text, text, 0}; }
// number is a double for every kind and is cast to the field's type in ExpectField.
FieldAt N(int offset, FieldAt::Kind kind, double value) { return {offset, kind, "", value}; }

void ExpectField(const uint8_t *bytes, const FieldAt &f)
{
    // Each value is copied out with memcpy rather than read through a cast pointer, so no
    // alignment of the offset is assumed.
    const uint8_t *p = bytes + f.offset;
    switch (f.kind) {
    case FieldAt::Text:
        EXPECT_STREQ(reinterpret_cast<const char *>(p), f.text.c_str()) << "offset " << f.offset;
        return;
    case FieldAt::I32: {
        int32_t v;
        std::memcpy(&v, p, 4);
        EXPECT_EQ(v, static_cast<int32_t>(f.number)) << "offset " << f.offset;
        return;
    }
    case FieldAt::U8: EXPECT_EQ(*p, static_cast<uint8_t>(f.number)) << "offset " << f.offset; return;
    // The comparison is signed, so stored values such as -128 and -1 match.
    case FieldAt::I8: EXPECT_EQ(static_cast<int8_t>(*p), static_cast<int8_t>(f.number)) << "offset " << f.offset; return;
    case FieldAt::U16: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        EXPECT_EQ(v, static_cast<uint16_t>(f.number)) << "offset " << f.offset;
        return;
    }
    case FieldAt::F32: {
        float v;
        std::memcpy(&v, p, 4);
        // Float comparison allows a few ULPs, which values like 1.8 need because they are not
        // exact in float.
        EXPECT_FLOAT_EQ(v, static_cast<float>(f.number)) << "offset " << f.offset;
        return;
    }
    case FieldAt::F64: {
        double v;
        std::memcpy(&v, p, 8);
        EXPECT_DOUBLE_EQ(v, f.number) << "offset " << f.offset;
        return;
    }
    }
}

}  // namespace

TEST_F(ConfigFile, FactoryFileLoadsAndWritesBackByteIdentical)
{
    LoadFactory();
    // Saving the freshly loaded record must reproduce the factory text byte for byte, so no field
    // changes its formatting on a round trip.
    ASSERT_EQ(WriteTolvanConfigPara(&TolvanConfig), 0);
    EXPECT_EQ(root_.read("/app/ConfigFile.txt"), FactoryConfigText());
    EXPECT_EQ(FactoryLines().size(), 307u);
}

TEST_F(ConfigFile, EveryFieldOfTheFactoryFileLandsAtItsOffset)
{
    using K = FieldAt;
    LoadFactory();
    // Offsets written as base + n * 12 step through arrays of 12-byte message entries: for
    // example, 924 + 7 * 12 = 1008 is the entry seven places after the one at 924.
    const FieldAt fields[] = {
        T(0, "P14260001"), T(15, "P14"), T(24, "V1.3.8"), T(408, "2026-11-20"),
        N(420, K::I32, 0x00), N(424, K::I32, 0x1e), N(428, K::I32, 0xc0), N(432, K::I32, 0x5a), N(436, K::I32, 0x21), N(440, K::I32, 0x07),
        N(444, K::I32, 192), N(448, K::I32, 168), N(452, K::I32, 1), N(456, K::I32, 8),
        N(460, K::I32, 255), N(472, K::I32, 0), N(476, K::I32, 192), N(488, K::I32, 1),
        N(492, K::I32, 114), N(504, K::I32, 114), N(508, K::I32, 8), N(520, K::I32, 8),
        N(524, K::I32, 80), N(528, K::I32, 21), T(532, "GNSS-Receiver"), N(564, K::U8, 0), T(621, "BASE"),
        N(640, K::I32, 1), N(644, K::U8, 0), N(645, K::U8, 0), N(646, K::U8, 1), N(647, K::U8, 0), N(648, K::I32, 0),
        N(652, K::I32, 10), N(656, K::U8, 0), N(657, K::U8, 1), N(658, K::U8, 1), N(659, K::U8, 1), N(660, K::U8, 3),
        T(661, "CMNET"), T(694, ""), T(711, ""), N(728, K::U8, 1),
        N(736, K::F64, 0), N(744, K::U8, 'E'), N(752, K::F64, 0), N(760, K::U8, 'N'), N(768, K::F64, 0), N(776, K::U8, 0),
        T(784, "OBSERVER"), T(804, "AGENCY"), T(844, "NOV702GG"), T(854, "NOV702GG NONE"),
        N(876, K::F32, 1.8), N(880, K::U8, 0),
        // record channels
        T(884, "REC1"), N(901, K::U8, 1), N(902, K::U8, 0), N(904, K::F32, 24), N(908, K::I32, 4096),
        N(912, K::F32, 4096), N(916, K::U8, 1), N(920, K::U8, 0), N(921, K::I8, 10),
        N(924, K::U16, 41), N(926, K::I8, -128), N(932, K::U8, 1), N(924 + 7 * 12, K::U16, 1178), N(924 + 8 * 12, K::U16, 0),
        N(1104, K::U16, 140), N(1106, K::I8, 1), N(1112, K::U8, 1),
        T(1248, "REC2"), N(1265, K::U8, 2), N(1268, K::F32, 1), N(1276, K::F32, 4096),
        // serial ports
        N(1612, K::I32, 115200), N(1616, K::U8, 0), N(1620, K::U8, 1), N(1621, K::I8, 1),
        N(1624, K::U16, 218), N(1626, K::I8, 1), N(1632, K::U8, 1), N(1636, K::U16, 227), N(1638, K::I8, 0), N(1644, K::U8, 0),
        N(1624 + 13 * 12, K::U16, 242), N(1624 + 14 * 12, K::U16, 0),
        N(1620 + 364, K::U16, 1), N(1620 + 364 + 2, K::I8, -1), N(1620 + 364 + 8 * 12, K::U16, 41),
        N(1620 + 604, K::U16, 1002), N(1620 + 844, K::U16, 1074), N(1620 + 844 + 11 * 12, K::U16, 4011),
        N(1620 + 844 + 11 * 12 + 2, K::I8, 0), N(1620 + 844 + 10 * 12 + 8, K::U8, 1),
        N(1620 + 1084, K::U16, 147), N(1620 + 1096, K::U16, 391), N(1620 + 1180, K::U16, 0), N(1620 + 1540, K::U16, 140),
        N(3304, K::I32, 115200), N(3312, K::U8, 0), N(3312 + 4, K::U16, 218),
        // TCP links
        N(4996, K::I32, 0), N(5000, K::I32, 12345), N(5004, K::I32, 0), N(5020, K::I32, 0), N(5060, K::U8, 1), N(5061, K::I8, 1),
        N(5064, K::U16, 218), N(6748, K::I32, 12346), N(6808, K::U8, 0), N(6809, K::I8, 5),
        // NTRIP client and server
        N(8492, K::U8, 0), N(8496, K::I32, 0), N(8512, K::I32, 2101), T(8516, ""), T(8582, ""),
        N(8616, K::U8, 0), N(8636, K::I32, 2101), N(8740, K::U8, 0), N(8741, K::I8, 5),
        N(8744, K::U16, 1), N(8744 + 8, K::U8, 1), N(8744 + 2 * 12 + 8, K::U8, 1), N(8744 + 8 * 12, K::U16, 41),
        N(8740 + 244, K::U16, 1002), N(8740 + 484, K::U16, 1074), N(8740 + 724, K::U16, 147), N(8740 + 820, K::U16, 140),
        // system data-stream entries
        N(9704, K::U16, 218), N(9706, K::I8, -1), N(9712, K::U8, 1), N(9716, K::U16, 227), N(9718, K::I8, -1),
        N(9724, K::U8, 1), N(9728, K::U16, 0),
        // FTP push, mail
        N(9824, K::U8, 0), N(9844, K::I32, 21), T(9914, "/"), T(9979, "REC1"), N(10109, K::U8, 1), N(10110, K::U8, 0),
        N(10112 + 285, K::U8, 2), T(10112 + 155, "REC2"),
        N(10400, K::U8, 0), T(10401, ""), N(10468, K::I32, 25), N(10768, K::I32, 0),
        // flags, WLAN, radio
        N(10772, K::U8, 0), N(10773, K::U8, 1), N(10774, K::U8, 0),
        N(10776, K::U8, 1), N(10777, K::U8, 0), T(10778, "GNSS_P14260001"), T(10811, "58203917"), T(10844, ""),
        N(10877, K::U8, 3), T(10878, ""), N(10912, K::I32, 192), N(10916, K::I32, 168), N(10920, K::I32, 20), N(10924, K::I32, 1),
        T(10928, "464.050"), N(10936, K::U8, 1), N(10937, K::U8, 49), N(10938, K::U8, 0), N(10939, K::U8, 1),
        N(10940, K::U8, 1), N(10941, K::I8, 5), N(10944, K::U16, 1), N(10940 + 484, K::U16, 1074),
        N(10940 + 484 + 10 * 12 + 8, K::U8, 0), N(10940 + 484 + 8 * 12 + 8, K::U8, 1),
        // Bluetooth, inertial, update
        N(11908, K::U8, 1), T(11909, "GNSS0001"), T(11929, "00:1E:C0:12:34:56"), N(11952, K::I32, 0),
        N(11956, K::I32, 2000), N(11960, K::U8, 0), N(11961, K::U8, 0),
    };
    for (const auto &f : fields)
        ExpectField(Bytes(), f);
}

TEST_F(ConfigFile, AMisspeltKeyLeavesOnlyItsFieldZero)
{
    ConfigRecord factory = LoadFactory();
    auto lines = FactoryLines();
    // The key is misspelt and its value left intact. MaskAngle then stays at zero, and restoring
    // it to 10 must make the whole record equal the factory snapshot. That proves the following
    // lines were still read into their own fields, not shifted.
    ASSERT_EQ(lines[19], "MaskAngle:10");
    lines[19] = "MaskAngel:10";
    LoadLines(lines);
    EXPECT_EQ(Record()->MaskAngle, 0);
    Record()->MaskAngle = 10;
    EXPECT_EQ(std::memcmp(Record(), &factory, sizeof factory), 0) << "later lines must be unaffected";
}

TEST_F(ConfigFile, AShortFileLeavesTheMissingFieldsZeroAndSaysSo)
{
    auto lines = FactoryLines();
    // Relay_mode is the last line, index 306; setting it to 1 first makes the later zero visible.
    lines[306] = "Relay_mode:1";
    LoadLines(lines);
    EXPECT_EQ(Record()->Relay_mode, 1);
    // Dropping the last line makes the loader print "read file fail!" yet return 0. Relay_mode
    // goes back to 0 rather than keeping the 1 from the previous load.
    lines.pop_back();
    testing::internal::CaptureStdout();
    LoadLines(lines);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Record()->Relay_mode, 0);
    EXPECT_NE(out.find("read file fail!"), std::string::npos);
    EXPECT_EQ(Record()->InsRTKRod, 2000) << "everything before the missing line loads";
}

TEST_F(ConfigFile, AMissingFileLeavesTheRecordZero)
{
    LoadFactory();
    fs::remove(root_.at("/app/ConfigFile.txt"));
    // A missing file gives -1 from ReadTolvanConfigPara, but ReadTolvanConfigFile returns 0 and
    // leaves the record zeroed.
    EXPECT_EQ(ReadTolvanConfigPara(&TolvanConfig), -1);
    EXPECT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    EXPECT_EQ(Record()->MaskAngle, 0);
    // A value-initialised ShareMemory makes ReadTolvanConfigFile return -1.
    ShareMemory empty{};
    EXPECT_EQ(ReadTolvanConfigFile(&empty), -1);
}

TEST_F(ConfigFile, TextFieldsKeepAtMostTheirWidthMinusOne)
{
    // BT_NAME's kept length depends on the hardware version: with VK6, 13 characters are kept, and
    // with P14, 8 are kept; a short name is kept whole.
    const struct {
        std::string hw;
        std::string bt_name;
        std::string expected;
    } cases[] = {
        {"VK6", "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLM"},
        {"P14", "ABCDEFGHIJKLMNOPQ", "ABCDEFGH"},
        {"VK6", "SHORT", "SHORT"},
    };
    for (const auto &c : cases) {
        auto lines = FactoryLines();
        lines[1] = "HWVersion:" + c.hw;
        lines[301] = "BT-NAME:" + c.bt_name;
        // Each round makes the directory writable and deletes the shadow file. Otherwise the
        // shadow created by an earlier load would override the HWVersion set for this round.
        fs::permissions(root_.at("/app"), fs::perms::owner_all);
        fs::remove(root_.at("/app/shadow.txt"));
        LoadLines(lines);
        EXPECT_EQ(std::string(Record()->BT_NAME), c.expected) << c.hw;
    }
    auto lines = FactoryLines();
    // SerialNumber keeps 14 characters and StationID keeps 15, each one less than its field so the
    // terminator fits.
    lines[0] = "SerialNumber:ABCDEFGHIJKLMNOPQRST";
    lines[25] = "StationID:0123456789ABCDEFGHIJ";
    fs::remove(root_.at("/app/shadow.txt"));
    LoadLines(lines);
    EXPECT_STREQ(Record()->SerialNumber, "ABCDEFGHIJKLMN");
    EXPECT_STREQ(Record()->StationID, "0123456789ABCDE");
}

TEST_F(ConfigFile, TheShadowFileIsCreatedFromTheRecordAndThenWins)
{
    LoadFactory();
    // The first load creates the shadow file from the record's serial and hardware version and
    // makes it read-only for everyone.
    EXPECT_EQ(root_.read("/app/shadow.txt"), "SerialNumber:P14260001\r\nHWVersion:P14\r\n");
    EXPECT_EQ(fs::status(root_.at("/app/shadow.txt")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // Owner write is added back only so the test can overwrite the file.
    fs::permissions(root_.at("/app/shadow.txt"), fs::perms::owner_write, fs::perm_options::add);
    root_.write("/app/shadow.txt", "SerialNumber:J99887766\r\nHWVersion:B36\r\n");
    // A readable shadow file overrides both values taken from the configuration file.
    ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    EXPECT_STREQ(Record()->SerialNumber, "J99887766");
    EXPECT_STREQ(Record()->HWVersion, "B36");

    // With the HWVersion line missing, the loader prints "read shadow file fail!" but still
    // applies the serial line it did read, and HWVersion keeps the configuration file's P14.
    root_.write("/app/shadow.txt", "SerialNumber:J11111111\r\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("read shadow file fail!"), std::string::npos);
    EXPECT_STREQ(Record()->SerialNumber, "J11111111");
    EXPECT_STREQ(Record()->HWVersion, "P14") << "an unreadable line keeps the file's value";
}

TEST_F(ConfigFile, ShorterStringsRewriteTheWholeFile)
{
    LoadFactory();
    // The fields are zeroed first so no bytes of the longer factory text remain after the
    // one-letter values.
    std::memset(Record()->DeviceName, 0, sizeof Record()->DeviceName);
    std::memset(Record()->Wlan.APSSID, 0, sizeof Record()->Wlan.APSSID);
    std::strcpy(Record()->DeviceName, "R");
    std::strcpy(Record()->Wlan.APSSID, "A");
    // The shorter values make a shorter file; it must end at 307 lines with no leftover tail, read
    // back to the same record, and leave no .new file behind.
    ASSERT_EQ(WriteTolvanConfigPara(&TolvanConfig), 0);
    auto lines = FileLines(root_.at("/app/ConfigFile.txt"));
    EXPECT_EQ(lines.size(), 307u) << "no old tail after line 307";
    EXPECT_EQ(lines[4], "DeviceName:R");
    ConfigRecord written = *Record();
    ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    EXPECT_EQ(std::memcmp(&written, Record(), sizeof written), 0);
    EXPECT_FALSE(fs::exists(root_.at("/app/ConfigFile.txt.new")));
}

TEST_F(ConfigFile, AValueChangedInSharedMemoryIsSavedAndReloaded)
{
    LoadFactory();
    int32_t mask = 15;
    // SetReceiverConfigParaToShareMemory takes an item number and a pointer to its value; the line
    // saved below shows item 28 landed as MaskAngle:15.
    SetReceiverConfigParaToShareMemory(28, &mask);
    // The COM2 stream block is built in a copy. R30 is filled to DS_CAP_R30 with MsgIDs from 1000
    // up and signed values cycling through -2 to 2, then the copy is stored straight into the
    // record.
    DSConfigFull com2 = Record()->COM[1].DS;
    com2.hdr.Enable = 1;
    com2.hdr.Type = 4;
    for (int i = 0; i < DS_CAP_R30; ++i)
        com2.R30[i] = DSMsgEntry{static_cast<uint16_t>(1000 + i), static_cast<int8_t>(i % 5 - 2), 0, 0, 1, {}};
    SetReceiverConfigParaToShareMemory(44, &Record()->COM[1]);  // keep baud rate etc.
    Record()->COM[1].DS = com2;
    ASSERT_EQ(WriteTolvanConfigPara(&TolvanConfig), 0);
    auto lines = FileLines(root_.at("/app/ConfigFile.txt"));
    EXPECT_EQ(lines[19], "MaskAngle:15");
    // 72 + 2 - 1 is index 73, the 74th line, which holds COM2-DS-EN.
    EXPECT_EQ(lines[72 + 2 - 1], "COM2-DS-EN:1");
    ConfigRecord saved = *Record();
    ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    // All of COM2 must survive the save and reload, including the last R30 entries of the full
    // group.
    EXPECT_EQ(std::memcmp(&saved.COM[1], &Record()->COM[1], sizeof saved.COM[1]), 0);
    EXPECT_EQ(Record()->COM[1].DS.R30[19].MsgID, 1019) << "a full group reads back whole";
}

// A save killed at any moment leaves the complete old or the complete new file.
TEST_F(ConfigFile, AKilledSaveNeverLeavesAMixedFile)
{
    // Record b differs by a longer name and mount point, so its text has a different size from
    // a's; a torn write would match neither rendering.
    ConfigRecord a = LoadFactory();
    ConfigRecord b = a;
    std::strcpy(b.DeviceName, "A-much-longer-device-name-xyz");
    std::strcpy(b.NtripClient.MountPoint, "MOUNTPOINT_B");
    b.MaskAngle = 5;
    std::string text_a = RecordText(a), text_b = RecordText(b);
    ASSERT_NE(text_a.size(), text_b.size());

    // The fixed seed makes the kill times repeat from run to run.
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        pid_t child = fork();
        // The child saves a and b alternately forever and only ends when killed, so it never runs
        // the rest of the test.
        if (child == 0) {
            for (int i = 0;; ++i) {
                std::memcpy(Record(), (i & 1) ? &b : &a, sizeof a);
                WriteTolvanConfigPara(&TolvanConfig);
            }
        }
        // The sleep lasts 500 to 10499 microseconds, so each kill lands somewhere within a save.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 10000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        std::string now = root_.read("/app/ConfigFile.txt");
        // After each kill the file must equal one of the two complete renderings exactly.
        ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
    }
    // The killed holder's semaphore hold was given back (SEM_UNDO).
    EXPECT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
}

TEST(ConfigLine, OverLongLinesKeepLaterLinesInPlace)
{
    HostRoot root;
    // A 3000-character line is longer than the buffer of CONFIG_LINE_SIZE.
    std::string long_line(3000, 'x');
    root.write("/f.txt", long_line + "\r\nsecond\r\n");
    FILE *f = std::fopen(root.at("/f.txt").c_str(), "r");
    char line[CONFIG_LINE_SIZE];
    // ConfigLine_Read keeps at most size - 1 characters of an over-long line and discards the rest
    // of it. The next call therefore starts at the following line, which keeps its CR LF, and the
    // call after the last line returns false.
    ASSERT_TRUE(ConfigLine_Read(f, line, sizeof line));
    EXPECT_EQ(std::strlen(line), CONFIG_LINE_SIZE - 1);
    ASSERT_TRUE(ConfigLine_Read(f, line, sizeof line));
    EXPECT_STREQ(line, "second\r\n");
    EXPECT_FALSE(ConfigLine_Read(f, line, sizeof line));
    std::fclose(f);

    char field[9];
    // ConfigLine_CopyText copies from the given offset, here 10, just past "HWVersion:", into a
    // field of the given width and stops before the line ending; a line shorter than the offset
    // gives an empty string.
    ConfigLine_CopyText(field, sizeof field, "HWVersion:P14\r\n", 10, 9);
    EXPECT_STREQ(field, "P14");
    ConfigLine_CopyText(field, sizeof field, "Short", 10, 9);
    EXPECT_STREQ(field, "");
}
