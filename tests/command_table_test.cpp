// The one command table of COM1, Bluetooth and OTG: every row serves a
// channel, and a command of one channel is not taken on another.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "command/command_table.h"

namespace {

TEST(CommandTable, EveryRowNamesItsChannels)
{
    const unsigned all = CMD_ON_COM1 | CMD_ON_BT | CMD_ON_OTG;
    ASSERT_GT(CommandTable_Rows(), 100);
    for (int row = 0; row < CommandTable_Rows(); ++row) {
        unsigned channels = CommandTable_Channels(row);
        EXPECT_NE(channels, 0u) << "row " << row;
        EXPECT_EQ(channels & ~all, 0u) << "row " << row;
    }
    EXPECT_EQ(CommandTable_Channels(CommandTable_Rows()), 0u);
}

// A line as each channel tests it: COM1 lower-cased without its CR LF, the
// Bluetooth and OTG channels as received with it.
TEST(CommandTable, EachChannelAcceptsItsOwnCommands)
{
    const struct {
        const char *line;
        bool com1, bt, otg;
    } cases[] = {
        // COM1 only: factory, maintenance and console commands.
        {"set sn P14260002", true, false, false},
        {"ec20 rewrite", true, false, false},
        {"log newfeatures", true, false, false},
        {"log os sn", true, false, false},
        {"fdisk emmc", true, false, false},
        {"tst wifi up", true, false, false},
        {"at+csq", true, false, false},
        {"eg25 update", true, false, false},
        {"get insrtk infor", true, false, false},
        {"tst ins debug 3", true, false, false},
        {"$$01lcdreset", true, false, false},
        {"set tool P14260002 P12", true, false, false},
        {"sync os", true, false, false},
        {"log x unlogall", true, false, false},  // the channels take "unlogall" only at the start
        // The Bluetooth and OTG channels only.
        {"$$0011abc", false, true, true},
        {"$$VD\x01\x02", false, true, true},
        {"tst setcors disconn", false, true, true},
        {"log modelfeaturesb", false, true, true},
        {"log tiltcompensationparab ontime 1", false, true, true},
        {"interfacemode com2 auto auto on", false, true, true},
        {"log versionb", false, true, true},
        // Bluetooth only.
        {"$$SI", false, true, false},
        {"set external com3 start 9600", false, true, false},
        {"set cpufreq 1", false, true, false},
        {"log tiltsensorstatusb", false, true, false},
        {"log loglista", false, true, false},
        {"log version", false, true, false},
        // COM1 and Bluetooth, not OTG.
        {"freset", true, true, false},
        {"debug", true, true, false},
        {"os save open", true, true, false},
        {"log compversion", true, true, false},
        {"log os version", true, true, false},
        // Every channel.
        {"fix auto", true, true, true},
        {"reset", true, true, true},
        {"set insrtk fastinit on", true, true, true},
        {"cors srctable a b c d mount", true, true, true},
        // None.
        {"log bestposa ontime 1", false, false, false},
    };
    for (const auto &c : cases) {
        std::string com1 = c.line;
        for (char &ch : com1)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string received = std::string(c.line) + "\r\n";
        EXPECT_EQ(CommandTable_Find(CMD_ON_COM1, com1) >= 0, c.com1) << "COM1: " << c.line;
        EXPECT_EQ(CommandTable_Find(CMD_ON_BT, received) >= 0, c.bt) << "Bluetooth: " << c.line;
        EXPECT_EQ(CommandTable_Find(CMD_ON_OTG, received) >= 0, c.otg) << "OTG: " << c.line;
    }
}

}  // namespace
