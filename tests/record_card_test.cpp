// The storage card and the record manager: card figures, the file-delete
// semaphore, user folders and quota, circular deletion, the card-root
// clean-up, deletion on request, format, and the record threads.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/mount.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "tests/record_test_support.h"
#include "tests/rinex_test_support.h"

using namespace recordtest;
namespace fs = std::filesystem;

namespace {

// Fixture for card tests: every path helper takes a path relative to the card root and resolves it
// through Card(), so no test touches anything outside the card by accident.
class RecordCard : public RecordTest {
protected:
    // Writes a file of the given number of 'x' bytes, first creating any parent folders it needs.
    void MakeFile(const std::string &relative, size_t bytes = 10) const
    {
        fs::create_directories(fs::path(Card(relative)).parent_path());
        std::ofstream out(Card(relative), std::ios::binary);
        out << std::string(bytes, 'x');
    }
    void MakeDir(const std::string &relative) const { fs::create_directories(Card(relative)); }
    // symlink_status is used so that a dangling or outward-pointing link still counts as existing
    // and is never followed.
    bool Exists(const std::string &relative) const { return fs::exists(fs::symlink_status(Card(relative))); }
    // Returns the first line of the saved configuration file that starts with key, or an empty
    // string if there is none.
    std::string ConfigLine(const std::string &key) const
    {
        // rfind(key, 0) == 0 is a prefix test: it only matches key at the start of the line.
        for (const std::string &line : FileLines(root_.at("/app/ConfigFile.txt")))
            if (line.rfind(key, 0) == 0)
                return line;
        return "";
    }
};

}  // namespace

TEST_F(RecordCard, CapacityAndFreeSpaceComeFromStatfs)
{
    struct statfs fs {};
    ASSERT_EQ(0, ::statfs(Card().c_str(), &fs));
    // Block size in KiB times blocks in units of 1024 gives MiB, each factor truncated. For
    // example, 4096-byte blocks and 2,097,152 blocks give 4 × 2048 = 8192.
    unsigned long long kib = fs.f_bsize / 1024;
    EXPECT_FLOAT_EQ(static_cast<float>(kib * (fs.f_blocks / 1024)), GetMMCCapacity(RECORD_CARD_ROOT));
    // Free space is read at two moments, so a small drift between the reads is allowed.
    EXPECT_NEAR(static_cast<float>(kib * (fs.f_bavail / 1024)), GetMMCFreeSpace(RECORD_CARD_ROOT), 64.0f);
    SDInfo *info = Get_SD_Info(RECORD_CARD_ROOT);
    ASSERT_NE(nullptr, info);
    EXPECT_FLOAT_EQ(GetMMCCapacity(RECORD_CARD_ROOT), info->total);
    // A null root, or a root that is not mounted, yields 0 or nullptr rather than an error.
    EXPECT_EQ(0.0f, GetMMCCapacity(nullptr));
    EXPECT_EQ(0.0f, GetMMCFreeSpace("/mnt/no-such-card"));
    EXPECT_EQ(nullptr, Get_SD_Info("/mnt/no-such-card"));
    // The published free figure is zeroed first, so the refresh has to put the statfs value back.
    SetCardFree(0.0f);
    RefreshReceiverMonitorFreeSpace();
    EXPECT_NEAR(GetMMCFreeSpace(RECORD_CARD_ROOT), CardFree(), 64.0f);
}

TEST_F(RecordCard, FileDeleteSemaphoreIsKeyedByTheRoot)
{
    // The semaphore is found under the key that Platform_IpcKey derives from 5000, and that key
    // differs from 5000 itself.
    EXPECT_EQ(sem_delete_id, semget(Platform_IpcKey(5000), 1, 0));
    EXPECT_NE(5000, Platform_IpcKey(5000));
    // The semaphore starts at 1. P takes it to 0 and V brings it back to 1, so P and V must come
    // in pairs.
    EXPECT_EQ(1, semctl(sem_delete_id, 0, GETVAL));
    ASSERT_EQ(0, FileDeleteSemaphore_P());
    EXPECT_EQ(0, semctl(sem_delete_id, 0, GETVAL));
    ASSERT_EQ(0, FileDeleteSemaphore_V());
    EXPECT_EQ(1, semctl(sem_delete_id, 0, GETVAL));
}

TEST_F(RecordCard, UserFolderFollowsItsConfiguredName)
{
    struct Case {
        const char *existing;  // folder on the card, "" for none
        const char *pre;       // Pre_FolderName before, "" for unknown
        const char *set;
        int result;
        const char *after;     // folder holding the file afterwards
    } cases[] = {
        {"OLD", "OLD", "NEW", 0, "NEW"},
        {"Data", "Data", "DATA", 0, "Data"},      // same name in another case: left alone
        {"1-legacy", "", "REC1", 0, "REC1"},      // found by the user number
        {"", "", "REC1", 0, nullptr},             // nothing to move
        {"GONE", "MISSING", "REC1", 0, "GONE"},   // the old folder is not there
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.set);
        fs::remove_all(Card());
        MakeDir("");
        // An empty existing string means no folder is made. The file sits in a day directory, so
        // whether the data moved can be seen.
        if (c.existing[0])
            MakeFile(std::string(c.existing) + "/2024001/a.tvb");
        // The function takes a writable buffer for the previous name, so the case string is copied
        // into a zeroed array of the expected size.
        char pre[RECORD_FOLDER_NAME_SIZE] = {};
        std::snprintf(pre, sizeof pre, "%s", c.pre);
        EXPECT_EQ(c.result, Record_CreatRecUsrFolderName(pre, c.set, 1));
        // A null after field means there is nothing on the card to check.
        if (c.after) {
            EXPECT_TRUE(Exists(std::string(c.after) + "/2024001/a.tvb"));
        }
    }
    // A move onto a folder that holds data fails and keeps the old name.
    fs::remove_all(Card());
    MakeFile("OLD/a.tvb");
    MakeFile("NEW/b.tvb");
    char pre[RECORD_FOLDER_NAME_SIZE] = "OLD";
    // A target folder that already holds data gives 1, and the old folder keeps its file.
    EXPECT_EQ(1, Record_CreatRecUsrFolderName(pre, "NEW", 1));
    EXPECT_TRUE(Exists("OLD/a.tvb"));

    // At the next open the user's data moves with the new name.
    fs::remove_all(Card());
    MakeFile("REC1/2024001/old.tvb");
    Configure(1, 1, 24.0f, 1, "REC1");
    SetTime(2024, 5, 1, 103000.0);
    // The first open creates the set under REC1. Stop followed by a Step closes it before the
    // folder name changes.
    Start(1);
    ASSERT_EQ(0, Step(1));
    Stop(1);
    Step(1);
    Configure(1, 1, 24.0f, 1, "RENAMED");
    Start(1);
    // Reopening under the new name renames the folder. The day directory comes along, REC1
    // disappears, and Pre_FolderName takes the new name.
    ASSERT_EQ(0, Step(1));
    EXPECT_TRUE(Exists("RENAMED/2024001/old.tvb"));
    EXPECT_FALSE(Exists("REC1"));
    EXPECT_STREQ("RENAMED", User(1).Pre_FolderName);
}

TEST_F(RecordCard, QuotaIsTheMaximumLessTheFolderSize)
{
    Configure(1, 1, 24.0f, 1, "REC1");
    Channel(1).RecMaxSpace = 100;
    MakeFile("REC1/2024001/a.tvb", 3 << 20);
    MakeFile("REC1/2024002/b.tvb", 1 << 20);
    MakeFile("REC1/.hidden", 5 << 20);
    // 3 MiB plus 1 MiB in day directories gives 4. The 5 MiB .hidden file is left out of the sum.
    EXPECT_EQ(4, Record_GetRecUsrFolderSize(1));
    Record_SetRecUsrFreeSpaceSize(1);
    // Free space is the maximum minus the folder size: 100 − 4 = 96.
    EXPECT_FLOAT_EQ(96.0f, Channel(1).RecFreeSpace);
    Channel(1).RecMaxSpace = 3;
    Record_SetRecUsrFreeSpaceSize(1);
    // A maximum of 3 below the 4 used clamps to 0 instead of going negative.
    EXPECT_FLOAT_EQ(0.0f, Channel(1).RecFreeSpace);

    Configure(2, 1, 24.0f, 1, "NEWFOLDER");
    EXPECT_EQ(0, Record_GetRecUsrFolderSize(2));
    // Asking for the size of a folder that does not exist creates it and reports 0.
    EXPECT_TRUE(fs::is_directory(Card("NEWFOLDER"))) << "a missing folder is created";
    std::memset(Channel(2).RecFolderName, 0, sizeof Channel(2).RecFolderName);
    EXPECT_EQ(0, Record_GetRecUsrFolderSize(2));
    // A name that climbs out of the card is refused by the validity check, so the size stays 0 and
    // nothing outside is measured.
    std::snprintf(Channel(2).RecFolderName, sizeof Channel(2).RecFolderName, "%s", "../app");
    EXPECT_EQ(0, Record_GetRecUsrFolderSize(2));
    EXPECT_FALSE(Record_FolderNameValid("../app"));
    EXPECT_FALSE(Record_FolderNameValid(".."));
    EXPECT_FALSE(Record_FolderNameValid(""));
    EXPECT_TRUE(Record_FolderNameValid("REC 1-field"));
}

TEST_F(RecordCard, SpaceCheckDeletesTheOldestDayOrStopsTheUser)
{
    struct Case {
        const char *name;
        float user_free;
        float card_free;
        uint8_t circular;
        std::vector<std::string> days;   // day directories of REC1
        std::vector<std::string> root;   // other folders in the card root
        int result;
        std::vector<std::string> gone;
        int state_after;                 // user state afterwards
        bool stopped_for_good;           // DS-EN 0 saved, RecMode 0
    } cases[] = {
        {"plenty", 50.1f, 8000, 1, {"2024100"}, {}, 0, {}, 1, false},
        {"exactly 50 MB is exhausted, oldest day goes", 50.0f, 8000, 1, {"2024100", "2024121", "2024122"}, {}, 0,
         {"REC1/2024100"}, 1, false},
        {"only today's directory", 10.0f, 8000, 1, {"2024122"}, {}, -1, {}, 0, true},
        {"today is the oldest", 10.0f, 8000, 1, {"2024122", "2024123"}, {}, -1, {}, 0, true},
        {"not circular", 10.0f, 8000, 0, {"2024100", "2024122"}, {}, -1, {}, 0, true},
        {"card low: an old day directory in the root goes", 1000.0f, 300, 1, {"2024122"}, {"2019100", "REC2"}, 0,
         {"2019100"}, 1, false},
        {"card low, only a user's folders", 1000.0f, 300, 1, {"2024122"}, {"REC2", "log1", "2020_survey_backup"}, -1,
         {}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Card());
        // Each case starts from the factory configuration, so the saved REC1-DS-EN line begins at
        // a known value before being written as 1.
        root_.install_factory_config();
        ASSERT_EQ(0, ReadTolvanConfigFile(&TolvanConfig));
        Configure(1, 1, 24.0f, 1, "REC1");
        Channel(1).DS.hdr.Enable = 1;
        Channel(1).RecCircular = c.circular;
        Channel(1).RecMaxSpace = 4096;
        Channel(1).RecMode = 1;
        ASSERT_EQ(0, WriteTolvanConfigPara(&TolvanConfig));
        SetReceiverRecUsrState(1, 1);
        for (const std::string &d : c.days)
            MakeFile("REC1/" + d + "/BASE" + d.substr(4) + "1200.tvb", 1000);
        for (const std::string &d : c.root)
            MakeFile(d + "/BASE1001200.tvb");
        // 1 May 2024 is day 31+29+31+30+1 = 122. That makes 2024122 today's directory, which is
        // never deleted.
        SetTime(2024, 5, 1, 103000.0);  // day 122
        float user_free = c.user_free;
        // user_free is passed by pointer and may be updated by the call. A free figure of 50.0
        // counts as exhausted while 50.1 does not, and 300 on the card counts as low.
        EXPECT_EQ(c.result, RecUsrFreeSpaceOversizeHandle(&User(1), &user_free, c.card_free, 1));
        for (const std::string &g : c.gone) {
            EXPECT_FALSE(Exists(g)) << g;
        }
        // Every day directory not listed as gone must still exist, so exactly one oldest day is
        // removed per call.
        for (const std::string &d : c.days)
            if (std::find(c.gone.begin(), c.gone.end(), "REC1/" + d) == c.gone.end()) {
                EXPECT_TRUE(Exists("REC1/" + d)) << d;
            }
        EXPECT_EQ(c.state_after, GetReceiverRecUsrState(1));
        // A stopped user also loses automatic mode.
        if (c.state_after == 0) {
            EXPECT_EQ(0, Channel(1).RecMode);
        }
        // Only stops caused by the user's own quota are saved to the configuration. A low card
        // stops the user but keeps DS-EN at 1.
        EXPECT_EQ(c.stopped_for_good ? "REC1-DS-EN:0" : "REC1-DS-EN:1", ConfigLine("REC1-DS-EN:"));
        EXPECT_EQ(c.stopped_for_good ? 0 : 1, Channel(1).DS.hdr.Enable);
    }
}

// The clean-up of the card root and the circular deletion remove only day
// directories ("YYYYDDD") holding nothing but the receiver's own files; a
// user's folders and files are never touched, whatever their names.
TEST_F(RecordCard, CleanUpTouchesOnlyTheReceiversOwnDayDirectories)
{
    // The folder name begins with '0', which sorts before the day directories in the root, so a
    // pick by lowest name would reach it first.
    Configure(1, 1, 24.0f, 1, "0data");  // a user folder that sorts low
    Configure(2, 1, 24.0f, 1, "REC2");
    struct Entry {
        std::string path;  // a file below the card root
        bool removed;
    } entries[] = {
        {"2020_survey_backup/site.txt", false},       // the user's own folder
        {"2000abc/x.tvb", false},                     // not a day directory
        {"20191231/BASE3651200.tvb", false},          // eight digits: not the receiver's form
        {"2019100/notes.txt", false},                 // a day directory with a user's file in it
        {"2019101/BASE1011200.tvb", true},            // the receiver's own day directory ...
        {"2019101/STAT1011200_1.19O", true},          // ... with all of its own files
        {"2019102/BASE1021200.19N", true},
        {"1-rec/2019001/BASE0011200.tvb", false},
        {"logs/2019001/BASE0011200.tvb", false},
        {"0data/2019001/BASE0011200.tvb", false},     // REC1's folder
        {"REC2/2019001/BASE0011200.tvb", false},
        {"0file", false},
    };
    for (const Entry &e : entries)
        MakeFile(e.path);
    // This path sits outside the card and must still not exist once the clean-up has run.
    std::string marker = root_.at("/pwned");
    // Each call removes one eligible day directory and returns 1: first 2019101, then 2019102.
    // Once none is left it returns -1. 2019100 survives because it holds notes.txt.
    EXPECT_EQ(1, DeletePreOriDir());
    EXPECT_EQ(1, DeletePreOriDir());
    EXPECT_EQ(-1, DeletePreOriDir()) << "nothing else is the receiver's to delete";
    for (const Entry &e : entries) {
        EXPECT_EQ(!e.removed, Exists(e.path)) << e.path;
    }
    EXPECT_FALSE(Exists("2019101"));
    EXPECT_FALSE(Exists("2019102"));
    EXPECT_FALSE(fs::exists(marker));
    // No journalled shell command contains "rm ", so removal does not go through a shell.
    for (const std::string &line : Journal()) {
        EXPECT_EQ(std::string::npos, line.find("rm ")) << line;
    }

    // Circular deletion inside the user folder: the same rule.
    for (const char *p : {"0data/2019050/mine.doc", "0data/2019060/BASE0601200.tvb", "0data/backup/BASE0011200.tvb",
                          "0data/2024122/BASE1221200.tvb"})
        MakeFile(p);
    SetTime(2024, 5, 1, 103000.0);  // day 122
    // Within the user folder, 2019001 is the oldest, and the comments show which directory goes on
    // each call. A return of 0 means only today's directory remains.
    EXPECT_EQ(1, DeleteOriDir(1));  // 2019001
    EXPECT_EQ(1, DeleteOriDir(1));  // 2019060; 2019050 holds a user's file
    EXPECT_EQ(0, DeleteOriDir(1)) << "only today's directory is left";
    EXPECT_TRUE(Exists("0data/2019050/mine.doc"));
    EXPECT_TRUE(Exists("0data/backup/BASE0011200.tvb"));
    EXPECT_TRUE(Exists("0data/2024122/BASE1221200.tvb"));
    EXPECT_FALSE(Exists("0data/2019060"));
}

TEST(RecordNames, OwnFileAndDayDirectoryForms)
{
    struct Case {
        const char *name;
        bool own_file;
        bool day_dir;
    } cases[] = {
        {"BASE1221030.tvb", true, false},     {"BASE1221030_12.tvb", true, false}, {"BASE1221030.24O", true, false},
        {"my_st-1221030.24N", true, false},   {"1221030.24M", true, false},        {"BASE1221030.24X", false, false},
        {"BASE122103.tvb", false, false},     {"BASE1221030.txt", false, false},   {"notes.txt", false, false},
        {"BASE 1221030.tvb", false, false},   {"BASE1221030_.tvb", false, false},  {"2024122", false, true},
        {"1979122", false, false},            {"2024367", false, false},           {"2024000", false, false},
        {"20241220", false, false},           {"202412a", false, false},           {"", false, false},
    };
    for (const Case &c : cases) {
        // An own file needs seven digits after an optional prefix, an optional _number suffix, and
        // a .tvb extension or a two-digit year followed by O, N or M. A bare "_", a space, six
        // digits or the extension X all fail.
        EXPECT_EQ(c.own_file, Record_IsOwnFileName(c.name)) << c.name;
        // A day directory is exactly seven digits with a year and a day number in range. 2024000,
        // 2024367, 1979122 and eight digits are all refused.
        EXPECT_EQ(c.day_dir, Record_IsDayDirName(c.name)) << c.name;
    }
}

TEST_F(RecordCard, DeleteRequestRemovesOnlyRegularFilesInsideTheCard)
{
    std::string outside = root_.at("/app/secret.txt");
    root_.write("/app/secret.txt", "keep");
    MakeFile("REC1/2024122/a.tvb");
    MakeFile("REC1/2024122/b.tvb");
    MakeDir("REC1/dir.d");
    // One link leads out of the card to /app and another points at a file outside it. Neither may
    // be followed by a delete.
    fs::create_directory_symlink(root_.at("/app"), Card("REC1/link"));
    fs::create_symlink(outside, Card("REC1/file.lnk"));
    struct Case {
        const char *path;
        int result;
    } cases[] = {
        {"/REC1/2024122/a.tvb", 0},
        {"REC1/2024122/b.tvb", 0},
        {"/REC1/2024122/a.tvb", -1},     // already gone
        {"/REC1/2024122", -1},           // no extension
        {"/../../app/secret.txt", -1},
        {"/REC1/../../app/secret.txt", -1},
        {"/REC1/link/secret.txt", -1},   // through a link out of the card
        {"/REC1/file.lnk", -1},          // a link is not a regular file
        {"/REC1/dir.d", -1},             // a folder
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The request is copied into a fixed, zero-padded buffer and passed through shared memory,
        // the same way a monitor sets it.
        char name[46] = {};
        std::snprintf(name, sizeof name, "%s", c.path);
        SetMonitorParaToShareMemory(MONITOR_DELETE_FILE_NAME, name);
        EXPECT_EQ(c.result, Record_DeleteFileHandle());
    }
    // The file outside the card keeps its contents. The link and the folder refused above are
    // still present.
    EXPECT_EQ("keep", ReadFile(outside));
    EXPECT_FALSE(Exists("REC1/2024122/a.tvb"));
    EXPECT_FALSE(Exists("REC1/2024122/b.tvb"));
    EXPECT_TRUE(Exists("REC1/file.lnk"));
    EXPECT_TRUE(Exists("REC1/dir.d"));
}

TEST_F(RecordCard, FormatClosesTheFilesAndEmptiesTheCard)
{
    Configure(1, 1, 24.0f, 1, "REC1");
    Channel(1).RecMode = 1;
    Channel(1).RecFreeSpace = 10.0f;
    Channel(1).RecMaxSpace = 4096;
    SetTime(2024, 5, 1, 103000.0);
    Start(1);
    // The set is opened with room to spare, then free space is set back to 10, so the format has
    // to reset it to the full quota of 4096.
    Channel(1).RecFreeSpace = 4000.0f;
    ASSERT_EQ(0, Step(1));
    ASSERT_GE(User(1).TVBRecInfo.File.fd, 0);
    MakeFile("other/x");
    // The command log is removed first, so Journal afterwards holds only the format's own
    // commands, in order.
    fs::remove(root_.at("/var/log/commands.log"));
    Channel(1).RecFreeSpace = 10.0f;

    EXPECT_EQ(0, Storage_DeviceFormat());
    EXPECT_EQ(-1, User(1).TVBRecInfo.File.fd);
    EXPECT_FALSE(User(1).StorageConfigPara.FileSetOpen);
    // After a format the card is either empty or holds no files below its root.
    EXPECT_TRUE(fs::is_empty(Card()) || FilesUnder("").empty());
    EXPECT_FALSE(Exists("other"));
    EXPECT_EQ(0, Channel(1).RecMode);
    EXPECT_EQ(0, GetReceiverRecUsrState(1));
    EXPECT_FLOAT_EQ(4096.0f, Channel(1).RecFreeSpace) << "the whole quota is free again";
    // Users on the card are killed and the card is lazily unmounted before mkfs runs. It is then
    // mounted again.
    EXPECT_EQ((std::vector<std::string>{"fuser -k /mnt/mmc/mmcblk0", "umount -l /mnt/mmc/mmcblk0", "mount -af",
                                        "mkfs.vfat -F 32 -I /dev/mmcblk0", "mount /dev/mmcblk0 /mnt/mmc/mmcblk0"}),
              Journal());
}

TEST_F(RecordCard, ManagerStartsTheUsersAndCloseAllStopsThem)
{
    // Both users are released so the manager has to set them up on its own.
    Record_ReleaseUser(1);
    Record_ReleaseUser(2);
    // The card figure is zeroed so a positive value later shows the manager refreshed it.
    SetCardFree(0.0f);
    Configure(1, 1, 24.0f, 1, "REC1");
    Channel(1).RecMode = 1;  // automatic: switches itself on
    SetTime(2024, 5, 1, 103000.0);
    std::thread manager([] { Record_Manage_Thread(nullptr); });
    bool open = false;
    // The test polls every 2 ms for up to about 2 s until user 1 is ready and its file set is
    // open.
    for (int i = 0; i < 1000 && !open; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        open = Record_UserReady(1) && User(1).StorageConfigPara.FileSetOpen;
    }
    float capacity = 0;
    // The manager publishes the card capacity into shared memory, where it must match statfs.
    GetMonitorParaFromShareMemory(MONITOR_CARD_CAPACITY, &capacity);
    EXPECT_FLOAT_EQ(GetMMCCapacity(RECORD_CARD_ROOT), capacity);
    EXPECT_GT(CardFree(), 0.0f);
    ASSERT_TRUE(open);
    EXPECT_EQ(1, GetReceiverRecUsrState(1));
    EXPECT_EQ(0, GetReceiverRecUsrState(2));
    std::string name = root_.at(User(1).TVBRecInfo.FileName);
    auto frame = rinextest::BuildFrame(41, 2313, 1000, std::vector<uint8_t>(120, 0x5a));
    Feed(frame);
    // Closing all files flushes buffered data, so the fed frame ends the file. The manager thread
    // then returns and can be joined.
    Record_CloseAllFile();
    EXPECT_EQ(-1, User(1).TVBRecInfo.File.fd);
    std::string data = ReadFile(name);
    EXPECT_EQ(std::string(frame.begin(), frame.end()), data.substr(data.size() - frame.size()))
        << "what was buffered is in the file";
    manager.join();
    std::vector<std::string> journal = Journal();
    EXPECT_NE(journal.end(), std::find(journal.begin(), journal.end(), "mount /dev/mmcblk0 /mnt/mmc/mmcblk0"));
}

namespace {

// The card is a small file system of its own that runs full, as a real card
// does: the kernel takes part of a write, then none.  Mounting needs root
// (CAP_SYS_ADMIN); without it the test is skipped.
class RecordFullCard : public RecordCard {
protected:
    void SetUp() override
    {
        RecordCard::SetUp();
        // The mount is a 96 KiB tmpfs placed over the card directory, so writes run out of room
        // after a few tens of KiB.
        if (::mount("tmpfs", Card().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=96k,mode=0755") != 0) {
            int err = errno;
            GTEST_SKIP() << "cannot mount a small file system as the card: " << std::strerror(err);
        }
        mounted_ = true;
    }
    void TearDown() override
    {
        RecordCard::TearDown();  // closes the files first
        // A lazy detach unmounts the file system even if something still holds it.
        if (mounted_)
            ::umount2(Card().c_str(), MNT_DETACH);
    }
    bool mounted_ = false;
};

}  // namespace

// Recording runs onto a full card: every file ends with its last whole
// message or epoch, the user stops where the web server sees it (not
// recording, not automatic, the card's real free space), the write error is
// counted, and a user's own folder on the card is left alone.
TEST_F(RecordFullCard, AFullCardLeavesOnlyWholeMessagesAndStopsTheUser)
{
    struct Case {
        int file_type;
    } cases[] = {{1}, {2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file_type);
        // Only the contents are cleared, because the card directory itself is the mount point.
        for (const auto &entry : fs::directory_iterator(Card()))
            fs::remove_all(entry.path());
        // The 2000-byte user file uses up card space and must survive the full card.
        MakeFile("2020_survey_backup/notes.txt", 2000);
        Counters_Reset();
        Configure(1, c.file_type, 24.0f, 1, "REC1");
        Channel(1).RecMode = 1;
        SetCardFree(8000.0f);  // the figure refreshed a while ago
        SetTime(2024, 5, 1, 103000.0);
        Start(1);
        ASSERT_EQ(0, Step(1));
        std::string name = root_.at(c.file_type == 1 ? User(1).TVBRecInfo.FileName
                                                     : User(1).Rinex[RINEX_FILE_OBS].FileName);
        std::vector<std::vector<uint8_t>> fed;
        for (int i = 0; i < 4000 && GetReceiverRecUsrState(1) == 1; ++i) {
            std::vector<rinextest::RangeObs> sats;
            // Each epoch carries between 3 and 7 satellites, so record sizes vary and the card
            // fills at a varying point.
            for (int prn = 1; prn <= 3 + i % 5; ++prn)
                sats.push_back(rinextest::GpsL1(prn, 2.0e7 + 1000.0 * prn + i));
            fed.push_back(rinextest::RangeCmp(2313, 259200000u + 1000u * i, sats));
            Feed(fed.back());
            // Every seventh frame, the user is stepped forward by 1000, which runs its periodic
            // work while recording.
            if (i % 7 == 6)
                StepAfter(1, 1000);
        }
        ASSERT_EQ(0, GetReceiverRecUsrState(1)) << "the card never ran full";
        EXPECT_EQ(0, Channel(1).RecMode);
        EXPECT_GE(g_counters.record[0].write_errors.load(), 1u);
        EXPECT_LT(CardFree(), 1.0f) << "the card's real free space is shown";
        std::string data = ReadFile(name);
        ASSERT_FALSE(data.empty());
        if (c.file_type == 1) {
            // This is the fixed length of the raw file header that comes before the first frame.
            size_t header = 29 + 10 + 11 + 32 + std::strlen("\r\nDate:2024/ 5/ 1\r\n") + 11 + 10 + 10 + 32;
            std::string frames = data.substr(header);
            size_t whole = 0;
            for (const auto &f : rinextest::ScanFrames(frames))
                whole += f.bytes.size();
            // The total size of the whole frames scanned must equal what follows the header, so no
            // part of a frame was left at the end.
            EXPECT_EQ(frames.size(), whole) << "a torn frame at the end";
            std::string expected;
            for (const auto &f : fed)
                expected.append(f.begin(), f.end());
            EXPECT_TRUE(expected.compare(0, frames.size(), frames) == 0) << "the frames on the card are the first ones fed";
            EXPECT_GT(frames.size(), 40000u);
        } else {
            int epochs = rinextest::WholeObs3Epochs(data);
            EXPECT_GT(epochs, 50) << data.substr(data.size() > 400 ? data.size() - 400 : 0);
        }
        // The bytes-written counter matches the file size, so it only counts bytes that actually
        // landed on the card.
        EXPECT_EQ(static_cast<uint64_t>(data.size()), g_counters.record[0].bytes_written.load());
        EXPECT_TRUE(Exists("2020_survey_backup/notes.txt"));
        // Steps after the stop change nothing.
        uintmax_t size = fs::file_size(name);
        // Once the user has stopped, another step must not write to the file.
        StepAfter(1, 1000);
        EXPECT_EQ(size, fs::file_size(name));
    }
}
