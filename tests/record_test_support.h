// Fixture of the recording tests: shared memory with the factory
// configuration, a card under the host root, the file-delete semaphore, GNSS
// time set directly in the GNSS information segment (the record users'
// clock), and the record users stepped by direct calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config_file.h"
#include "core/counters.h"
#include "core/share_memory.h"
#include "gnss/status_decoders.h"
#include "record/held_ephemeris.h"
#include "record/raw_data.h"
#include "record/record_buffer.h"
#include "record/record_manager.h"
#include "tests/test_support.h"

namespace recordtest {

inline void NoSleep(int) {}

// The record users' clock, moved by the tests.
inline std::atomic<uint64_t> g_test_clock_ms{1000000};
inline uint64_t TestClock() { return g_test_clock_ms.load(); }

class RecordTest : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        root_.install_factory_config();
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
        ASSERT_EQ(FileDeleteSemaphoreCreat(), 0);
        ASSERT_EQ(FileDeleteSemaphoreInit(), 0);
        Record_SetSleepFunction(NoSleep);
        SetCardFree(8000.0f);
        once_write_date.store(0);
        g_test_clock_ms.store(1000000);
        Record_SetClockFunction(TestClock);
        Counters_Reset();
        // Held ephemerides are process-wide: each test starts without any.
        Record_ClearHeldEphemerides();
        for (int user = 1; user <= 2; ++user) {
            Channel(user).DS.hdr.Enable = 1;
            Record_InitUser(user);
        }
        Test_ConfigChanged();
    }
    void TearDown() override
    {
        Record_StopUserThreads();
        for (int user = 1; user <= 2; ++user) {
            pthread_mutex_lock(&RecUsr[user - 1].FileMutex);
            Storage_CloseFile(&RecUsr[user - 1], user);
            pthread_mutex_unlock(&RecUsr[user - 1].FileMutex);
            Record_ReleaseUser(user);
        }
        FileDeleteSemaphoreDelete();
        Record_ClearHeldEphemerides();
        Record_SetSleepFunction(nullptr);
        Record_SetClockFunction(nullptr);
        once_write_date.store(1);
        SharedMemoryTest::TearDown();
    }

    static RecordChannelBlock &Channel(int user) { return Config_Record(&TolvanConfig)->Rec[user - 1]; }
    static RecordConfig &User(int user) { return RecUsr[user - 1]; }

    static void SetCardFree(float megabytes) { SetMonitorParaToShareMemory(MONITOR_CARD_FREE_SPACE, &megabytes); }
    static float CardFree()
    {
        float f = 0;
        GetMonitorParaFromShareMemory(MONITOR_CARD_FREE_SPACE, &f);
        return f;
    }

    // GNSS time as the status decoders store it: ZDA date and time, GGA time
    // and fix quality.
    static void SetTime(int year, int month, int day, double hhmmss, int quality = 1)
    {
        ZDAInfo zda{};
        zda.utc = static_cast<float>(hhmmss);
        zda.day = static_cast<uint8_t>(day);
        zda.month = static_cast<uint8_t>(month);
        zda.year = static_cast<uint16_t>(year);
        zda.valid = 1;
        SetGNSSInfoToShareMemory(GNSS_ITEM_ZDA, &zda);
        GGAInfo gga{};
        gga.utc = static_cast<float>(hhmmss);
        gga.quality = static_cast<uint8_t>(quality);
        SetGNSSInfoToShareMemory(GNSS_ITEM_GGA, &gga);
    }

    // Configures a user to record: file type, split interval, the CUSTOM
    // group with RANGECMP at `range_code` and the ephemerides.
    static void Configure(int user, int file_type, float interval, int8_t range_code = 1, const char *folder = nullptr)
    {
        RecordChannelBlock &c = Channel(user);
        c.FileType = static_cast<uint8_t>(file_type);
        c.RecInterval = interval;
        c.RecMode = 0;
        c.DS.hdr.Type = DS_GROUP_CUSTOM;
        std::memset(c.DS.CUSTOM, 0, sizeof c.DS.CUSTOM);
        const uint16_t ids[] = {140, 41, 71, 412, 712, 723, 792, 1122};
        for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i)
            c.DS.CUSTOM[i] = DSMsgEntry{ids[i], static_cast<int8_t>(i == 0 ? range_code : -128), 0, 0, 1, {}};
        if (folder) {
            std::memset(c.RecFolderName, 0, sizeof c.RecFolderName);
            std::snprintf(c.RecFolderName, sizeof c.RecFolderName, "%s", folder);
        }
        Test_ConfigChanged();
    }

    static void Start(int user) { SetReceiverRecUsrState(user, 1); }
    static void Stop(int user) { SetReceiverRecUsrState(user, 0); }
    static int Step(int user) { return Storage_StaticFile(&RecUsr[user - 1], user); }
    // Moves the record clock on, then steps.
    static int StepAfter(int user, uint64_t milliseconds)
    {
        g_test_clock_ms.fetch_add(milliseconds);
        return Step(user);
    }

    // One complete binary frame through the consumer the framing calls.
    static void Feed(const std::vector<uint8_t> &frame)
    {
        static DecodedOEMMsg msg;
        std::memset(&msg, 0, sizeof msg);
        std::memcpy(msg.frame, frame.data(), frame.size());
        msg.frame_length = static_cast<uint16_t>(frame.size());
        msg.msg_id = static_cast<uint16_t>(frame[4] | (frame[5] << 8));
        msg.body_length = static_cast<uint16_t>(frame[8] | (frame[9] << 8));
        msg.complete = 1;
        Record_RawDataHandle(&msg);
    }

    std::string Card(const std::string &relative = "") const { return root_.at("/mnt/mmc/mmcblk0/" + relative); }
    std::vector<std::string> Journal() const { return FileLines(root_.at("/var/log/commands.log")); }

    // Regular files below a folder of the card, by path relative to it.
    std::vector<std::string> FilesUnder(const std::string &relative) const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(Card(relative), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file())
                out.push_back(std::filesystem::relative(it->path(), Card(relative)).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace recordtest
