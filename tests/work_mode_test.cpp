/*
 * Exercises the receiver's work-mode handling against a fixture that captures the commands sent to
 * the board (Received returns what was sent since its last call, and calling it drains that
 * output). The tests check the commands and the station state for each mode and state, the
 * conversion of stored base positions, stopping of running NTRIP server and client threads when
 * the mode changes, and turning the current fix into the position record. The smart-base start and
 * stop functions post operations through the mailbox, so OperationTaker stands in for the main
 * loop to take each one and free the mailbox. A final test checks pos2ecef against a known radius
 * and an independent inverse.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gnss/status_decoders.h"
#include "gnss/work_mode.h"
#include "net/cloud_state.h"
#include "net/ntrip_client.h"
#include "net/ntrip_server.h"
#include "tests/caster_peer.h"
#include "tests/oem_line_fixture.h"

using namespace std::chrono_literals;

namespace {

// Stands in for the main loop: takes each posted operation and frees the
// mailbox, recording the codes.
class OperationTaker {
public:
    OperationTaker()
    {
        // Polls every millisecond. A pending mailbox has its code recorded, then is cleared and
        // set to state 0, which lets a poster waiting on the mailbox go on to post its next
        // operation.
        thread_ = std::thread([this] {
            while (!stop_) {
                uint8_t pair[2];
                GetMonitorOperate(pair);
                if (pair[1] == OPERATE_STATE_PENDING) {
                    {
                        std::lock_guard<std::mutex> hold(mutex_);
                        codes_.push_back(pair[0]);
                    }
                    ClearMonitorOperate();
                    SetMonitorOperateState(0);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Tests end the taker's scope before checking results, so no further operation is taken after
    // that point.
    ~OperationTaker()
    {
        stop_ = true;
        thread_.join();
    }
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return codes_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> codes_;
    std::thread thread_;
};

class WorkMode : public OemLineTest {
protected:
    void SetUp() override
    {
        OemLineTest::SetUp();
        // Err_Code is global and some cases set it, so each test starts from 0.
        Err_Code = 0;
    }
    void TearDown() override
    {
        DestroyNtripServerThread();
        DestroyNtripClientThread();
        // Resets the timing that RoverStopsARunningNtripServer changes, so later tests see the
        // defaults.
        NtripServerTimes = NtripServerTiming{};
        OemLineTest::TearDown();
    }
    void SetState(uint8_t state) { SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state); }
    uint8_t State()
    {
        uint8_t state = 0;
        GetMonitorParaFromShareMemory(MONITOR_STATION_STATE, &state);
        return state;
    }
    void SetBase(double latitude, char ns, double longitude, char ew, double height, uint8_t format)
    {
        BasePosition &p = Config()->Station;
        p.Latitude = latitude;
        p.LatitudeHemisphere = ns;
        p.Longitude = longitude;
        p.LongitudeHemisphere = ew;
        p.Height = height;
        p.State = format;
    }
    // A fixed fix at 3030.5 N, 11430.25 E; only the quality varies. The expected height is
    // altitude plus geoid separation: 25.5 - 10.25 = 15.25.
    void SetFix(uint8_t quality)
    {
        GGAInfo gga{};
        gga.latitude = 3030.5;
        gga.lat_hemisphere = 'N';
        gga.longitude = 11430.25;
        gga.lon_hemisphere = 'E';
        gga.quality = quality;
        gga.satellites = 14;
        gga.altitude = 25.5;
        gga.geoid_separation = -10.25f;
        GNSS_StoreItem(GNSS_ITEM_GGA, &gga);
    }
    BasePosition CurrentPosition()
    {
        BasePosition p{};
        GetMonitorParaFromShareMemory(MONITOR_CURRENT_POSITION, &p);
        return p;
    }
};

// The stored base 3030.5 N, 11430.25 E in ddmm form gives 30 + 30.5/60 = 30.50833333 and 114 +
// 30.25/60 = 114.50416667, with height 20.
const char kBaseCommands[] =
    "set appscene refstation\r\n"
    "undulation user 0\r\n"
    "fix position 30.50833333 114.50416667 20.00000000\r\n"
    "saveconfig\r\n";

}  // namespace

TEST_F(WorkMode, CommandsAndStationStateByModeAndState)
{
    const struct {
        const char *what;
        uint8_t mode, state_before;
        int err_code;
        uint8_t format;
        const char *commands;
        uint8_t state_after;
    } cases[] = {
        {"rover", 0, 1, 0, 3, "fix none\r\n", 2},
        {"single", 2, 0, 0, 3, "fix none\r\n", 2},
        {"base, start pending", 1, 0, 0, 3, kBaseCommands, 1},
        {"base, start pending, no position", 1, 0, 0, 0, "", 1},
        {"base, no base", 1, 2, 0, 3, "fix none\r\n", 2},
        {"base, started", 1, 1, 0, 3, "", 1},
        {"smart, start pending", 3, 0, 0, 3, kBaseCommands, 0},
        {"smart, start pending, caster refused", 3, 0, CLOUD_ERR_RESPONSE_NOT_OK, 3, "set autotobase on\r\n", 0},
        {"smart, start pending, internal radio", 3, 0, CLOUD_ERR_INTERNAL_RADIO, 3, "set autotobase on\r\n", 0},
        {"smart, started", 3, 1, 0, 3, "fix none\r\n", 1},
        {"smart, no base", 3, 2, 0, 3, "", 2},
        {"unknown mode", 9, 1, 0, 3, "", 1},
    };
    // The cases share the fixture, so each one sets mode, state, Err_Code and base itself; for
    // example, a base with start pending and format 0 sends nothing and stays in state 1.
    for (const auto &c : cases) {
        Config()->WorkMode = c.mode;
        SetState(c.state_before);
        Err_Code = c.err_code;
        SetBase(3030.5, 'N', 11430.25, 'E', 20.0, c.format);
        GNSS_WorkModeHandle();
        EXPECT_EQ(Received(), c.commands) << c.what;
        EXPECT_EQ(State(), c.state_after) << c.what;
    }
}

TEST_F(WorkMode, BasePositionFormsAndOffsetAppliedOnce)
{
    const struct {
        double latitude;
        char ns;
        double longitude;
        char ew;
        uint8_t format;
        const char *fix;
    } cases[] = {
        {3030.5, 'N', 11430.25, 'E', 3, "fix position 30.50833333 114.50416667 21.50000000\r\n"},
        {3030.5, 'S', 11430.25, 'W', 3, "fix position -30.50833333 -114.50416667 21.50000000\r\n"},
        {-33.25, 'N', 151.125, 'W', 2, "fix position -33.25000000 151.12500000 21.50000000\r\n"},
        {45.5, 0, -73.5, 0, 1, "fix position 45.50000000 -73.50000000 21.50000000\r\n"},
    };
    for (const auto &c : cases) {
        SetBase(c.latitude, c.ns, c.longitude, c.ew, 20.0, c.format);
        // The offset is added to the height: 20 + 1.5 = 21.5. Hemisphere letters S and W negate
        // ddmm values, while format 2 keeps the stored sign and ignores the letters.
        EXPECT_GT(GNSS_StartupStationMode(1.5), 0);
        std::string sent = Received();
        EXPECT_NE(sent.find(c.fix), std::string::npos) << sent;
        EXPECT_EQ(Config()->Station.State, 0) << "the position is applied once";
        // Once applied, Station.State is 0, so a second call sends nothing and returns 0.
        EXPECT_EQ(GNSS_StartupStationMode(1.5), 0);
        EXPECT_EQ(Received(), "");
    }
    // A position that is no position reaches the board as nothing.
    SetBase(9130.0, 'N', 11430.25, 'E', 20.0, 3);
    // 9130.0 as ddmm is 91.5 degrees, beyond the pole, and NaN is no number; both give -1 and send
    // nothing.
    EXPECT_EQ(GNSS_StartupStationMode(0), -1);
    SetBase(NAN, 'N', 11430.25, 'E', 20.0, 2);
    EXPECT_EQ(GNSS_StartupStationMode(0), -1);
    EXPECT_EQ(Received(), "");
    EXPECT_EQ(Config()->Station.State, 0);
}

TEST_F(WorkMode, RoverStopsARunningNtripServer)
{
    NtripServerTimes.retry_first_ms = 60000;
    // Static because the server thread keeps the pointer to this block while it runs.
    static NtripServerBlock block{};
    block.CasterIP[0] = 127;
    block.CasterIP[3] = 1;
    block.CasterPort = UnusedPort();
    block.DS.hdr.Enable = 1;
    Config()->NtripServer = block;
    ASSERT_EQ(pthread_create(&NtripServer_Thread, nullptr, NtripServerTrans_Thread, &block), 0);
    ASSERT_TRUE(WaitFor([] {
        uint8_t s = 0;
        GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &s);
        return s == 1;
    }));
    Config()->WorkMode = WORK_MODE_ROVER;
    GNSS_WorkModeHandle();
    // Rover mode must join the thread and zero its handle, disable the server's data stream and
    // report the server state as 0.
    EXPECT_EQ(NtripServer_Thread, 0u);
    EXPECT_EQ(Config()->NtripServer.DS.hdr.Enable, 0);
    uint8_t s = 1;
    GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &s);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(State(), STATION_NONE);
    EXPECT_EQ(Received(), "fix none\r\n");
}

TEST_F(WorkMode, BaseStartStopsTheNtripClient)
{
    static NtripClientBlock block{};
    block.Enable = 1;
    block.CasterIP[0] = 127;
    block.CasterIP[3] = 1;
    block.CasterPort = UnusedPort();
    Config()->NtripClient = block;
    ASSERT_EQ(pthread_create(&NtripClient_Thread, nullptr, NtripClientTrans_Thread, &block), 0);
    ASSERT_TRUE(WaitFor([] {
        uint8_t s = 0;
        GetMonitorParaFromShareMemory(MONITOR_NTRIP_CLIENT_STATE, &s);
        return s == 1;
    }));
    Config()->WorkMode = WORK_MODE_STATION;
    SetState(STATION_START_PENDING);
    SetBase(3030.5, 'N', 11430.25, 'E', 20.0, 3);
    GNSS_WorkModeHandle();
    EXPECT_EQ(NtripClient_Thread, 0u);
    EXPECT_EQ(Config()->NtripClient.Enable, 0);
    EXPECT_EQ(Received(), kBaseCommands);
}

TEST_F(WorkMode, CurrentFixBecomesThePositionRecord)
{
    BasePosition before{};
    before.Latitude = 1.0;
    before.State = 2;
    SetMonitorParaToShareMemory(MONITOR_CURRENT_POSITION, &before);
    SetFix(0);
    // With quality 0 the call fails and the earlier record is left as it was; with quality 4 the
    // record takes the fix in ddmm form with State 3.
    EXPECT_EQ(GNSS_SetCurPosition(), -1);
    EXPECT_EQ(CurrentPosition().Latitude, 1.0) << "no fix: the record is left alone";

    SetFix(4);
    EXPECT_EQ(GNSS_SetCurPosition(), 0);
    BasePosition p = CurrentPosition();
    EXPECT_EQ(p.Latitude, 3030.5);
    EXPECT_EQ(p.LatitudeHemisphere, 'N');
    EXPECT_EQ(p.Longitude, 11430.25);
    EXPECT_EQ(p.LongitudeHemisphere, 'E');
    EXPECT_DOUBLE_EQ(p.Height, 25.5 - 10.25);
    EXPECT_EQ(p.State, 3);
}

TEST_F(WorkMode, RoverAndStationSingleCommands)
{
    GNSS_StartupRoverMode(3);
    GNSS_AutoStationMode();
    GNSS_CancelRoverMode(3);
    GNSS_CancelStationMode();
    EXPECT_EQ(Received(), "interfacemode com3 auto auto on\r\nfix auto\r\nfix none\r\n");
}

TEST_F(WorkMode, DizovEdedStartTakesTheFixAndStartsTheRadioBase)
{
    // The default set as sent again: port 2 carries GGA and ZDA already.
    OEM_DEFAULT_CMD();
    // The first call only drains; the second send of the defaults is captured, so it can be
    // compared with what the start sends.
    Received();
    OEM_DEFAULT_CMD();
    std::string defaults = Received();
    ASSERT_FALSE(defaults.empty());

    SetFix(1);
    Config()->WorkMode = 0;
    SetState(STATION_NONE);
    Config()->Radio_Enable = 0;
    Config()->Radio.Workmode = '1';
    Config()->Radio.DS.R32[1].Enable = 0;
    Config()->Radio.DS.R32[1].Interval = 7;
    {
        OperationTaker main_loop;
        EXPECT_GT(Set_DizovEded_station(), 0);
        ASSERT_TRUE(WaitFor([&] { return main_loop.codes().size() == 2; }));
        // The start posts operation 12 and then 56, in that order, each waiting until the taker
        // frees the mailbox.
        EXPECT_EQ(main_loop.codes(), (std::vector<int>{12, 56}));
    }
    EXPECT_EQ(Received(), defaults);
    const BasePosition &base = Config()->Station;
    EXPECT_EQ(base.Latitude, 3030.5);
    EXPECT_EQ(base.LongitudeHemisphere, 'E');
    EXPECT_EQ(base.State, 3) << "refreshed from the fix: the stored record was not in degrees";
    EXPECT_EQ(Config()->WorkMode, WORK_MODE_SMART_STATION);
    EXPECT_EQ(State(), STATION_START_PENDING);
    EXPECT_EQ(Config()->Radio_Enable, 1);
    const RadioBlock &radio = Config()->Radio;
    EXPECT_EQ(radio.Workmode, '0');
    EXPECT_EQ(radio.DS.hdr.Enable, 1);
    EXPECT_EQ(radio.DS.hdr.Type, DS_GROUP_R32);
    // Station entries 0, 2, 4, 6, 8, 9, 10 and 12 on with their codes; the others untouched.
    const int8_t intervals[] = {-3, 7, -128, 0, -128, 0, -128, 0, -128, -128, -10, 0, -3};
    for (int i = 0; i < 13; ++i) {
        // Entries 0, 2, 4, 6, 8, 9, 10 and 12 are the ones with non-zero codes, and they must be
        // on. Entry 1 keeps its preset interval 7 and stays off. The zero-interval entries 3, 5, 7
        // and 11 must be off, and their intervals are not checked.
        bool station = i != 1 && intervals[i] != 0;
        EXPECT_EQ(radio.DS.R32[i].Enable, station ? 1 : 0) << i;
        if (station || i == 1) {
            EXPECT_EQ(radio.DS.R32[i].Interval, intervals[i]) << i;
        }
    }

    // A position already given in degrees is kept, unless the radio base was
    // started before (-996).
    BasePosition given{};
    given.Latitude = 12.5;
    given.Longitude = 45.25;
    given.State = 2;
    SetMonitorParaToShareMemory(MONITOR_CURRENT_POSITION, &given);
    {
        OperationTaker main_loop;
        Set_DizovEded_station();
    }
    EXPECT_EQ(Config()->Station.Latitude, 12.5);
    SetMonitorParaToShareMemory(MONITOR_CURRENT_POSITION, &given);
    Err_Code = CLOUD_ERR_INTERNAL_RADIO;
    {
        OperationTaker main_loop;
        Set_DizovEded_station();
    }
    // With the internal-radio error set, the position given in degrees is replaced by the fix
    // again.
    EXPECT_EQ(Config()->Station.Latitude, 3030.5);
}

TEST_F(WorkMode, DizovEdedStopTurnsTheCorrectionOutputsOff)
{
    // Each code gets one stop. Both correction outputs go off with their type reset to R32, and
    // Err_Code survives only for the few-satellites code.
    for (int code : {CLOUD_ERR_FEW_SATELLITES, CLOUD_ERR_INTERNAL_RADIO, 101}) {
        Err_Code = code;
        Config()->Radio_Enable = 1;
        Config()->Radio.DS.hdr = {1, DS_GROUP_R23, {}};
        Config()->NtripServer.DS.hdr = {1, DS_GROUP_R30, {}};
        {
            OperationTaker main_loop;
            EXPECT_GT(Shutdown_DizovEded_station(), 0);
            ASSERT_TRUE(WaitFor([&] { return main_loop.codes().size() == 1; }));
            EXPECT_EQ(main_loop.codes(), (std::vector<int>{56}));
        }
        EXPECT_EQ(Received(), "fix none\r\n");
        EXPECT_EQ(Config()->Radio_Enable, 0);
        EXPECT_EQ(Config()->Radio.DS.hdr.Enable, 0);
        EXPECT_EQ(Config()->Radio.DS.hdr.Type, DS_GROUP_R32);
        EXPECT_EQ(Config()->NtripServer.DS.hdr.Enable, 0);
        EXPECT_EQ(Config()->NtripServer.DS.hdr.Type, DS_GROUP_R32);
        EXPECT_EQ(Err_Code, code == CLOUD_ERR_FEW_SATELLITES ? code : 0) << code;
    }
}

TEST(WorkModeGeodesy, Pos2Ecef)
{
    // These are the WGS-84 semi-major axis and squared eccentricity used by both checks below.
    constexpr double a = 6378137.0, e2 = 0.0066943799901413165, d2r = M_PI / 180.0;
    double ecef[3];
    double equator[3] = {0, 0, 0};
    pos2ecef(equator, ecef);
    EXPECT_NEAR(ecef[0], a, 1e-6);
    EXPECT_NEAR(ecef[1], 0, 1e-6);
    EXPECT_NEAR(ecef[2], 0, 1e-6);
    double pole[3] = {90 * d2r, 0, 100};
    pos2ecef(pole, ecef);
    // At the pole, z is the semi-minor axis a*sqrt(1-e2) plus the height, and the horizontal
    // distance from the axis is zero.
    EXPECT_NEAR(ecef[2], a * std::sqrt(1 - e2) + 100, 1e-4) << "semi-minor axis plus height";
    EXPECT_NEAR(std::hypot(ecef[0], ecef[1]), 0, 1e-6);

    // Back again with an independent iteration.
    const double points[][3] = {{30.508333 * d2r, 114.504167 * d2r, 20.0}, {-33.86 * d2r, -151.2 * d2r, 1500.0}};
    for (const auto &p : points) {
        pos2ecef(p, ecef);
        double lon = std::atan2(ecef[1], ecef[0]);
        double r = std::hypot(ecef[0], ecef[1]);
        double lat = std::atan2(ecef[2], r * (1 - e2));
        double h = 0;
        // Ten rounds of the latitude and height iteration are enough to meet 1e-11 rad and 0.1 mm.
        for (int i = 0; i < 10; ++i) {
            double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
            h = r / std::cos(lat) - n;
            lat = std::atan2(ecef[2], r * (1 - e2 * n / (n + h)));
        }
        EXPECT_NEAR(lat, p[0], 1e-11);
        EXPECT_NEAR(lon, p[1], 1e-11);
        EXPECT_NEAR(h, p[2], 1e-4);
    }
}
