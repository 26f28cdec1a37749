// Meteorological records from the basic (106) and extended (108) weather
// messages, built in their body layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rinex_test_support.h"
#include "tests/test_support.h"

using namespace rinextest;

namespace {

// GPS week 2300, 300030 s: 2024-02-07 11:20:30.
constexpr uint16_t kWeek = 2300;
constexpr uint32_t kMs = 300030000;

std::vector<uint8_t> Meteo(uint32_t date, uint32_t time, uint32_t station, float temperature, uint16_t humidity,
                           float pressure, uint32_t ms = kMs)
{
    Body b;
    b.u16(0).u32(date).u32(time).u32(station).f32(temperature).u16(humidity).f32(pressure);
    return BuildFrame(106, kWeek, ms, b.b);
}

std::vector<uint8_t> MeteoExt(uint32_t date, uint32_t time, uint32_t station, float temperature, uint16_t humidity,
                              float pressure)
{
    Body b;
    b.u16(0).u32(date).u32(time).u32(station).f32(temperature);
    for (int i = 0; i < 4; ++i)
        b.u32(1000 + i);  // further sensor values
    b.u16(humidity).u16(7).u32(9).f32(pressure);
    for (int i = 0; i < 8; ++i)
        b.u32(2000 + i);
    return BuildFrame(108, kWeek, kMs, b.b);
}

class RinexMeteoTest : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        uint8_t zda[12] = {};
        float utc = 112031.0f;
        std::memcpy(zda, &utc, 4);
        zda[4] = 7;
        zda[5] = 2;
        zda[6] = 2024 & 0xFF;
        zda[7] = 2024 >> 8;
        zda[9] = 1;
        SetGNSSInfoToShareMemory(6, zda);
        uint8_t gga[72] = {};
        double altitude = 612.25;
        std::memcpy(gga + 40, &altitude, 8);
        SetGNSSInfoToShareMemory(5, gga);
    }
};

TEST_F(RinexMeteoTest, BasicMessageGivesHeaderAndRecords)
{
    for (bool v3 : {true, false}) {
        SCOPED_TRACE(v3 ? "3.02" : "2.10");
        RinexRecorder r(v3);
        ASSERT_EQ(1, r.Feed(Meteo(20240207, 112030, 4711, 21.5f, 55, 1013.3f)));
        ASSERT_EQ(1, r.Feed(Meteo(20240207, 112031, 4711, -3.25f, 100, 998.04f, kMs + 1000)));
        std::vector<std::string> lines = Lines(r.text(RINEX_FILE_MET));
        ASSERT_EQ(8u, lines.size()) << r.text(RINEX_FILE_MET);
        EXPECT_EQ(std::string(v3 ? "     3.02           " : "     2.10           ") +
                      "METEOROLOGICAL DATA                     RINEX VERSION / TYPE",
                  lines[0]);
        EXPECT_EQ("KVT                 Tervak Technology   20240207 112031 UTC PGM / RUN BY / DATE ", lines[1]);
        EXPECT_EQ(std::string(56, ' ') + "4711MARKER NAME         ", lines[2]);
        EXPECT_EQ("     3    PR    TD    HR                                    # / TYPES OF OBSERV", lines[3]);
        EXPECT_EQ(" -3869295.9780  3436570.1134  3717374.1253      612.2500 PR SENSOR POS XYZ/H", lines[4]);
        EXPECT_EQ(std::string(60, ' ') + "END OF HEADER      ", lines[5]);
        std::string year = v3 ? " 2024" : " 24";
        EXPECT_EQ(year + "  2  7 11 20 30 1013.3   21.5   55", lines[6]);
        EXPECT_EQ(year + "  2  7 11 20 31  998.0   -3.2  100", lines[7]);
        EXPECT_EQ(0u, r.rec()->RinexHead.HeadPending[RINEX_FILE_MET]);
    }
}

TEST_F(RinexMeteoTest, BasicMessageAMinuteOffGnssTimeIsDropped)
{
    RinexRecorder r(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, r.Feed(Meteo(20240207, 112130, 4711, 21.5f, 55, 1013.3f)));
    EXPECT_EQ(0, r.Feed(Meteo(20240208, 112030, 4711, 21.5f, 55, 1013.3f)));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Meteodata error!\r\n!"));
    EXPECT_EQ("", r.text(RINEX_FILE_MET));
    EXPECT_EQ(1u, r.rec()->RinexHead.HeadPending[RINEX_FILE_MET]);
}

TEST_F(RinexMeteoTest, ExtendedMessageHasALeftAlignedMarkerAndNoTimeCheck)
{
    RinexRecorder r(true);
    ASSERT_EQ(1, r.Feed(MeteoExt(20240101, 235959, 88, 30.25f, 12, 1001.75f)));
    std::vector<std::string> lines = Lines(r.text(RINEX_FILE_MET));
    ASSERT_EQ(7u, lines.size());
    EXPECT_EQ("88" + std::string(58, ' ') + "MARKER NAME         ", lines[2]);
    EXPECT_EQ(" 2024  1  1 23 59 59 1001.8   30.2   12", lines[6]);
}

TEST_F(RinexMeteoTest, ShortOrForeignMessagesAreRejected)
{
    std::vector<uint8_t> good = Meteo(20240207, 112030, 4711, 21.5f, 55, 1013.3f);
    std::vector<uint8_t> short_body = BuildFrame(106, kWeek, kMs, std::vector<uint8_t>(good.begin() + 28, good.end() - 8));
    std::vector<uint8_t> short_ext = BuildFrame(108, kWeek, kMs, std::vector<uint8_t>(70, 0));
    RinexRecorder r(true);
    EXPECT_EQ(0, r.Feed(short_body));
    EXPECT_EQ(0, r.Feed(short_ext));
    EXPECT_EQ(0, bProcessCMeteoData(good.data(), good.size() - 10, r.rec()));
    EXPECT_EQ(0, bProcessCMeteodataextb(good.data(), good.size(), r.rec()));  // a 106 message
    EXPECT_EQ("", r.text(RINEX_FILE_MET));
}

}  // namespace
