// Inertial RTK commands: pole height, RTK rate and dynamics, thresholds,
// debug file and sampling switches.
#include "command/com1_ins.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "command/com1_actions.h"
#include "core/config_file.h"
#include "core/items.h"
#include "core/share_memory.h"
#include "gnss/status_decoders.h"
#include "ins/inrtk.h"
#include "platform/platform.h"

// Checked in steps of 100 ms, so 30000 allows at most 300 polls of the time before "insrtk debug
// on" gives up.
int Com1_InsDebugTimeWaitMs = 30000;

namespace {

// Rates in the order of the indices from Com1_RtkRateIndex: index 2 is sent as 5, index 4 as 20.
constexpr int kRates[5] = {1, 2, 5, 10, 20};

// Layout of the ITEM_INS_RTK share-memory item. sw receives the on/off value from InsSwitch, and
// rod holds the millimetre value stored by Com1Cmd_AntHeight.
struct InsRtkItem {
    int32_t sw;
    int32_t rod;
};

InsRtkItem ReadInsItem()
{
    InsRtkItem item{};
    GetReceiverConfigParaFromShareMemory(ITEM_INS_RTK, &item);
    return item;
}

// Stores the item in share memory and then writes TolvanConfig through WriteTolvanConfigPara.
void WriteInsItem(const InsRtkItem &item)
{
    SetReceiverConfigParaToShareMemory(ITEM_INS_RTK, &item);
    WriteTolvanConfigPara(&TolvanConfig);
}

// Strips leading and trailing spaces only, not tabs; an all-space or empty input gives "".
std::string Trim(std::string s)
{
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

// Read-modify-write, so rod keeps its stored value. InsRtk_StartWhenSwitchedOn is called after the
// store for both on and off.
void InsSwitch(int on)
{
    InsRtkItem item = ReadInsItem();
    item.sw = on;
    WriteInsItem(item);
    InsRtk_StartWhenSwitchedOn();
}

}  // namespace

// The bounds are open intervals around 1.9999, 4.9999, 9.9999 and 19.9999, so a value exactly on a
// bound falls in none and gives -1. For example 0.5 gives 0, 2 gives 1, 25 gives 4, and 0 or
// negative gives -1.
int Com1_RtkRateIndex(double f)
{
    if (f > 0 && f < 1.9999)
        return 0;
    if (f > 1.9999 && f < 4.9999)
        return 1;
    if (f > 4.9999 && f < 9.9999)
        return 2;
    if (f > 9.9999 && f < 19.9999)
        return 3;
    if (f > 19.9999)
        return 4;
    return -1;
}

int Com1Cmd_AntHeight(const Com1Line &line)
{
    double h = 0;
    if (!Com1_ParseNumber(line.After("set antheight"), &h))
        return CMD_RESULT_ANT_HEIGHT;
    // Range check on the value in metres before truncation: the product must lie from 1 up to
    // below 100001. For example 2.5 m passes and becomes 2500 mm.
    if (!(h * 1000 >= 1 && h * 1000 < 100001))
        return CMD_RESULT_ANT_HEIGHT;
    int mm = static_cast<int>(h * 1000);
    InsRtkItem item = ReadInsItem();
    // A height equal to the stored one changes nothing. Every path returns CMD_RESULT_ANT_HEIGHT,
    // so the reply does not tell whether the value was taken.
    if (mm < 1 || mm > 100000 || mm == item.rod)
        return CMD_RESULT_ANT_HEIGHT;
    CenteringRodConfigure(mm);
    item.rod = mm;
    WriteInsItem(item);
    return CMD_RESULT_ANT_HEIGHT;
}

int Com1Cmd_RtkFreq(const Com1Line &line)
{
    double f = 0;
    if (!Com1_ParseNumber(line.After("set rtkfreq "), &f))
        return CMD_RESULT_INS;
    int index = Com1_RtkRateIndex(f);
    if (index < 0)
        return CMD_RESULT_INS;
    // The index is stored even when nothing is sent. The board and the inertial RTK are configured
    // only once the inertial link is initialised, or when index 2 is chosen. For example, "set
    // rtkfreq 10" before initialisation only stores 3.
    rtk_freq = index;
    if (InsRtk_Initialised() || index == 2) {
        char command[32];
        std::snprintf(command, sizeof command, "set rtkfreq %d\r\n", kRates[index]);
        Com1_ToBoard(command);
        RTKConfigforINSRTK(rtk_freq, rtk_dyn);
    }
    return CMD_RESULT_INS;
}

int Com1Cmd_RtkDynamics(const Com1Line &line)
{
    std::string word = Trim(line.After("rtkdynamics "));
    // "air" maps to dynamics 4 and "foot" to 2. Any other word leaves rtk_dyn unchanged and sends
    // nothing.
    if (word == "air")
        rtk_dyn = 4;
    else if (word == "foot")
        rtk_dyn = 2;
    else
        return CMD_RESULT_INS;
    std::string command = "rtkdynamics " + word + "\r\n";
    Com1_ToBoard(command.c_str());
    // Before initialisation, rate index 2 is passed in place of the stored rtk_freq.
    RTKConfigforINSRTK(InsRtk_Initialised() ? rtk_freq.load() : 2, rtk_dyn);
    return CMD_RESULT_INS;
}

int Com1Cmd_InsOn(const Com1Line &)
{
    // The switch is stored first, and the board gets 200 ms after "tst insrtk on" before the rate
    // and dynamics commands. These two commands are sent directly, so rtk_freq and rtk_dyn are not
    // updated here.
    InsSwitch(1);
    Com1_ToBoard("tst insrtk on\r\n");
    Com1_SleepMs(200);
    Com1_ToBoard("set rtkfreq 5\r\n");
    Com1_ToBoard("rtkdynamics foot\r\n");
    return CMD_RESULT_INS;
}

int Com1Cmd_InsOff(const Com1Line &)
{
    InsSwitch(0);
    Com1_ToBoard("tst insrtk off\r\n");
    return CMD_RESULT_INS;
}

int Com1Cmd_InsSpath(const Com1Line &line)
{
    std::string args = line.After("set insrtk spath ");
    double heading = 0, attitude = 0;
    if (std::sscanf(args.c_str(), "%lf %lf", &heading, &attitude) != 2) {
        Com1_Console("SPAttitudeTHConfigure failed!\r");
        return CMD_RESULT_NONE;
    }
    // Both thresholds must lie strictly between 0 and 5.1. For example, 5 and 0.5 are accepted,
    // but 0 is rejected.
    if (!(heading > 0 && heading < 5.1 && attitude > 0 && attitude < 5.1)) {
        Com1_Console("err!!para out of range!\r");
        return CMD_RESULT_NONE;
    }
    SPAttitudeTHConfigure(heading, attitude);
    Com1_Console("SPHeadingt:%lf SPAttTH:%lf\r\n", heading, attitude);
    return CMD_RESULT_NONE;
}

int Com1Cmd_InsInfo(const Com1Line &)
{
    int fast = 0;
    double heading = 0, attitude = 0;
    GetInitFastConfig(&fast, &heading, &attitude);
    Com1_Console("Insrtk Infor:\r");
    Com1_Console("Fast Init:%d\r\n", fast);
    Com1_Console("SPHeadingTH:%lf(deg)\r\n", heading);
    Com1_Console("SPAttTH:%lf(deg)\r\n", attitude);
    double pole[2] = {0, 0};
    std::string path = Platform_Path("/app/Pole_XY.ini");
    // O_CREAT makes a missing file exist empty; its reads then fall short and both values print as
    // 0. Each value is the first 8 bytes of a 64-byte record: X at offset 0, Y at offset 64.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        for (int i = 0; i < 2; ++i) {
            uint8_t record[64] = {};
            // A short read leaves that value at 0.
            if (::pread(fd, record, sizeof record, 64 * i) == static_cast<ssize_t>(sizeof record))
                std::memcpy(&pole[i], record, sizeof(double));
        }
        ::close(fd);
    }
    Com1_Console("Pole_X : %lf(m)\r\n", pole[0]);
    Com1_Console("Pole_Y : %lf(m)\r\n", pole[1]);
    return CMD_RESULT_NONE;
}

int Com1Cmd_InsFastInit(const Com1Line &line)
{
    // Words other than on and off are ignored without a message.
    std::string word = Trim(line.After("set insrtk fastinit "));
    if (word == "on") {
        INSRTKInitFast(1);
        Com1_Console("Insrtk fastinit on!\r");
    } else if (word == "off") {
        INSRTKInitFast(0);
        Com1_Console("Insrtk fastinit off!\r");
    }
    return CMD_RESULT_NONE;
}

int Com1Cmd_InsDebug(const Com1Line &line)
{
    std::string word = Trim(line.After("insrtk debug "));
    if (word == "on") {
        // Only one debug file can be open at a time; insrtk_debug_fd is -1 when none is open.
        if (insrtk_debug_fd >= 0) {
            Com1_Console("insrtk file is exist!\r");
            return CMD_RESULT_INS;
        }
        ZDAInfo zda{};
        int waited = 0;
        for (;;) {
            GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &zda);
            if (zda.valid)
                break;
            if (waited >= Com1_InsDebugTimeWaitMs) {
                // Without a time fix there is no file name; the command
                // channel is not held any longer.
                Com1_Console("insrtk debug: no valid time yet\r\n");
                return CMD_RESULT_INS;
            }
            Com1_SleepMs(100);
            waited += 100;
        }
        // The integer part of zda.utc is read as hhmmss. For example, 123456.7 gives 12, 34 and 56
        // in the file name.
        int hms = static_cast<int>(zda.utc);
        char name[96];
        std::snprintf(name, sizeof name, "/mnt/mmc/mmcblk0/insrtk%04d%02d%02d%02d%02d%02d.bin", zda.year, zda.month,
                      zda.day, hms / 10000 % 100, hms / 100 % 100, hms % 100);
        std::string path = Platform_Path(name);
        insrtk_debug_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (insrtk_debug_fd < 0) {
            Com1_Console("open %s failed\r\n", name);
            return CMD_RESULT_INS;
        }
        Com1_Console("filepath:%s\r\n", name);
        // The file is attached before the switch is raised. The off branch reverses this order:
        // switch down, then detach, then close.
        InsDebug_Attach(insrtk_debug_fd);
        INSRTK_DEBUG_SW = 1;
    } else if (word == "off") {
        if (insrtk_debug_fd < 0) {
            Com1_Console("send insrtk debug on first\r");
            return CMD_RESULT_INS;
        }
        INSRTK_DEBUG_SW = 0;
        InsDebug_Detach();
        ::close(insrtk_debug_fd);
        insrtk_debug_fd = -1;
        Com1_Console("file close\r");
    } else if (!word.empty() && word.find_first_not_of("-0123456789") == std::string::npos) {
        long n = std::strtol(word.c_str(), nullptr, 10);
        INSRTK_DebugOut = n != 0 ? 2 : 0;
        Com1_Console("INSRTK_DebugOut:%d\r\n", INSRTK_DebugOut.load());
    }
    return CMD_RESULT_INS;
}

int Com1Cmd_InsFake(const Com1Line &line)
{
    std::string word = Trim(line.After("tst ins fake "));
    if (word == "on")
        INSFake = 1;
    else if (word == "off")
        INSFake = 0;
    return CMD_RESULT_INS;
}

int Com1Cmd_InsSample(const Com1Line &line)
{
    std::string rest = line.After("tst ins sam ");
    // Only the first character counts, so "1x" selects mode 1. The sample counter is marked at the
    // moment the mode is chosen.
    if (!rest.empty() && (rest[0] == '1' || rest[0] == '2')) {
        SampleCounterMark = InsRtk_SampleCount();
        SampleMode = rest[0] - '0';
    }
    return CMD_RESULT_INS;
}

int Com1Cmd_InsStat(const Com1Line &line)
{
    std::string rest = line.After("tst ins stat ");
    if (rest.empty())
        return CMD_RESULT_INS;
    // A non-digit first character gives a value outside 1..3 and is ignored.
    int wanted = rest[0] - '0';
    // Each step follows the one before it: 1 after 0, 2 after 1, 3 after 2.
    if (wanted >= 1 && wanted <= 3 && SampleRecord == wanted - 1) {
        SampleStageCounter = InsRtk_SampleCount();
        SampleRecord = wanted;
        // Sets bit wanted-1, so stage 1 sets bit 0 and stage 3 sets bit 2. The bits accumulate and
        // are not cleared here.
        IMUUsingStat |= 1u << (wanted - 1);
    }
    return CMD_RESULT_INS;
}
