/*
 * Tests the operation handler, which takes a request code posted to the monitor mailbox, acts on
 * the loaded configuration record and then clears the mailbox. The fixture loads the factory
 * configuration before each test, and Run posts a code, calls Tolvan_OperateHandle once and reads
 * the mailbox back. The tests check several things: which codes write the record to the config
 * file, what text reaches the board over the pseudo-terminal, which shell commands land in the
 * commands log, and how the work mode and data link are derived. Operations that end the process
 * run as death tests, and a last test checks the process lookup against a spawned child.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/operate.h"
#include "app/startup.h"
#include "core/config_file.h"
#include "core/runtime.h"
#include "platform/platform.h"
#include "tests/oem_line_fixture.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// The operation handler with the OEM board line on a pseudo-terminal.
class Operation : public OemLineTest {
protected:
    void SetUp() override
    {
        OemLineTest::SetUp();
        root_.install_factory_config();
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    }
    ConfigRecord *Record() { return Config_Record(&TolvanConfig); }
    // Posts a request, runs the handler once and returns {handler result, state, code}.
    std::array<int, 3> Run(uint8_t code)
    {
        PostMonitorOperate(code);
        int r = Tolvan_OperateHandle(&TolvanConfig);
        uint8_t pair[2];
        GetMonitorOperate(pair);
        // pair[0] holds the code and pair[1] the state; the state goes through int8_t so that a
        // negative state shows as negative.
        return {r, static_cast<int8_t>(pair[1]), pair[0]};
    }
    // The log holds, one per line, each shell command the handler ran, which lets tests check
    // order, for example the trailing pair of "sync".
    std::vector<std::string> Journal() { return FileLines(root_.at("/var/log/commands.log")); }
    // Numbering starts at 1, so ConfigLine(20) is the file's twentieth line.
    std::string ConfigLine(int n) { return FileLines(root_.at("/app/ConfigFile.txt"))[n - 1]; }
};

}  // namespace

// State 1 is not pending, so the handler returns 0 and leaves code 16, state 1, the file and the
// log as they were, even though MaskAngle differs in memory.
TEST_F(Operation, AStateOtherThanPendingIsIgnored)
{
    SetMonitorOperate(16);
    SetMonitorOperateState(1);
    Record()->MaskAngle = 33;
    size_t journal_before = Journal().size();
    EXPECT_EQ(Tolvan_OperateHandle(&TolvanConfig), 0);
    uint8_t pair[2];
    GetMonitorOperate(pair);
    EXPECT_EQ(pair[0], 16);
    EXPECT_EQ(pair[1], 1);
    EXPECT_EQ(ConfigLine(20), "MaskAngle:10");
    EXPECT_EQ(Journal().size(), journal_before) << "nothing ran, not even sync";
}

// Only 16, 10 and 61 write the in-memory MaskAngle of 33 to the file. Every listed code, unknown
// 200 included, returns 0, clears state and code to 0 and ends with two "sync" lines.
TEST_F(Operation, SavingAndNonSavingCodes)
{
    const struct {
        uint8_t code;
        bool saves;
    } cases[] = {{16, true}, {10, true}, {61, true}, {41, false}, {42, false}, {46, false},
                 {52, false}, {55, false}, {64, false}, {200, false}, {37, false}, {44, false}};
    for (const auto &c : cases) {
        // Only the file is reset here, not the record in memory, so a case that saves cannot leave
        // 33 in the file for the next case.
        root_.install_factory_config();
        Record()->MaskAngle = 33;
        auto [r, state, code] = Run(c.code);
        EXPECT_EQ(r, 0) << int(c.code);
        EXPECT_EQ(state, 0) << int(c.code);
        EXPECT_EQ(code, 0) << int(c.code);
        EXPECT_EQ(ConfigLine(20), c.saves ? "MaskAngle:33" : "MaskAngle:10") << "code " << int(c.code);
        auto journal = Journal();
        ASSERT_GE(journal.size(), 2u);
        EXPECT_EQ(journal[journal.size() - 1], "sync");
        EXPECT_EQ(journal[journal.size() - 2], "sync");
    }
}

// With AutoGetIP at 0, code 9 leaves network_state at 0. With AutoGetIP at 1, the handler returns
// 9 instead of 0, and the main loop then runs udhcpc with the device name as hostname and reads
// the routes back.
TEST_F(Operation, AddressModeChangeStartsDhcpInTheMainLoop)
{
    MainLoopState state{};
    Record()->AutoGetIP = 0;
    PostMonitorOperate(9);
    MainLoop_Steps(&state);
    EXPECT_EQ(state.network_state, 0);

    Record()->AutoGetIP = 1;
    PostMonitorOperate(9);
    EXPECT_EQ(Tolvan_OperateHandle(&TolvanConfig), 9);
    PostMonitorOperate(9);
    MainLoop_Steps(&state);
    EXPECT_EQ(state.network_state, 2) << "DHCP ran and the address was obtained";
    EXPECT_EQ(ConfigLine(14), "AutoGetIP:1");
    auto journal = Journal();
    auto dhcp = std::find_if(journal.rbegin(), journal.rend(),
                             [](const std::string &l) { return l.rfind("udhcpc", 0) == 0; });
    ASSERT_NE(dhcp, journal.rend());
    EXPECT_EQ(*dhcp, "udhcpc -x hostname:GNSS-Receiver -n");
    EXPECT_EQ(journal.back(), "ip route") << "then the configuration is read back";
}

// A name with shell characters such as "$(" and ";" is dropped, so udhcpc gets only "-n" and no
// hostname option.
TEST_F(Operation, ADeviceNameThatIsNoHostNameStaysOffTheCommandLine)
{
    MainLoopState state{};
    Record()->AutoGetIP = 1;
    std::strcpy(Record()->DeviceName, "rx$(reboot);x");
    PostMonitorOperate(9);
    MainLoop_Steps(&state);
    auto journal = Journal();
    auto dhcp = std::find_if(journal.rbegin(), journal.rend(),
                             [](const std::string &l) { return l.rfind("udhcpc", 0) == 0; });
    ASSERT_NE(dhcp, journal.rend());
    EXPECT_EQ(*dhcp, "udhcpc -n");
    EXPECT_EQ(journal.back(), "ip route") << "then the configuration is read back";
}

TEST_F(Operation, SettingsReachTheBoardAsTheirCommands)
{
    const struct {
        uint8_t code;
        void (*set)(ConfigRecord *);
        const char *board_receives;
        // By default each case also checks that no board-wide "unlogall" was sent.
        const char *board_never = "unlogall\r\n";
    } cases[] = {
        {16, [](ConfigRecord *c) { c->MaskAngle = 33; }, "ECUTOFF 33\r\n"},
        {14, [](ConfigRecord *c) { c->PPS = 1; }, "ppscontrol enable positive 1 1000\r\n"},
        {15, [](ConfigRecord *c) { c->Event = 0; }, "markcontrol mark1 disable negative 0 0\r\n"},
        {17, [](ConfigRecord *c) { c->MoothFun = 1; }, "set cpsmoothpr on 20 15\r\n"},
        {18, [](ConfigRecord *c) { c->GPSEnable = 0; }, "lockout gps\r\n"},
        {25, [](ConfigRecord *c) { c->Antenna.High = 2.25f; }, "set antennaheight 2.2500\r\n"},
        {26, [](ConfigRecord *c) { c->Rec[0].DS.hdr.Enable = 1; c->Rec[0].DS.EPH[0].Interval = 1; },
         "log com2 rangecmpb ontime 1.00\r\n"},
        // Channel 1 still records: switching channel 2 off keeps the record logs.
        {27, [](ConfigRecord *c) { c->Rec[1].DS.hdr.Enable = 0; }, "", "rangecmpb"},
        {26, [](ConfigRecord *c) { c->Rec[0].DS.hdr.Enable = 0; }, "unlog com2 rangecmpb\r\n"},
        {37, [](ConfigRecord *) {}, "tst erase gpseph\r\n"},
        {58, [](ConfigRecord *c) { c->NtripServer.Enable = 1; }, "saveconfig\r\n"},
        // The default set again, without the gap of a board-wide "unlogall".
        {59, [](ConfigRecord *c) { c->NtripClient.Enable = 1; }, "log m925b ontime 1\r\n"},
    };
    for (const auto &c : cases) {
        // This call drains whatever the board got earlier, so the next call holds only this
        // operation's output.
        Received();
        c.set(Record());
        Run(c.code);
        std::string received = Received();
        // An empty board_receives is found at position 0, so case 27 checks only that "rangecmpb"
        // is never sent.
        EXPECT_NE(received.find(c.board_receives), std::string::npos) << "operation " << int(c.code);
        EXPECT_EQ(received.find(c.board_never), std::string::npos) << "operation " << int(c.code) << ": " << received;
    }
    // 91 is out of range, so code 16 sends no ECUTOFF at all.
    Record()->MaskAngle = 91;
    Run(16);
    EXPECT_EQ(Received().find("ECUTOFF"), std::string::npos) << "a mask above 90 degrees is not sent";
}

// Code 44 reports through MONITOR_OPERATE_VALUE, which reads 1 after the run.
TEST_F(Operation, Operation44RaisesTheWebServersFlag)
{
    Run(44);
    uint8_t value = 0;
    GetMonitorParaFromShareMemory(MONITOR_OPERATE_VALUE, &value);
    EXPECT_EQ(value, 1);
}

TEST_F(Operation, WorkModeAndDataLinkFollowTheCorrectionSources)
{
    const struct {
        const char *what;
        uint8_t code;
        void (*set)(ConfigRecord *);
        // work_mode and data_link are the values expected after the operation, starting from
        // WorkMode 0 and DataLink 7.
        uint8_t work_mode, data_link;
    } cases[] = {
        {"server on", 58, [](ConfigRecord *c) { c->NtripServer.Enable = 1; }, 1, 3},
        {"server off, radio off", 58, [](ConfigRecord *c) { c->NtripServer.Enable = 0; c->Radio_Enable = 0; }, 2, 0},
        {"server off, radio on", 58, [](ConfigRecord *c) { c->NtripServer.Enable = 0; c->Radio_Enable = 1; }, 0, 3},
        {"client on", 59, [](ConfigRecord *c) { c->NtripClient.Enable = 1; }, 0, 4},
        {"client off", 59, [](ConfigRecord *c) { c->NtripClient.Enable = 0; }, 2, 0},
        {"radio off, receiving", 56, [](ConfigRecord *c) { c->Radio_Enable = 0; c->Radio.Workmode = '1'; }, 2, 0},
        {"radio off, receiving, smart station", 56,
         [](ConfigRecord *c) { c->Radio_Enable = 0; c->Radio.Workmode = '1'; c->WorkMode = 3; c->DataLink = 9; }, 3, 9},
    };
    for (const auto &c : cases) {
        Record()->WorkMode = 0;
        Record()->DataLink = 7;
        // The station state is set to 5 before each case, so a case that leaves it alone can be
        // told apart from one that sets it.
        uint8_t state = 5;
        SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
        c.set(Record());
        Run(c.code);
        EXPECT_EQ(Record()->WorkMode, c.work_mode) << c.what;
        EXPECT_EQ(Record()->DataLink, c.data_link) << c.what;
        EXPECT_EQ(ConfigLine(16), "WorkMode:" + std::to_string(c.work_mode)) << c.what << ": saved";
    }
    // With the server on, code 58 leaves the station state at 1.
    uint8_t station = 0;
    Record()->WorkMode = 0;
    Record()->NtripServer.Enable = 1;
    Run(58);
    GetMonitorParaFromShareMemory(MONITOR_STATION_STATE, &station);
    EXPECT_EQ(station, 1) << "the base start was marked pending and the work-mode handler applied it";
}

// Code 45 with no package prints the error and sets the web update state to -1.
TEST_F(Operation, AMissingWebPackageIsReported)
{
    testing::internal::CaptureStdout();
    Run(45);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ENTRY_UPDATEF_OP ERR_FILEUPDATE!!!"), std::string::npos);
    EXPECT_EQ(get_web_update_state(), -1);

    fs::create_directories(root_.at("/usrdata"));
    root_.write("/WEBSERVER/www/cgi-bin/J6.zip", "zip");
    // Platform timing is scaled by 0.01 for this run only and set back to 1, so later tests keep
    // normal timing.
    Platform_SetTimeScale(0.01);
    Run(45);
    Platform_SetTimeScale(1);
    // Taken from the web folder; "zip" is no archive: refused before
    // anything is unpacked.
    EXPECT_FALSE(fs::exists(root_.at("/WEBSERVER/www/cgi-bin/J6.zip")));
    std::string commands = ReadFile(root_.at("/var/log/commands.log"));
    // The package is moved to /usrdata, but it is no archive, so no unzip command is ever logged
    // and the state stays -1.
    EXPECT_NE(commands.find("mv /WEBSERVER/www/cgi-bin/J6.zip /usrdata/ -f\n"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("unzip"), std::string::npos) << commands;
    EXPECT_EQ(get_web_update_state(), -1);
}

// Code 63 takes its text from MONITOR_OPERATE_ARGUMENT, prints it between blank CRLF pairs on
// stdout and writes it to the board byte for byte.
TEST_F(Operation, ARawBoardCommandIsPrintedFramed)
{
    char text[512] = "log com1 gpgsv ontime 1\r\n";
    SetMonitorParaToShareMemory(MONITOR_OPERATE_ARGUMENT, text);
    Received();
    testing::internal::CaptureStdout();
    Run(63);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\r\n\r\nlog com1 gpgsv ontime 1\r\n\r\n"), std::string::npos);
    EXPECT_EQ(Received(), "log com1 gpgsv ontime 1\r\n") << "written to the board unchanged";
}

// Code 38 without the backup file clears the state but copies nothing, saves nothing and neither
// sets RestartFlag nor runs reboot.
TEST_F(Operation, RestoringWithoutTheFactoryFileChangesNothing)
{
    fs::remove(root_.at("/app/ConfigFileBackup.txt"));
    Record()->MaskAngle = 45;
    auto [r, state, code] = Run(38);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(ConfigLine(20), "MaskAngle:10");
    EXPECT_EQ(RestartFlag.load(), 0);
    for (const auto &line : Journal())
        EXPECT_NE(line, "reboot");
}

TEST_F(Operation, RestoreRestartAndPowerOffEndTheProcess)
{
    // With the fast style the child is forked from this process, so its file changes in the test
    // root stay visible to the checks that follow.
    GTEST_FLAG_SET(death_test_style, "fast");  // the child works on this root
    std::string factory = FactoryConfigText();
    std::string changed = factory;
    // The 12 characters replaced are exactly "MaskAngle:10", so the file differs from the factory
    // text only in that value.
    changed.replace(changed.find("MaskAngle:10"), 12, "MaskAngle:44");
    root_.write("/app/ConfigFile.txt", changed);
    fs::remove(root_.at("/var/log/commands.log"));
    // A reboot clears the memory the request was posted in; the child's
    // exit does not, so each request below starts from an idle mailbox.
    PostMonitorOperate(38);
    // Restore copies the backup over the config file, syncs twice and reboots, and the board gets
    // "freset" twice; the child exits with the reboot code.
    EXPECT_EXIT(Tolvan_OperateHandle(&TolvanConfig), ::testing::ExitedWithCode(PLATFORM_EXIT_REBOOT), "");
    EXPECT_EQ(root_.read("/app/ConfigFile.txt"), factory);
    EXPECT_EQ(Received(), "freset\r\nfreset\r\n");
    EXPECT_EQ(Journal(), (std::vector<std::string>{"cp /app/ConfigFileBackup.txt /app/ConfigFile.txt -rf", "sync",
                                                   "sync", "reboot"}));

    fs::remove(root_.at("/var/log/commands.log"));
    SetMonitorOperateState(0);
    PostMonitorOperate(39);
    // Code 39 only reboots, with nothing copied or synced first.
    EXPECT_EXIT(Tolvan_OperateHandle(&TolvanConfig), ::testing::ExitedWithCode(PLATFORM_EXIT_REBOOT), "");
    EXPECT_EQ(Journal(), (std::vector<std::string>{"reboot"}));

    fs::remove(root_.at("/var/log/commands.log"));
    SetMonitorOperateState(0);
    PostMonitorOperate(40);
    // Code 40 writes 0 to gpio79 and then runs "shutdown -h now", exiting with the shutdown code.
    EXPECT_EXIT(Tolvan_OperateHandle(&TolvanConfig), ::testing::ExitedWithCode(PLATFORM_EXIT_SHUTDOWN), "");
    EXPECT_EQ(Journal(), (std::vector<std::string>{"shutdown -h now"}));
    EXPECT_EQ(root_.read("/sys/class/gpio/gpio79/value"), "0") << "the buzzer is off before power-off";
}

TEST(ProcessLookup, FindsAProcessByItsFirstArgument)
{
    pid_t pid;
    char arg0[] = "/bin/sleep", arg1[] = "5";
    char *argv[] = {arg0, arg1, nullptr};
    // /bin/sleep with argument 5 stays alive long enough for the lookup.
    ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, nullptr), 0);
    // The 100 ms pause lets the spawned child show up in the process list before the lookup.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The result is the pid as a decimal string; the child is then killed and reaped so it does
    // not outlive the test.
    EXPECT_EQ(GetPidByName("/bin/sleep"), std::to_string(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A name with no matching process yields an empty string.
    EXPECT_EQ(GetPidByName("/no/such/program"), "");
}
