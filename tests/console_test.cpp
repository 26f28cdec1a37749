// The browser console's parts: the form parser, card paths, the sky plot,
// the settings checks and the mailbox rule, and the CGI programs run as the
// web server runs them (environment, body on standard input) against real
// segments.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/config_file.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/position_ring.h"
#include "gnss/status_decoders.h"
#include "platform/platform_ops.h"
#include "tests/test_support.h"
#include "tools/console/console_form.h"
#include "tools/console/console_log.h"
#include "tools/console/console_settings.h"
#include "tools/console/console_shm.h"
#include "tools/console/console_sky.h"
#include "tools/console/console_stability.h"
#include "tools/console/console_status.h"

namespace fs = std::filesystem;

extern char **environ;

namespace {

// The good input gives five fields because the empty piece between "&&" is skipped. "flag" without
// '=' gets an empty value, '+' decodes to a space and %2F decodes to '/'.
TEST(ConsoleForm, DecodesFieldsAndRefusesWhatIsNotAForm)
{
    ConsoleForm form;
    std::string error;
    ASSERT_EQ(ConsoleForm_Parse("section=tcp1&TCP1.WorkMode=2&NtripClient.User=a+b%2Fc&&empty=&flag", &form, &error), 0)
        << error;
    ASSERT_EQ(form.fields.size(), 5u);
    EXPECT_EQ(*ConsoleForm_Value(form, "TCP1.WorkMode"), "2");
    EXPECT_EQ(*ConsoleForm_Value(form, "NtripClient.User"), "a b/c");
    EXPECT_EQ(*ConsoleForm_Value(form, "empty"), "");
    EXPECT_EQ(*ConsoleForm_Value(form, "flag"), "");
    EXPECT_EQ(ConsoleForm_Value(form, "missing"), nullptr);

    // Each refusal must return -1 and name its reason. The form keeps none of the five fields from
    // the earlier parse, so a failed parse leaves no partial result. The limits are tested one
    // past their edge: a value of 513, a name of 49 and a whole text of 16385 characters.
    struct Case {
        std::string text;
        const char *reason;
    } refused[] = {
        {"a=%4", "two hexadecimal digits"},
        {"a=%zz", "two hexadecimal digits"},
        {"a=50%", "two hexadecimal digits"},
        {"a=x%0Ay", "not printable ASCII"},
        {"a=%00", "not printable ASCII"},
        {"a=%C3%A9", "not printable ASCII"},
        {"a=1&a=2", "given twice"},
        {"=1", "empty"},
        {"a%3Bb=1", "letters, digits"},
        {"a/b=1", "letters, digits"},
        {"n=" + std::string(513, 'x'), "longer than 512"},
        {std::string(49, 'n') + "=1", "longer than 48"},
        {std::string(16385, 'x'), "longer than 16384"},
    };
    for (const Case &c : refused) {
        error.clear();
        EXPECT_EQ(ConsoleForm_Parse(c.text, &form, &error), -1) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
        EXPECT_TRUE(form.fields.empty());
    }
    // Sixty-five pairs is one more than the limit of 64. The trailing '&' leaves an empty piece,
    // which the first case shows is skipped, so it does not count as a field.
    std::string many;
    for (int i = 0; i < 65; ++i)
        many += "f" + std::to_string(i) + "=1&";
    EXPECT_EQ(ConsoleForm_Parse(many, &form, &error), -1);
    EXPECT_NE(error.find("more than 64"), std::string::npos);
}

TEST(ConsoleForm, EncodedTextComesBackUnchanged)
{
    // The text holds a space, '&', '<', '=', '%' and '/', so Encode must escape every character
    // the parser would otherwise split on or decode. A null error pointer must be accepted.
    std::string text = "REC2/2009352/J6 00001.09O & <x>=%";
    ConsoleForm form;
    ASSERT_EQ(ConsoleForm_Parse("path=" + ConsoleForm_Encode(text), &form, nullptr), 0);
    EXPECT_EQ(*ConsoleForm_Value(form, "path"), text);
}

// Accepted paths are relative with one to three parts, and an inner space is allowed. Refused are
// an empty path, "..", a leading slash, empty parts, a trailing slash, parts starting with '.', a
// fourth part, ';', a backslash and a leading space.
TEST(ConsoleForm, CardPathsStayInsideTheCardFolder)
{
    struct Case {
        const char *path;
        bool valid;
    } cases[] = {
        {"REC2/2026347/P1426000.26O", true},
        {"REC1/2009352/P14260001 9O", true},
        {"REC1", true},
        {"", false},
        {"..", false},
        {"REC2/../../etc/passwd", false},
        {"/etc/passwd", false},
        {"REC2//x", false},
        {"REC2/x/", false},
        {".hidden", false},
        {"REC2/2026347/.x", false},
        {"a/b/c/d", false},
        {"REC2/x;rm -rf", false},
        {"REC2/x\\y", false},
        {" REC2", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Console_CardPathValid(c.path), c.valid) << c.path;
}

TEST(ConsoleStatus, NmeaPositionsAsSignedDegrees)
{
    // ddmm.mmmm becomes degrees plus minutes over 60, for example 3552.37966891 → 35 +
    // 52.37966891/60 = 35.872994482. 'S' and 'W' negate, so 12.0 W is 0 + 12/60 = -0.2. Quality 9
    // is outside the names and gives "unknown".
    EXPECT_NEAR(Console_NmeaDegrees(3552.37966891, 'N'), 35.872994482, 1e-9);
    EXPECT_NEAR(Console_NmeaDegrees(13823.37972989, 'E'), 138.389662165, 1e-9);
    EXPECT_NEAR(Console_NmeaDegrees(3552.37966891, 'S'), -35.872994482, 1e-9);
    EXPECT_NEAR(Console_NmeaDegrees(12.0, 'W'), -0.2, 1e-12);
    EXPECT_STREQ(Console_FixName(4), "RTK fixed");
    EXPECT_STREQ(Console_FixName(9), "unknown");
}

TEST(ConsoleSky, SatellitesOfTheStatusRecordArePlacedByAzimuthAndElevation)
{
    ReceiverStatus status{};
    status.block[1] = 4;     // satellites
    status.block[6] = 0x02;  // first band present
    // Lays out one satellite entry: PRN at byte 0, a 16-bit azimuth at bytes 2-3, elevation at 4,
    // system at 5, the used flag at 6 and C/N0 at 9. An elevation of -5 is stored as the byte 251.
    auto entry = [&](int i, int prn, int16_t azimuth, int elevation, int system, int used, int cn0) {
        uint8_t *e = status.satellite[i];
        e[0] = static_cast<uint8_t>(prn);
        std::memcpy(e + 2, &azimuth, 2);
        e[4] = static_cast<uint8_t>(elevation);
        e[5] = static_cast<uint8_t>(system);
        e[6] = static_cast<uint8_t>(used);
        e[9] = static_cast<uint8_t>(cn0);
    };
    entry(0, 7, 90, 0, 0, 1, 44);    // east, on the horizon
    entry(1, 51, 0, 90, 1, 0, 38);   // overhead, tracked only
    entry(2, 9, 400, 30, 0, 1, 40);  // azimuth out of range: left out
    entry(3, 12, 180, -5, 3, 1, 40); // below the horizon: left out
    // Only the first two entries survive, because azimuth 400 and elevation -5 are dropped. A
    // buffer one byte shorter than the record gives no satellites at all.
    auto satellites = Console_Satellites(reinterpret_cast<const uint8_t *>(&status), sizeof status);
    ASSERT_EQ(satellites.size(), 2u);
    EXPECT_EQ(satellites[0].prn, 7);
    EXPECT_TRUE(satellites[0].used);
    EXPECT_EQ(satellites[0].cn0, 44);
    EXPECT_EQ(satellites[1].system, 1);
    EXPECT_FALSE(satellites[1].used);
    EXPECT_TRUE(Console_Satellites(reinterpret_cast<const uint8_t *>(&status), sizeof status - 1).empty());

    // Elevation 0 maps to the full radius 82, so azimuth 90 (east) lands at cx 100 + 82 = 182, cy
    // 100. Elevation 90 lands on the centre. The used satellite is drawn filled and the
    // tracked-only one is drawn with a white fill. System 0 labels as G and system 1 as R.
    std::string svg = Console_SkySvg(satellites, 200);
    // 200 px: centre 100, horizon radius 82.
    EXPECT_NE(svg.find("<circle cx=\"182.0\" cy=\"100.0\" r=\"7\" stroke=\"#1565c0\" fill=\"#1565c0\">"),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("<circle cx=\"100.0\" cy=\"100.0\" r=\"7\" stroke=\"#c62828\" fill=\"#fff\">"), std::string::npos);
    EXPECT_NE(svg.find(">G7</text>"), std::string::npos);
    EXPECT_NE(svg.find(">R51</text>"), std::string::npos);
    EXPECT_EQ(svg.find("G9"), std::string::npos);
}

TEST(ConsolePositionRing, KeepsTheLastHourOfFixesAndTheHeartbeat)
{
    HostRoot root;
    std::string path = root.at("/positions");
    // Writes capacity + 5 fixes with sequences 0 to capacity + 4. The reader returns capacity - 1
    // of them, so the oldest kept is (capacity + 5) - (capacity - 1) = 6. Its mono time is 2000 +
    // 6·1000 and its height is 100 + 6 = 106.
    ASSERT_EQ(PositionRing_Open(path, 1000), 0);
    GGAInfo gga{};
    gga.lat_hemisphere = 'N';
    gga.lon_hemisphere = 'E';
    gga.quality = 1;
    gga.satellites = 9;
    int total = POSITION_RING_CAPACITY + 5;  // the first six are overwritten
    for (int i = 0; i < total; ++i) {
        gga.latitude = 3552.0 + i * 1e-4;
        gga.longitude = 13823.0;
        gga.altitude = 100 + i;
        gga.utc = 10203.5f;
        PositionRing_Add(gga, 2000 + i * 1000);
    }
    gga.quality = 0;  // no fix: the heartbeat moves, no entry
    PositionRing_Add(gga, 9000000);
    PositionRingView view;
    // The quality-0 fix changed only heartbeat_ms, so written still equals total. utc 10203.5
    // (hhmmss.s) becomes 1 h 2 min 3.5 s = 3723500 ms. Latitude and longitude are stored as signed
    // degrees, not NMEA minutes.
    ASSERT_EQ(PositionRing_Read(path, &view), 0);
    PositionRing_Close();
    // Every slot but the one the next fix reuses: an hour.
    ASSERT_EQ(view.entries.size(), POSITION_RING_CAPACITY - 1);
    ASSERT_EQ(view.entries.size(), 3600u);
    EXPECT_EQ(view.header.written, static_cast<uint64_t>(total));
    EXPECT_EQ(view.header.heartbeat_ms, 9000000);
    EXPECT_EQ(view.header.pid, ::getpid());
    const PositionRingEntry &oldest = view.entries.front(), &newest = view.entries.back();
    EXPECT_EQ(oldest.sequence, 6u);
    EXPECT_EQ(oldest.mono_ms, 2000 + 6 * 1000);
    EXPECT_DOUBLE_EQ(oldest.height, 106);
    EXPECT_NEAR(newest.latitude, 35 + (52.0 + (total - 1) * 1e-4) / 60, 1e-12);
    EXPECT_NEAR(newest.longitude, 138 + 23.0 / 60, 1e-12);
    EXPECT_EQ(newest.utc_ms, (1 * 3600 + 2 * 60 + 3) * 1000u + 500u);
    EXPECT_EQ(newest.satellites, 9);

    // A file without the ring's layout and a file that does not exist both fail with -1, rather
    // than yielding an empty view.
    root.write("/not-a-ring", "hello");
    EXPECT_EQ(PositionRing_Read(root.at("/not-a-ring"), &view), -1);
    EXPECT_EQ(PositionRing_Read(root.at("/missing"), &view), -1);
}

TEST(ConsoleStability, DeviationsInMetresAroundTheMean)
{
    // On the equator 1e-5 degrees of longitude are 1.11319 m east.
    std::vector<PositionRingEntry> entries(2);
    // Longitudes 0 and 2e-5 deviate ±1e-5° from their mean, which is ±1.11319 m. The expected
    // spread of 1.11319·√2 matches a sample deviation divided by n - 1 = 1. Heights 10 and 12 give
    // mean 11 and spread √2 in the same way.
    entries[0].longitude = 0;
    entries[1].longitude = 2e-5;
    entries[0].height = 10;
    entries[1].height = 12;
    entries[0].utc_ms = 1000;
    entries[1].utc_ms = 2000;
    ConsoleStability st = Console_Stability(entries);
    EXPECT_EQ(st.count, 2);
    EXPECT_NEAR(st.sd_east, std::sqrt(2.0) * 1.11319, 1e-4);
    EXPECT_NEAR(st.sd_north, 0, 1e-12);
    EXPECT_NEAR(st.sd_height, std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(st.mean_height, 11, 1e-12);
    // A degree of latitude at 45 degrees is 111133 m.
    double east, north;
    // The point half a degree north of the reference, at the same longitude, must come out about
    // 55566 m north and exactly 0 east.
    Console_EastNorth(45.5, 10, 45, 10, &east, &north);
    EXPECT_NEAR(north, 111133.0 / 2, 1);
    EXPECT_NEAR(east, 0, 1e-9);

    // The east spread 1.11319·√2 prints with four decimals as 1.5743, and the first utc_ms of 1000
    // prints as 00:00:01.0. Both entries have mono_ms 0 and fall inside the window ending at 5000
    // that reaches back 60000 ms to -55000; -100000 is before it.
    std::string html = Console_StabilityHtml(entries, st, 5000, 60000);
    EXPECT_NE(html.find("<b id=\"sd-east\">1.5743</b>"), std::string::npos) << html;
    EXPECT_NE(html.find("<span id=\"stability-first\">00:00:01.0</span>"), std::string::npos);
    EXPECT_EQ(Console_LastPositions(entries, 5000, 60000).size(), 2u);
    entries[0].mono_ms = -100000;  // before the window
    EXPECT_EQ(Console_LastPositions(entries, 5000, 60000).size(), 1u);
}

TEST(ConsoleLog, LastLinesNewestFirstBySubsystem)
{
    // Each line is mono ms, timestamp, severity letter, subsystem, then text. A line that does not
    // fit this form is skipped. The last line has no newline, so it counts as still being written
    // and is left out. Lines come back newest first.
    std::string text = "100 2026-01-01T00:00:01 E net [a:1] first\n"
                       "not a log line\n"
                       "200 2026-01-01T00:00:02 I record [b:2] second <b>\n"
                       "300 2026-01-01T00:00:03 E net [c:3] third\n"
                       "400 2026-01-01T00:00:04 E net [d:4] being writ";
    auto lines = Console_LogLines(text, "", 10);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "[c:3] third");
    EXPECT_EQ(lines[2].text, "[a:1] first");
    EXPECT_EQ(lines[1].subsystem, "record");
    EXPECT_EQ(lines[1].severity, 'I');
    // Filtering on "net" with a limit of 1 keeps only the newest net line. In the HTML an 'E' row
    // gets class "err" and '<' and '>' in the text are escaped.
    lines = Console_LogLines(text, "net", 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[c:3] third");
    std::string html = Console_LogHtml(Console_LogLines(text, "", 10), 5000);
    EXPECT_NE(html.find("<tr class=\"err\" data-subsystem=\"net\">"), std::string::npos);
    EXPECT_NE(html.find("second &lt;b&gt;"), std::string::npos);
}

// The controller's copy of its log stays within two parts, whatever it logs,
// and the console reads back its last lines.
TEST(ConsoleLog, ControllersCopyIsBoundedAndReadBack)
{
    HostRoot root;
    std::string path = root.at("/j6.log");
    // Each part of the copy is capped at 4096 bytes and older text moves to ".1". Reopening
    // appends to the existing copy within the same bound instead of starting a new one.
    ASSERT_EQ(Log_OpenCopy(path, 4096), 0);
    for (int i = 0; i < 500; ++i)
        Log_Print(i % 7 == 0 ? 1 : 2, "/src/net/tcp_server.cpp", "Fn", i, "line %d\nwith a break", i);
    Log_CloseCopy();
    // A restarted controller goes on where it stopped, within the bound.
    ASSERT_EQ(Log_OpenCopy(path, 4096), 0);
    for (int i = 500; i < 600; ++i)
        Log_Print(i % 7 == 0 ? 1 : 2, "/src/net/tcp_server.cpp", "Fn", i, "line %d\nwith a break", i);
    Log_CloseCopy();
    EXPECT_LE(fs::file_size(path), 4096u);
    EXPECT_LE(fs::file_size(path + ".1"), 4096u);
    auto lines = Console_LogLines(Console_ReadLogCopy(path), "", 200);
    ASSERT_GE(lines.size(), 40u);
    EXPECT_EQ(lines[0].text, "[Fn:599] line 599 with a break");
    EXPECT_EQ(lines[0].subsystem, "net");
    EXPECT_EQ(lines[1].text, "[Fn:598] line 598 with a break");
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_LE(lines[i].mono_ms, lines[i - 1].mono_ms) << "newest first";
    EXPECT_EQ(lines[1].severity, 'I');
    EXPECT_EQ(Log_Subsystem("core/log.cpp"), "core");
    EXPECT_EQ(Log_Subsystem("log.cpp"), "?");
}

// Only the spans and subsystems the view offers are taken, such as 25 s, 900 s, "net" and
// "record". Spans of 9 or 3601, trailing text, a negative number, markup and path-like names fall
// back to 3600 s and all subsystems.
TEST(ConsoleStatus, ViewTakesOnlyTheWindowsAndSubsystemsItOffers)
{
    struct Case {
        const char *query;
        int span_s;
        const char *subsystem;
    } cases[] = {
        {"", 3600, ""},
        {"span=25&subsystem=net", 25, "net"},
        {"span=9", 3600, ""},
        {"span=3601", 3600, ""},
        {"span=60x", 3600, ""},
        {"span=-30", 3600, ""},
        {"subsystem=%3Cscript%3E", 3600, ""},
        {"subsystem=..%2Fcore", 3600, ""},
        {"subsystem=record&span=900", 900, "record"},
    };
    for (const Case &c : cases) {
        ConsoleForm query;
        ASSERT_EQ(ConsoleForm_Parse(c.query, &query, nullptr), 0) << c.query;
        ConsoleStatusView view = Console_StatusView(query);
        EXPECT_EQ(view.span_s, c.span_s) << c.query;
        EXPECT_EQ(view.subsystem, c.subsystem) << c.query;
    }
}

// The web server restart on a PC ends only the root's own lighttpd: a PID
// found elsewhere (another root's server, any process) is left alone.
TEST(ConsoleWebServer, KillSparesWhatIsNotTheRootsServer)
{
    // A live child that is not lighttpd must survive the kill, both with no pid file and with the
    // root's pid file naming it. WNOHANG returning 0 confirms it is still running. The commands
    // log must still show the kill command line. The child is killed and reaped at the end so none
    // is left behind.
    HostRoot root;
    pid_t pid = -1;
    char program[] = "/bin/sleep", seconds[] = "30";
    char *argv[] = {program, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
    std::string command = "kill " + std::to_string(pid);
    EXPECT_NE(Platform_KillProcess(pid), 0);
    root.write("/var/run/lighttpd.pid", std::to_string(pid) + "\n");  // named, but not a lighttpd
    EXPECT_NE(Platform_KillProcess(pid), 0);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still running";
    EXPECT_NE(Platform_StartWebServer(), 0) << "no configuration in this root";
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
    EXPECT_NE(root.read("/var/log/commands.log").find(command + "\n"), std::string::npos);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Segments created here stand for the controller's; nothing executes the
// mailbox, so a post stays pending.
class ConsoleShm : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        // The base fixture must run first so the segments exist before the factory configuration
        // is read into TolvanConfig. Clearing the operate state lets every test post without
        // finding a request already pending.
        SharedMemoryTest::SetUp();
        root_.install_factory_config();
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
        SetMonitorOperateState(0);
    }
    // A form that fails to parse is reported as a test failure, but the form is still returned,
    // with no fields.
    ConsoleForm Form(const std::string &text)
    {
        ConsoleForm form;
        EXPECT_EQ(ConsoleForm_Parse(text, &form, nullptr), 0) << text;
        return form;
    }
};

TEST_F(ConsoleShm, MailboxRuleWaitsForThePendingRequestAndReportsNoAnswer)
{
    uint8_t pair[2];
    // While the state is pending, the post returns BUSY and leaves operation 16 in place. Once the
    // state is cleared, operation 12 is written as pending, and because nothing answers within the
    // wait the result is NO_ANSWER.
    SetMonitorOperate(16);  // pending, as another poster left it
    int state = 99;
    EXPECT_EQ(Console_PostOperate(12, 50, 50, &state), CONSOLE_OPERATE_BUSY);
    GetMonitorOperate(pair);
    EXPECT_EQ(pair[0], 16) << "nothing posted over a pending request";

    SetMonitorOperateState(0);
    EXPECT_EQ(Console_PostOperate(12, 50, 50, &state), CONSOLE_OPERATE_NO_ANSWER);
    GetMonitorOperate(pair);
    EXPECT_EQ(pair[0], 12);
    EXPECT_EQ(pair[1], OPERATE_STATE_PENDING);
}

// Every refused save must leave the configuration record byte for byte as it was and post no
// request. The cases cover ranges, number forms, choices, missing and extra fields, IPv4 octets,
// name characters, length limits, a section of another page and a form with no section.
TEST_F(ConsoleShm, RefusedValuesLeaveTheRecordAsItWas)
{
    struct Case {
        const char *page;
        std::string form;
        const char *reason;
    } cases[] = {
        {"receiver", "section=workmode&WorkMode=0&MaskAngle=91", "whole number from 0 to 90"},
        {"receiver", "section=workmode&WorkMode=0&MaskAngle=1e1", "whole number"},
        {"receiver", "section=workmode&WorkMode=7&MaskAngle=10", "offered choices"},
        {"receiver", "section=workmode&MaskAngle=10", "missing"},
        {"receiver", "section=workmode&WorkMode=0&MaskAngle=10&IP=1.2.3.4", "does not have: IP"},
        {"receiver", "section=base&StationPos.Latitude=91&StationPos.Longitude=0&StationPos.Height=0", "-90 to 90"},
        {"receiver", "section=base&StationPos.Latitude=nan&StationPos.Longitude=0&StationPos.Height=0", "number"},
        {"ntrip",
         "section=ntrip-client&NtripClient.Enable=1&NtripClient.CasterIP=10.0.0.256&NtripClient.CasterPort=2101&"
         "NtripClient.User=u&NtripClient.Password=p&NtripClient.MountPoint=M",
         "above 255"},
        {"ntrip",
         "section=ntrip-client&NtripClient.Enable=1&NtripClient.CasterIP=10.0.0.1&NtripClient.CasterPort=2101&"
         "NtripClient.User=u&NtripClient.Password=p&NtripClient.MountPoint=M%3B%20reboot",
         "only letters"},
        {"ntrip",
         "section=ntrip-client&NtripClient.Enable=1&NtripClient.CasterIP=10.0.0.1&NtripClient.CasterPort=0&"
         "NtripClient.User=u&NtripClient.Password=p&NtripClient.MountPoint=M",
         "from 1 to 65535"},
        {"ntrip",
         "section=ntrip-client&NtripClient.Enable=1&NtripClient.CasterIP=10.0.0.1&NtripClient.CasterPort=2101&"
         "NtripClient.User=u&NtripClient.Password=" + std::string(33, 'p') + "&NtripClient.MountPoint=M",
         "longer than 32"},
        {"tcp",
         "section=tcp1&TCP1.WorkMode=2&TCP1.LocalPort=12345&TCP1.ServerIP=1.2.3&TCP1.ServerPort=0&TCP1.DS-EN=1&"
         "TCP1.DS-TYPE=4",
         "IPv4 address"},
        {"tcp", "section=rec1&REC1.DS-EN=1", "not on this page"},
        {"record",
         "section=rec2&REC2.DS-EN=1&REC2.FileType=3&REC2.RecInterval=1&REC2.RecMaxSpace=0&REC2.RecCircular=0&"
         "REC2.RecMode=0",
         "offered choices"},
        {"record", "REC2.DS-EN=1", "which settings"},
        // The split interval is hours (0.01-0.99: minutes); the controller takes up to a day.
        {"record",
         "section=rec2&REC2.DS-EN=1&REC2.FileType=2&REC2.RecInterval=3600&REC2.RecMaxSpace=0&REC2.RecCircular=0&"
         "REC2.RecMode=0",
         "from 0 to 24"},
    };
    // A copy taken once serves every case, which holds only because every case must leave the
    // record unchanged.
    ConfigRecord before = *Config_Record(&TolvanConfig);
    for (const Case &c : cases) {
        ConsoleOutcome outcome = Console_SaveSection(c.page, Form(c.form), 50);
        EXPECT_FALSE(outcome.ok) << c.form;
        EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << c.form << ": " << outcome.message;
        EXPECT_EQ(std::memcmp(&before, Config_Record(&TolvanConfig), sizeof before), 0) << c.form;
        EXPECT_NE(GetMonitorOperateState(), OPERATE_STATE_PENDING) << "nothing posted for " << c.form;
    }
}

// Each accepted save stores its fields, posts its operation and, with nothing answering, reports
// "not handled it yet". The same workmode section posts 16 for WorkMode 0 but 12 for WorkMode 2,
// so the operation depends on the values saved. The DS update flag must be set only by the tcp
// page.
TEST_F(ConsoleShm, SavedFormsStoreTheFieldsAndPostTheirOperation)
{
    struct Case {
        const char *page;
        std::string form;
        int operation;
        std::function<bool(const ConfigRecord &)> stored;
    } cases[] = {
        {"receiver", "section=workmode&WorkMode=0&MaskAngle=17", 16,
         [](const ConfigRecord &r) { return r.MaskAngle == 17 && r.WorkMode == 0; }},
        {"receiver", "section=workmode&WorkMode=2&MaskAngle=17", 12, [](const ConfigRecord &r) { return r.WorkMode == 2; }},
        {"receiver", "section=base&StationPos.Latitude=-33.5&StationPos.Longitude=151.25&StationPos.Height=12.5", 12,
         [](const ConfigRecord &r) {
             // A negative latitude stays signed in the record and also sets the hemisphere to 'S'.
             // Saving a base position sets State to 1.
             return r.Station.Latitude == -33.5 && r.Station.LatitudeHemisphere == 'S' &&
                    r.Station.Longitude == 151.25 && r.Station.LongitudeHemisphere == 'E' &&
                    r.Station.Height == 12.5 && r.Station.State == 1;
         }},
        {"ntrip",
         "section=ntrip-client&NtripClient.Enable=1&NtripClient.CasterIP=10.0.0.7&NtripClient.CasterPort=2102&"
         "NtripClient.User=me&NtripClient.Password=p%40ss+word&NtripClient.MountPoint=RTCM3_X",
         59,
         [](const ConfigRecord &r) {
             // The password arrives decoded from the form, so "p%40ss+word" is stored as "p@ss
             // word".
             return r.NtripClient.Enable == 1 && r.NtripClient.CasterIP[0] == 10 && r.NtripClient.CasterIP[3] == 7 &&
                    r.NtripClient.CasterPort == 2102 && std::string(r.NtripClient.Password) == "p@ss word" &&
                    std::string(r.NtripClient.MountPoint) == "RTCM3_X";
         }},
        {"ntrip",
         "section=ntrip-server&NtripServer.Enable=1&NtripServer.CasterIP=10.0.0.8&NtripServer.CasterPort=2101&"
         "NtripServer.User=b&NtripServer.Password=c&NtripServer.MountPoint=BASE&NtripServer.DS-EN=1&"
         "NtripServer.DS-TYPE=5",
         58, [](const ConfigRecord &r) { return r.NtripServer.Enable == 1 && r.NtripServer.DS.hdr.Type == 5; }},
        {"tcp",
         "section=tcp2&TCP2.WorkMode=1&TCP2.LocalPort=12346&TCP2.ServerIP=192.168.1.20&TCP2.ServerPort=9000&"
         "TCP2.DS-EN=1&TCP2.DS-TYPE=1",
         10,
         [](const ConfigRecord &r) {
             return r.TCP[1].WorkMode == 1 && r.TCP[1].ServerPort == 9000 && r.TCP[1].ServerIP[0] == 192 &&
                    r.TCP[1].DS.hdr.Enable == 1 && r.TCP[1].DS.hdr.Type == 1;
         }},
        {"record",
         "section=rec2&REC2.DS-EN=1&REC2.FileType=2&REC2.RecInterval=0.5&REC2.RecMaxSpace=100&REC2.RecCircular=1&"
         "REC2.RecMode=0",
         27,
         [](const ConfigRecord &r) {
             return r.Rec[1].DS.hdr.Enable == 1 && r.Rec[1].FileType == 2 && r.Rec[1].RecInterval == 0.5f &&
                    r.Rec[1].RecMaxSpace == 100 && r.Rec[1].RecCircular == 1;
         }},
    };
    for (const Case &c : cases) {
        // The previous case left its request pending, so without clearing it this save would find
        // the mailbox busy. The update flag is zeroed so only this save can set it.
        SetMonitorOperateState(0);
        uint8_t flag = 0;
        SetMonitorParaToShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
        ConsoleOutcome outcome = Console_SaveSection(c.page, Form(c.form), 50);
        EXPECT_FALSE(outcome.ok) << "nobody handles the request here";
        EXPECT_NE(outcome.message.find("not handled it yet"), std::string::npos) << outcome.message;
        EXPECT_TRUE(c.stored(*Config_Record(&TolvanConfig))) << c.form;
        uint8_t pair[2];
        GetMonitorOperate(pair);
        EXPECT_EQ(pair[0], c.operation) << c.form;
        EXPECT_EQ(pair[1], OPERATE_STATE_PENDING);
        GetMonitorParaFromShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
        EXPECT_EQ(flag, std::string(c.page) == "tcp" ? 1 : 0) << c.form;
    }
}

TEST_F(ConsoleShm, ChoicesSetElsewhereAreKeptAndShown)
{
    // FileType 3 is refused as a new choice (see the rec2 case above), but when the record already
    // holds 3 a save that repeats it keeps it.
    Config_Record(&TolvanConfig)->Rec[0].FileType = 3;  // as a controller's command may leave it
    std::string form = "section=rec1&REC1.DS-EN=0&REC1.FileType=3&REC1.RecInterval=2&REC1.RecMaxSpace=0&"
                       "REC1.RecCircular=0&REC1.RecMode=0";
    ConsoleOutcome outcome = Console_SaveSection("record", Form(form), 50);
    EXPECT_NE(outcome.message.find("not handled it yet"), std::string::npos) << outcome.message;
    EXPECT_EQ(Config_Record(&TolvanConfig)->Rec[0].FileType, 3);
    EXPECT_EQ(Config_Record(&TolvanConfig)->Rec[0].RecInterval, 2.0f);

    // The first save left its request pending. Clearing it lets the next save reach the value
    // check.
    SetMonitorOperateState(0);
    // "FileType=3" is ten characters, so exactly that pair is replaced by the value 5, which is
    // not offered.
    form.replace(form.find("FileType=3"), 10, "FileType=5");
    outcome = Console_SaveSection("record", Form(form), 50);
    EXPECT_NE(outcome.message.find("offered choices"), std::string::npos) << outcome.message;

    std::string html;
    // The page lists the kept value as an extra selected option, so redisplaying and saving the
    // form does not lose it.
    EXPECT_EQ(Console_SettingsPage("record", nullptr, &html), 200);
    EXPECT_NE(html.find("<option value=\"3\" selected>as set elsewhere (3)</option>"), std::string::npos);
}

// Runs a CGI program as lighttpd does: CGI variables in the environment,
// the body on standard input.  Returns its output.
std::string RunCgi(const std::string &program, const std::string &root, const std::vector<std::string> &variables,
                   const std::string &body = "")
{
    // The child sees only these variables, not the test's own environment. envp points into env,
    // so env must stay alive until the spawn.
    std::vector<std::string> env = {"RECEIVER_ROOT=" + root, "GATEWAY_INTERFACE=CGI/1.1"};
    env.insert(env.end(), variables.begin(), variables.end());
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    // Both pipes are close-on-exec so the parent's ends do not leak into the child. dup2 onto 0
    // and 1 gives the child copies without that flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = program;
    char *argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc == 0 && !body.empty()) {
        // A program that refuses the request may end without reading the
        // body, as it may under lighttpd: the write then fails, no signal.
        ::signal(SIGPIPE, SIG_IGN);
        ssize_t ignored = ::write(in[1], body.data(), body.size());
        (void)ignored;
    }
    ::close(in[1]);
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    // The child is reaped only if it was spawned. When the spawn failed, the text read is empty.
    if (rc == 0)
        ::waitpid(pid, nullptr, 0);
    return text;
}

// Resolved once when this file's statics are initialised, and shared by all the CGI tests.
const std::string kStatusCgi = BinaryPath("tools/console/status.cgi");
const std::string kSettingsCgi = BinaryPath("tools/console/settings.cgi");
const std::string kDownloadCgi = BinaryPath("tools/console/download.cgi");

TEST_F(ConsoleShm, StatusPageShowsWhatTheSegmentsHold)
{
    // 3552.37966891 N gives 35.87299448 and 13823.37972989 with 'W' gives -138.38966216. ZDA
    // 21412.5 on 2009-12-18 shows as 02:14:12.50. 18 December is day 334 + 18 = 352, hence the
    // folder "2009352".
    GGAInfo gga{};
    gga.latitude = 3552.37966891;
    gga.lat_hemisphere = 'N';
    gga.longitude = 13823.37972989;
    gga.lon_hemisphere = 'W';
    gga.quality = 4;
    gga.satellites = 11;
    gga.altitude = 964.639;
    SetGNSSInfoToShareMemory(GNSS_ITEM_GGA, &gga);
    ZDAInfo zda{};
    zda.utc = 21412.5f;
    zda.day = 18;
    zda.month = 12;
    zda.year = 2009;
    SetGNSSInfoToShareMemory(GNSS_ITEM_ZDA, &zda);
    SetGNSSInfoToShareMemory(GNSS_ITEM_BESTPOS_TEXT, "#BESTPOSA,COM1,0;SOL_COMPUTED,NARROW_INT,35.8,138.3");
    RecordChannelBlock rec2{};  // a folder name is outside input too
    GetReceiverConfigParaFromShareMemory(40, &rec2);
    // The folder name holds markup characters, and the page must show it escaped and never raw.
    std::strcpy(rec2.RecFolderName, "<b>&");
    SetReceiverConfigParaToShareMemory(40, &rec2);
    uint8_t on = 1;
    SetMonitorParaToShareMemory(MONITOR_NTRIP_CLIENT_STATE, &on);

    std::string page = RunCgi(kStatusCgi, root_.path(), {"REQUEST_METHOD=GET", "QUERY_STRING="});
    EXPECT_EQ(page.rfind("Status: 200 OK\r\nContent-Type: text/html", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("<td id=\"fix\">RTK fixed</td>"), std::string::npos);
    EXPECT_NE(page.find("<td id=\"lat\">35.87299448&deg;</td>"), std::string::npos);
    EXPECT_NE(page.find("<td id=\"lon\">-138.38966216&deg;</td>"), std::string::npos);
    EXPECT_NE(page.find("<td id=\"time\">2009-12-18 02:14:12.50</td>"), std::string::npos);
    // The solution shows only the two fields after ';' in the BESTPOS text.
    EXPECT_NE(page.find("<td id=\"solution\">SOL_COMPUTED,NARROW_INT</td>"), std::string::npos);
    EXPECT_NE(page.find("11 (GGA)"), std::string::npos);
    EXPECT_NE(page.find("folder &lt;b&gt;&amp;"), std::string::npos);
    EXPECT_EQ(page.find("<b>&"), std::string::npos);
    EXPECT_NE(page.find("<td id=\"ntrip-client\">disabled, 0.0.0.0:2101/, <span class=\"ok\">running</span>"),
              std::string::npos);
    EXPECT_NE(page.find("Today's files (2009352)"), std::string::npos);
    EXPECT_NE(page.find("<noscript><meta http-equiv=\"refresh\""), std::string::npos) << "updates itself without script";
    EXPECT_NE(page.find("data-state=\"unknown\""), std::string::npos) << "no controller wrote a position ring here";
    EXPECT_NE(page.find("<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"signal\""), std::string::npos);

    std::string live = RunCgi(kStatusCgi, root_.path(), {"REQUEST_METHOD=GET", "QUERY_STRING=live=1&span=60"});
    EXPECT_EQ(live.rfind("Status: 200 OK\r\nContent-Type: application/json", 0), 0u) << live.substr(0, 200);
    EXPECT_NE(live.find("\"part-position\":\"\\u003ctable>"), std::string::npos) << live.substr(0, 400);
    EXPECT_EQ(live.find("<"), std::string::npos) << "no markup outside the JSON strings' escapes";
}

TEST_F(ConsoleShm, SettingsProgramReadsTheBodyAndRefusesBrokenRequests)
{
    // A mask angle of 91 gets status 400 with the field's message. The redisplayed form still
    // shows the factory value 10, because the refused value was not stored.
    std::string body = "section=workmode&WorkMode=0&MaskAngle=91";
    std::string page = RunCgi(kSettingsCgi, root_.path(),
                              {"REQUEST_METHOD=POST", "QUERY_STRING=page=receiver",
                               "CONTENT_LENGTH=" + std::to_string(body.size())},
                              body);
    EXPECT_EQ(page.rfind("Status: 400", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("id=\"outcome\">Elevation mask (degrees) needs a whole number from 0 to 90"), std::string::npos);
    EXPECT_NE(page.find("name=\"MaskAngle\" value=\"10\""), std::string::npos) << "the factory value stays";

    struct Case {
        std::vector<std::string> variables;
        std::string body;
        const char *reason;
    } refused[] = {
        {{"REQUEST_METHOD=POST", "QUERY_STRING=page=receiver", "CONTENT_LENGTH=40"}, "section=workmode", "ended before"},
        {{"REQUEST_METHOD=POST", "QUERY_STRING=page=receiver"}, "x=1", "without a valid length"},
        {{"REQUEST_METHOD=POST", "QUERY_STRING=page=receiver", "CONTENT_LENGTH=-1"}, "", "without a valid length"},
        {{"REQUEST_METHOD=POST", "QUERY_STRING=page=receiver", "CONTENT_LENGTH=99999999"}, "", "longer than 16384"},
        {{"REQUEST_METHOD=GET", "QUERY_STRING=page=%0A"}, "", "not printable ASCII"},
    };
    for (const Case &c : refused) {
        page = RunCgi(kSettingsCgi, root_.path(), c.variables, c.body);
        EXPECT_EQ(page.rfind("Status: 400", 0), 0u) << c.reason;
        EXPECT_NE(page.find(c.reason), std::string::npos) << page;
    }
    // An unknown page answers 404, and after all these requests MaskAngle is still the factory 10.
    page = RunCgi(kSettingsCgi, root_.path(), {"REQUEST_METHOD=GET", "QUERY_STRING=page=nothing"});
    EXPECT_EQ(page.rfind("Status: 404", 0), 0u);
    EXPECT_EQ(Config_Record(&TolvanConfig)->MaskAngle, 10);
}

TEST_F(ConsoleShm, DownloadServesCardFilesOnly)
{
    // Sets up a real file on the card, a file link to a secret outside the card, and a directory
    // link to the root, to check that links are not followed out of the card folder.
    std::string card = root_.at("/mnt/mmc/mmcblk0");
    fs::create_directories(card + "/REC2/2026347");
    root_.write("/mnt/mmc/mmcblk0/REC2/2026347/P1426000.26O", "observations\n");
    root_.write("/secret.txt", "outside the card\n");
    fs::create_symlink(root_.at("/secret.txt"), card + "/REC2/2026347/link.26O");
    fs::create_directory_symlink(root_.at("/"), card + "/up");

    std::string answer = RunCgi(kDownloadCgi, root_.path(),
                                {"REQUEST_METHOD=GET", "QUERY_STRING=path=REC2%2F2026347%2FP1426000.26O"});
    // The body is passed through unchanged. "observations\n" is 13 bytes, which matches
    // Content-Length.
    EXPECT_EQ(answer,
              "Status: 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
              "filename=\"P1426000.26O\"\r\nContent-Length: 13\r\n\r\nobservations\n");
    // Paths that fail the syntax check answer 400. Paths that pass it but name a link, a path
    // through a linked directory, a directory or a missing file answer 404. No answer may carry
    // the secret's text.
    struct Case {
        const char *query;
        const char *status;
    } refused[] = {
        {"path=..%2Fsecret.txt", "Status: 400"},
        {"path=%2Fetc%2Fpasswd", "Status: 400"},
        {"path=REC2%2F2026347%2Flink.26O", "Status: 404"},
        {"path=up%2Fsecret.txt", "Status: 404"},
        {"path=REC2%2F2026347", "Status: 404"},
        {"path=REC2%2F2026347%2Fmissing", "Status: 404"},
        {"", "Status: 400"},
    };
    for (const Case &c : refused) {
        answer = RunCgi(kDownloadCgi, root_.path(), {"REQUEST_METHOD=GET", std::string("QUERY_STRING=") + c.query});
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.query << ": " << answer.substr(0, 80);
        EXPECT_EQ(answer.find("outside the card"), std::string::npos) << c.query;
    }
}

}  // namespace
