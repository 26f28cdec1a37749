// The COM1 command table, in the order the lines are tested against it.
#include <cstring>
#include <string_view>

#include "command/com1.h"
#include "command/com1_actions.h"
#include "command/com1_ins.h"
#include "core/items.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "device/provisioning.h"
#include "gnss/frame_handlers.h"
#include "gnss/oem_command.h"
#include "update/serial_update.h"

static int debug = 0;

// Set to 1 or 0 only by the debug-open and debug-close rows of the table below.
std::atomic<int> Com1_DebugOutput{0};
std::atomic<int> flag_dizoveded_dbg{0};
std::atomic<int> static_mode{0};
// While non-zero, an exact "reset" line is declined and ends in Com1Cmd_Otherwise.
std::atomic<int> oem_update{0};

namespace {

// A handler may decline a line it matched (its precondition failed); the
// search then goes on with the next row.
constexpr int kDecline = COM1_DECLINE;

// None marks an empty slot and never matches; Has and Is test the word with Com1Line::Has and
// Com1Line::Is.
enum class M { None, Has, Is };

// A slot left out of a row's initializer is value-initialized to M::None and a null word.
struct Word {
    M match;
    const char *word;
};

// Up to three alternative words; any one of them matching selects the handler.
struct Row {
    Word words[3];
    int (*handler)(const Com1Line &);
};

// Returns true on the first slot that matches, so slot order only saves work; a row whose slots
// are all None never matches.
bool Matches(const Row &row, const Com1Line &line)
{
    for (const Word &w : row.words) {
        if (w.match == M::Has && line.Has(w.word))
            return true;
        if (w.match == M::Is && line.Is(w.word))
            return true;
    }
    return false;
}

#define HAS(w) Word{M::Has, w}
#define IS(w) Word{M::Is, w}

// Rows are tried top to bottom and the first that matches and does not decline wins, so an earlier
// row shadows later rows its words also match; "log compversiona" stands before "log compversion"
// for this reason.
const Row kRows[] = {
    {{HAS("set datalink radio on")}, Com1Cmd_RadioOn},
    {{HAS("set datalink radio off")}, Com1Cmd_RadioOff},
    {{HAS("ec20 debug open"), HAS("os debug open")}, [](const Com1Line &) { Com1_DebugOutput = 1; return CMD_RESULT_ACTION; }},
    {{HAS("ec20 debug close"), HAS("os debug close")}, [](const Com1Line &) { Com1_DebugOutput = 0; return CMD_RESULT_ACTION; }},
    {{HAS("dizoveded debug open")}, [](const Com1Line &) { flag_dizoveded_dbg = 1; return CMD_RESULT_ACTION; }},
    {{HAS("dizoveded debug close")}, [](const Com1Line &) { flag_dizoveded_dbg = 0; return CMD_RESULT_ACTION; }},
    {{HAS("log newfeatures")}, Com1Cmd_NewFeatures},
    {{HAS("set sn")}, Com1Cmd_SetSerial},
    {{HAS("set hwversion")}, Com1Cmd_SetHwVersion},
    {{IS("ec20 rewrite"), IS("os rewrite")}, Com1Cmd_Rewrite},
    {{IS("ec20 rewrite done"), IS("os rewrite done")}, Com1Cmd_RewriteDone},
    {{HAS("trans configfile")}, Com1Cmd_TransConfig},
    {{HAS("replace configfile")}, Com1Cmd_ReplaceConfig},
    {{HAS("fdisk emmc")}, Com1Cmd_FdiskEmmc},
    {{HAS("ec20 freset"), HAS("os freset"), IS("freset")},
     [](const Com1Line &) { PostMonitorOperate(OP_FACTORY_RESET); return CMD_RESULT_ACTION; }},
    {{IS("debug")}, Com1Cmd_DebugMode},
    {{HAS("log ec20 version"), HAS("log os version")}, [](const Com1Line &) { return COM1_RESULT_VERSION; }},
    {{HAS("log ec20 sn"), HAS("log os sn")}, [](const Com1Line &) { return COM1_RESULT_IDENTITY; }},
    {{HAS("log autotest")}, Com1Cmd_Autotest},
    {{HAS("tst connect lemo uhfcmd")}, Com1Cmd_LemoUhf},
    {{HAS("tst connect lemo lcd")}, Com1Cmd_LemoLcd},
    {{HAS("tst connect lemo com1")}, [](const Com1Line &) { Com1_RoutePin(0); return COM1_RESULT_SWITCH; }},
    {{HAS("os save open")}, [](const Com1Line &) { flag_save_open = 1; return COM1_RESULT_SWITCH; }},
    {{HAS("os save close")}, [](const Com1Line &) { flag_save_open = 0; return COM1_RESULT_SWITCH; }},
    {{HAS("tst connect lemo ec20"), HAS("tst connect lemo os")}, [](const Com1Line &) { Com1_RoutePin(1); return COM1_RESULT_ROUTE_MODULE; }},
    {{HAS("gnss on")}, [](const Com1Line &l) { return Com1Cmd_GnssPower(l, 1); }},
    {{HAS("gnss off")}, [](const Com1Line &l) { return Com1Cmd_GnssPower(l, 0); }},
    {{HAS("log rawephemb onchanged")}, Com1Cmd_StaticOn},
    {{HAS("unlog rawephemb")}, Com1Cmd_StaticOff},
    {{HAS("saveconfig")}, [](const Com1Line &) { PostMonitorOperate(OP_SAVE_61); return COM1_RESULT_SAVECONFIG; }},
    {{HAS("fix none")}, [](const Com1Line &) { Com1_WorkModeChange(0); return COM1_RESULT_FIX_NONE; }},
    {{HAS("fix auto")},
     [](const Com1Line &) {
         // Work mode 1 goes to share memory as one byte; no monitor operation is posted, unlike
         // "fix none", which calls Com1_WorkModeChange.
         uint8_t mode = 1;
         SetReceiverConfigParaToShareMemory(ITEM_WORK_MODE, &mode);
         return CMD_RESULT_WORK_MODE;
     }},
    {{HAS("fix position")}, Com1Cmd_FixPosition},
    {{HAS("tcp client")}, Com1Cmd_TcpClient},
    {{HAS("tcp server")}, Com1Cmd_TcpServer},
    {{HAS("cors srctable")}, Com1Cmd_CorsSrctable},
    {{IS("$$01lcdreset")}, Com1Cmd_LcdReset},
    {{IS("$$01radioreset")}, Com1Cmd_RadioReset},
    {{HAS("$$0000")}, Com1Cmd_RadioConfig},
    {{HAS("lumecloud")}, Com1Cmd_Cloud},
    {{HAS("dizoveded on")}, [](const Com1Line &l) { return Com1Cmd_Dizoveded(l, 1); }},
    {{HAS("dizoveded off")}, [](const Com1Line &l) { return Com1Cmd_Dizoveded(l, 0); }},
    {{HAS("tst wifi up")}, [](const Com1Line &l) { return Com1Cmd_Wifi(l, 1); }},
    {{HAS("tst wifi down")}, [](const Com1Line &l) { return Com1Cmd_Wifi(l, 0); }},
    {{HAS("at+csq")}, Com1Cmd_Csq},
    {{HAS("at+cgsn")}, Com1Cmd_Imei},
    {{HAS("unlogall")}, [](const Com1Line &) { OEM_DEFAULT_CMD(); return CMD_RESULT_NONE; }},
    {{HAS("eg25 update")}, Com1Cmd_SerialUpdate},
    {{HAS("set antheight")}, Com1Cmd_AntHeight},
    {{HAS("insrtk reset")}, [](const Com1Line &) { insrtk_reset(); return CMD_RESULT_INS; }},
    {{HAS("insrtk init")}, [](const Com1Line &) { InsRtk_Init(); return CMD_RESULT_INS; }},
    {{HAS("set rtkfreq ")}, Com1Cmd_RtkFreq},
    {{HAS("rtkdynamics ")}, Com1Cmd_RtkDynamics},
    {{HAS("set insrtk on")}, Com1Cmd_InsOn},
    {{HAS("tst ins debug 3")}, [](const Com1Line &) { ins_debug = 1; return CMD_RESULT_INS; }},
    {{HAS("set insrtk off")}, Com1Cmd_InsOff},
    {{HAS("set insrtk spath ")}, Com1Cmd_InsSpath},
    {{HAS("get insrtk infor")}, Com1Cmd_InsInfo},
    {{HAS("set insrtk fastinit ")}, Com1Cmd_InsFastInit},
    {{HAS("insrtk debug ")}, Com1Cmd_InsDebug},
    {{HAS("tst ins fake ")}, Com1Cmd_InsFake},
    {{HAS("tst ins sam ")}, Com1Cmd_InsSample},
    {{HAS("tst ins stat ")}, Com1Cmd_InsStat},
    {{HAS("log compversiona")}, Com1Cmd_CompVersionText},
    {{HAS("log compversion")}, Com1Cmd_CompVersion},
    {{HAS("wifipw reset")}, Com1Cmd_WifiPasswordReset},
    {{HAS("set rtd on")}, Com1Cmd_SetRtd},
    {{HAS("set configfile update")}, Com1Cmd_ConfigUpdate},
    {{HAS("update time")}, Com1Cmd_UpdateTime},
    {{IS("reset")},
     [](const Com1Line &) {
         // Declining lets the search go on; no later row matches "reset", so the line ends in
         // Com1Cmd_Otherwise.
         if (oem_update)
             return kDecline;
         Com1_RoutePin(1);
         Com1_Console("The oem board is about to reset!\r");
         return CMD_RESULT_ACTION;
     }},
    {{HAS("oem update")}, Com1Cmd_OemUpdate},
    {{HAS("set tool")}, Com1Cmd_SetTool},
    {{HAS("ftp debug")}, Com1Cmd_FtpDebug},
    {{HAS("sync os")}, Com1Cmd_SyncOs},
};

#undef HAS
#undef IS

// A handler returning kDecline sends the search to the next matching row; when no row answers,
// Com1Cmd_Otherwise does.
int Interpret(const Com1Line &line)
{
    for (const Row &row : kRows) {
        if (!Matches(row, line))
            continue;
        int result = row.handler(line);
        if (result != kDecline)
            return result;
    }
    return Com1Cmd_Otherwise(line);
}

}  // namespace

// The interpreter on a line whose lower-cased and received forms are both
// known (the framing keeps the received form for values).
int Com1_InterpretLine(const char *lower, const char *original, int length)
{
    // A null or empty chunk gives CMD_RESULT_NONE and leaves the update state alone.
    if (!lower || length <= 0)
        return CMD_RESULT_NONE;
    // Tested before the line end is trimmed, so the update handler gets the chunk's bytes as read,
    // CR and LF included.
    if (EC20_upflag) {
        // Serial-update mode: the chunk is the self-update's, not commands
        // (every chunk: a frame's tail may come in a read of its own).
        if (SerialUpdate_HandleChunk(reinterpret_cast<const uint8_t *>(lower), length) > 0)
            return COM1_RESULT_SERIAL_UPDATE;
        return CMD_RESULT_NONE;
    }
    size_t n = static_cast<size_t>(length);
    // Any mix of trailing CR and LF is dropped: "debug\r\n" of length 7 leaves n = 5, so
    // IS("debug") can match.
    while (n > 0 && (lower[n - 1] == '\n' || lower[n - 1] == '\r'))
        --n;
    // Both forms use the trimmed length n; with no received form, the lower-cased text stands for
    // both.
    Com1Line line{std::string_view(lower, n), std::string_view(original ? original : lower, n)};
    int result = Interpret(line);
    // %.*s with n prints only the trimmed part, since the buffer need not hold a NUL there.
    LOG_DETAIL("com1 line \"%.*s\": %d", static_cast<int>(n), lower, result);
    return result;
}
