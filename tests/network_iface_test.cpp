// Network interfaces on the host platform: the interfaces are files under
// /var/net of the root, the modem answers from /var/modem, and every program
// run lands in the command journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/share_memory.h"
#include "core/device_table.h"
#include "net/network.h"
#include "platform/host_shell.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

std::string Lines(int count, const char *filler)
{
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += std::string(filler) + std::to_string(i) + "\n";
    return text;
}

class NetworkIf : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        Platform_SetTimeScale(0);
        WlanTimes = WlanTiming{0, 0, 0};
        DataCallTimes = DataCallTiming{0, 200, 0, 200, 0};
        DataCallStartFailures = 0;
        NET_Status = 0;
        wlan_running = 0;
        DevTypeNum = 106;
        root_.write("/var/net/bridge0", "mac=00:00:00:00:00:00\nip=0.0.0.0\nmask=0.0.0.0\n");
        root_.write("/var/net/eth0", "ip=10.1.2.3\nmask=255.255.0.0\n");
        root_.write("/etc/hostapd.conf", Lines(1000, "#hostapd "));
        root_.write("/etc/udhcpd.conf", Lines(10, "#udhcpd "));
        root_.write("/etc/wpa_supplicant.conf", Lines(8, "#wpa "));
        root_.write("/etc/resolv.conf", "");
        root_.write("/var/modem/imei", "861234567890123\n");
    }
    void TearDown() override
    {
        DevTypeNum = 0;
        wlan_running = 0;
        Wlan_WorkHandle();
        WlanTimes = WlanTiming{};
        DataCallTimes = DataCallTiming{};
        SharedMemoryTest::TearDown();
    }
    ConfigRecord *Cfg() { return Config_Record(&TolvanConfig); }
    std::vector<std::string> Journal()
    {
        auto lines = FileLines(root_.at("/var/log/commands.log"));
        std::remove(root_.at("/var/log/commands.log").c_str());
        return lines;
    }
    static bool Has(const std::vector<std::string> &lines, const std::string &line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string Line(const std::string &file, int n)
    {
        auto lines = FileLines(root_.at(file));
        return n <= static_cast<int>(lines.size()) ? lines[n - 1] : "<none>";
    }
    static void Set4(int32_t *to, int a, int b, int c, int d)
    {
        to[0] = a;
        to[1] = b;
        to[2] = c;
        to[3] = d;
    }
};

}  // namespace

TEST_F(NetworkIf, StaticStartUpWithTheDefaultAddressAndReadBack)
{
    const int32_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(Cfg()->MAC, mac, sizeof mac);
    Set4(Cfg()->IP, 0, 0, 7, 9);
    Set4(Cfg()->NetMask, 255, 255, 255, 0);
    Set4(Cfg()->Gateway, 192, 168, 225, 254);
    Cfg()->AutoGetIP = 0;
    EXPECT_EQ(Network_SystemInit(), 0);
    std::string bridge = root_.read("/var/net/bridge0");
    EXPECT_NE(bridge.find("ip=192.168.225.1\n"), std::string::npos) << bridge;
    EXPECT_NE(bridge.find("up=1\n"), std::string::npos);
    EXPECT_NE(bridge.find("mac=00:11:22:33:44:55\n"), std::string::npos);
    EXPECT_NE(root_.read("/var/net/eth0").find("mask=255.255.255.0\n"), std::string::npos);
    auto journal = Journal();
    EXPECT_EQ(journal, (std::vector<std::string>{"ifconfig bridge0 hw ether 00:11:22:33:44:55",
                                                 "route add default gw 192.168.225.254"}));

    // Read back: address of eth0, MAC and mask of bridge0, gateway of "ip route".
    std::memset(Cfg()->IP, 0, sizeof Cfg()->IP);
    EXPECT_EQ(Network_GetNetConfig(), 0);
    EXPECT_EQ(std::vector<int>(Cfg()->IP, Cfg()->IP + 4), (std::vector<int>{10, 1, 2, 3}));
    EXPECT_EQ(std::vector<int>(Cfg()->Gateway, Cfg()->Gateway + 4), (std::vector<int>{192, 168, 225, 254}));
    EXPECT_EQ(Cfg()->MAC[5], 0x55);
    EXPECT_EQ(Journal(), std::vector<std::string>{"ip route"});

    Network_ClearNetConfig();
    EXPECT_EQ(Cfg()->IP[0], 0);
    EXPECT_EQ(Cfg()->Gateway[0], 0);

    Cfg()->AutoGetIP = 1;
    Set4(Cfg()->IP, 10, 0, 0, 5);
    EXPECT_EQ(Network_SystemInit(), 1) << "DHCP: the main loop takes over";
    EXPECT_EQ(root_.read("/var/net/bridge0").find("ip=10.0.0.5"), std::string::npos);
}

TEST_F(NetworkIf, MissingInterfaceAndBadAddressFail)
{
    std::remove(root_.at("/var/net/bridge0").c_str());
    const int32_t address[4] = {10, 0, 0, 1};
    EXPECT_EQ(Network_SetIP(address), -1);
    const int32_t bad[4] = {10, 0, 0, 256};
    EXPECT_EQ(Network_SetGateway(bad), -1);
    EXPECT_TRUE(Journal().empty()) << "nothing run for an address out of range";
}

TEST_F(NetworkIf, NameServersAreWrittenForTheResolver)
{
    const int32_t first[4] = {8, 8, 8, 8}, second[4] = {1, 1, 1, 1}, other[4] = {9, 9, 9, 9};
    EXPECT_EQ(Network_SetNetDNS(first, 1), 0);
    EXPECT_EQ(root_.read("/etc/resolv.conf"), "nameserver 8.8.8.8\n");
    EXPECT_EQ(Network_SetNetDNS(second, 2), 0);
    EXPECT_EQ(root_.read("/etc/resolv.conf"), "nameserver 8.8.8.8\nnameserver 1.1.1.1\n");
    EXPECT_EQ(Network_SetNetDNS(other, 2), 0);
    EXPECT_EQ(root_.read("/etc/resolv.conf"), "nameserver 8.8.8.8\nnameserver 9.9.9.9\n")
        << "the second server keeps the first";
    EXPECT_EQ(Network_SetNetDNS(other, 1), 0);
    EXPECT_EQ(root_.read("/etc/resolv.conf"), "nameserver 9.9.9.9\n");
    EXPECT_EQ(Network_SetNetDNS(other, 3), -1);
}

TEST_F(NetworkIf, DhcpRunsWithoutAShellAndAppliesTheLease)
{
    const struct {
        const char *name;
        const char *journal;
    } cases[] = {
        {"GNSS-Receiver.1", "udhcpc -x hostname:GNSS-Receiver.1 -n"},
        {"rx$(reboot);x", "udhcpc -n"},
        {"a'b\nc", "udhcpc -n"},
        {"", "udhcpc -n"},
    };
    for (const auto &c : cases) {
        std::memset(Cfg()->DeviceName, 0, sizeof Cfg()->DeviceName);
        std::strncpy(Cfg()->DeviceName, c.name, sizeof Cfg()->DeviceName - 1);
        Journal();
        EXPECT_EQ(Network_UDHCPC(), 0);
        auto journal = Journal();
        ASSERT_FALSE(journal.empty());
        EXPECT_EQ(journal.front(), c.journal);
    }
    root_.write("/var/net/dhcp", "ip=172.16.5.9\nmask=255.255.255.128\ngateway=172.16.5.1\n");
    EXPECT_EQ(Network_UDHCPC(), 0);
    EXPECT_EQ(std::vector<int>(Cfg()->IP, Cfg()->IP + 4), (std::vector<int>{172, 16, 5, 9}));
    EXPECT_EQ(std::vector<int>(Cfg()->NetMask, Cfg()->NetMask + 4), (std::vector<int>{255, 255, 255, 128}));
    EXPECT_EQ(std::vector<int>(Cfg()->Gateway, Cfg()->Gateway + 4), (std::vector<int>{172, 16, 5, 1}));
    root_.write("/var/net/dhcp", "result=fail\n");
    EXPECT_EQ(Network_UDHCPC(), -1);
}

TEST(NetworkGateway, DefaultRouteOfIpRoute)
{
    const struct {
        const char *text;
        bool found;
        int last;
    } cases[] = {
        {"default via 10.0.0.1 dev eth0\n", true, 1},
        {"10.0.0.0/24 dev eth0\n   default via 10.0.0.254 dev bridge0 metric 5\n", true, 254},
        {"192.168.1.0/24 dev eth0 proto kernel\n", false, 0},
        {"default dev ppp0\n", false, 0},
        {"default via 10.0.0.300 dev eth0\n", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        int32_t parts[4] = {};
        EXPECT_EQ(Network_ParseDefaultGateway(c.text, parts), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ(parts[3], c.last);
        }
    }
}

TEST_F(NetworkIf, DataCallConnectsAndStops)
{
    root_.write("/var/modem/datacall", "result=ok\nipv4=10.64.0.2\ngateway=10.64.0.1\n");
    Cfg()->DataCall.Enable = 1;
    EXPECT_EQ(DataCall_Handle(), 0u);
    EXPECT_EQ(NET_Status, 1);
    // Item 16 (write only) is byte 389 of item 15.
    CellularInfo info{};
    GetMonitorParaFromShareMemory(MONITOR_CELLULAR_INFO, &info);
    EXPECT_STREQ(info.imei, "861234567890123");
    EXPECT_EQ(info.call_state, 1);
    EXPECT_NE(root_.read("/var/modem/datacall.state").find("profile=1\nfamily=0\nreconnect=1"), std::string::npos);

    EXPECT_EQ(DataCall_Handle(), 0u) << "connected: nothing to do";
    Cfg()->DataCall.Enable = 0;
    EXPECT_EQ(DataCall_Handle(), 0u);
    EXPECT_EQ(NET_Status, 0);
    GetMonitorParaFromShareMemory(MONITOR_CELLULAR_INFO, &info);
    EXPECT_EQ(info.call_state, 0);
    EXPECT_NE(root_.read("/var/modem/datacall.state").find("state=down"), std::string::npos);
}

TEST_F(NetworkIf, RepeatedDataCallFailuresRestartTheCallService)
{
    root_.write("/var/modem/datacall", "result=fail\n");
    Cfg()->DataCall.Enable = 1;
    const std::string restart = "/etc/example_data_call_v2 -r &";
    for (int attempt = 1; attempt <= 12; ++attempt) {
        EXPECT_EQ(DataCall_Handle(), 0xffffffffu);
        EXPECT_EQ(Has(Journal(), restart), attempt == 12) << "attempt " << attempt;
    }
    EXPECT_EQ(DataCallStartFailures, 0) << "counted again from the restart";
    EXPECT_EQ(NET_Status, 0);
}

TEST_F(NetworkIf, AccessPointFromTheDeviceTypeAndSerialNumber)
{
    std::strcpy(Cfg()->SerialNumber, "6210001");
    Cfg()->Wlan.Enable = 1;
    Cfg()->Wlan.Mode = 0;
    std::strcpy(Cfg()->Wlan.APPassword, "pass;word\"1");
    Set4(Cfg()->Wlan.APIP, 192, 168, 10, 1);
    EXPECT_EQ(Wlan_WorkHandle(), 0);
    EXPECT_EQ(Line("/etc/hostapd.conf", 86), "ssid=J6-6210001");
    EXPECT_EQ(Line("/etc/hostapd.conf", 997), "wpa_passphrase=pass;word\"1") << "taken literally";
    EXPECT_EQ(Line("/etc/hostapd.conf", 85), "#hostapd 85");
    EXPECT_EQ(Line("/etc/udhcpd.conf", 5), "start    192.168.10.20");
    EXPECT_EQ(Line("/etc/udhcpd.conf", 6), "end    192.168.10.254");
    EXPECT_STREQ(Cfg()->Wlan.APSSID, "J6-6210001");
    EXPECT_STREQ(wifi_name, "J6-6210001");
    auto journal = Journal();
    for (const char *line : {"/etc/init.d/wlan_ap start", "ifconfig wlan0", "hostapd /etc/hostapd.conf -B",
                             "ifconfig wlan0 192.168.10.1", "udhcpd /etc/udhcpd.conf"})
        EXPECT_TRUE(Has(journal, line)) << line;
    for (const auto &line : journal)
        EXPECT_EQ(line.find("word"), std::string::npos) << "the password never reaches a command: " << line;
    uint8_t mac[6];
    EXPECT_EQ(wlan_get_mac(mac), 0) << "wlan0 is up";

    EXPECT_EQ(Wlan_WorkHandle(), 0);
    EXPECT_FALSE(Has(Journal(), "/etc/init.d/wlan_ap start")) << "running: not started again";

    Cfg()->Wlan.Enable = 0;
    Wlan_WorkHandle();
    journal = Journal();
    EXPECT_TRUE(Has(journal, "/etc/init.d/wlan_ap stop"));
    EXPECT_TRUE(Has(journal, "killall hostapd")) << "the interface is gone";
    EXPECT_TRUE(Has(journal, "killall udhcpd"));
    EXPECT_EQ(wlan_get_mac(mac), -1);
}

TEST_F(NetworkIf, DeviceType112GetsAnEmptySsid)
{
    DevTypeNum = 112;
    std::strcpy(Cfg()->SerialNumber, "6210001");
    Cfg()->Wlan.Enable = 1;
    Cfg()->Wlan.Mode = 0;
    std::strcpy(Cfg()->Wlan.APPassword, "line\nbreak");
    EXPECT_EQ(Wlan_WorkHandle(), 0);
    EXPECT_EQ(Line("/etc/hostapd.conf", 86), "ssid=");
    EXPECT_EQ(Line("/etc/hostapd.conf", 997), "#hostapd 997") << "a line break is refused";
    EXPECT_STREQ(Cfg()->Wlan.APSSID, "");
}

TEST_F(NetworkIf, StationStartsOnEveryOperationAndTakesValuesLiterally)
{
    Cfg()->Wlan.Enable = 1;
    Cfg()->Wlan.Mode = 1;
    std::strcpy(Cfg()->Wlan.STASSID, "Cafe \"net\"; $(reboot)");
    std::strcpy(Cfg()->Wlan.STAPassword, "a\";reboot;\"b");
    EXPECT_EQ(Wlan_WorkHandle(), 0);
    EXPECT_EQ(Wlan_WorkHandle(), 0);
    auto journal = Journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "/etc/init.d/wlan_sta start"), 2)
        << "the station starts again on every operation";
    EXPECT_EQ(std::count(journal.begin(), journal.end(),
                         "wpa_supplicant -D nl80211 -i wlan0 -c /etc/wpa_supplicant.conf &"),
              2);
    for (const auto &line : journal)
        EXPECT_EQ(line.find("reboot"), std::string::npos) << line;
    EXPECT_EQ(Line("/etc/wpa_supplicant.conf", 4), "ssid=\"Cafe \"net\"; $(reboot)\"");
    EXPECT_EQ(Line("/etc/wpa_supplicant.conf", 5), "key_mgmt=WPA-PSK");
    EXPECT_EQ(Line("/etc/wpa_supplicant.conf", 6), "psk=\"a\";reboot;\"b\"");
    EXPECT_EQ(wlan_running, 0) << "the station does not set the running mark";

    std::strcpy(Cfg()->Wlan.STASSID, "two\nlines");
    EXPECT_EQ(Wlan_WorkHandle(), -1);
    EXPECT_EQ(Line("/etc/wpa_supplicant.conf", 4), "ssid=\"Cafe \"net\"; $(reboot)\"");

    Cfg()->Wlan.Enable = 0;
    Journal();
    Wlan_WorkHandle();
    EXPECT_TRUE(Has(Journal(), "/etc/init.d/wlan_sta stop")) << "disabling stops a running station";
}

TEST(HostJournal, ArgumentVectorsAreShownQuoted)
{
    EXPECT_EQ(HostShell_JournalLine({"udhcpc", "-x", "hostname:a b"}, false), "udhcpc -x 'hostname:a b'");
    EXPECT_EQ(HostShell_JournalLine({"x", "it's", "$(y)"}, true), "x 'it'\\''s' '$(y)' &");
    EXPECT_EQ(HostShell_JournalLine({"route", "add", "default", "gw", "1.2.3.4"}, false), "route add default gw 1.2.3.4");
}

TEST_F(NetworkIf, SgmiiAirplaneModeAndAccessPointService)
{
    EXPECT_EQ(Network_SGMII_Enable(), 0);
    EXPECT_EQ(root_.read("/var/modem/sgmii"), "enabled=1\nautoneg=0\nspeed=100\nduplex=0\n");
    EXPECT_EQ(OpenAirMode(), 0);
    EXPECT_EQ(root_.read("/var/modem/airplane"), "1\n");
    EXPECT_EQ(CloseAirMode(), 0);
    EXPECT_EQ(root_.read("/var/modem/airplane"), "0\n");
    EXPECT_EQ(wifi_ap_start(), 0);
    EXPECT_EQ(root_.read("/var/modem/wifi_ap0"), "running\n");
    EXPECT_EQ(wifi_ap_stop(), 0);
    EXPECT_EQ(root_.read("/var/modem/wifi_ap0"), "stopped\n");
}
