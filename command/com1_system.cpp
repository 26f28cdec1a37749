// COM1 commands of the factory and of maintenance: provisioning, the
// configuration files, the card, debug mode and the serial update.  Every
// shell command here is a fixed text: nothing of the command line reaches a
// shell.
#include <pthread.h>

#include <string>

#include "command/autotest.h"
#include "command/com1.h"
#include "command/com1_actions.h"
#include "core/items.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/provisioning.h"
#include "platform/platform_ops.h"
#include "update/serial_update.h"

namespace {

// Flushes the file systems after a step of `command`; 0 when done.
int SyncAfter(const char *command)
{
    // Platform_Sync returning 0 gives 0 with nothing logged; any other value logs the command's
    // name and gives -1, which callers either ignore or add to a failure count as `!= 0`.
    if (Platform_Sync() == 0)
        return 0;
    LOG_ERROR("%s: sync failed", command);
    return -1;
}

}  // namespace

int Com1Cmd_SetSerial(const Com1Line &line)
{
    // When Provision_RewriteEnabled is false the command declines, so the table search goes on to
    // later rows and, if none takes the line, to Com1Cmd_Otherwise; Com1Cmd_Rewrite is the handler
    // here that calls Provision_EnableRewrite.
    if (!Provision_RewriteEnabled())
        return COM1_DECLINE;
    // The value is the third word of the line, e.g. "set sn 123456" gives "123456"; a failed write
    // answers CMD_RESULT_NONE rather than CMD_RESULT_ACTION.
    int r = Provision_SetSerialNumber(line.Token(3).c_str());
    return r == 0 ? CMD_RESULT_ACTION : CMD_RESULT_NONE;
}

int Com1Cmd_SetHwVersion(const Com1Line &line)
{
    if (!Provision_RewriteEnabled())
        return COM1_DECLINE;
    // Same gate and same word position as "set sn": "set hwversion 2" stores "2".
    int r = Provision_SetHwVersion(line.Token(3).c_str());
    return r == 0 ? CMD_RESULT_ACTION : CMD_RESULT_NONE;
}

int Com1Cmd_Rewrite(const Com1Line &)
{
    // The answer is CMD_RESULT_ACTION whatever Provision_EnableRewrite does.
    Provision_EnableRewrite();
    return CMD_RESULT_ACTION;
}

int Com1Cmd_RewriteDone(const Com1Line &)
{
    // The device beeps twice and reboots only when Provision_FinishRewrite returns true;
    // otherwise, or after a successful reboot request, the answer is CMD_RESULT_ACTION.
    if (Provision_FinishRewrite()) {
        SystemBeep(2);
        if (Platform_Reboot() != 0) {
            LOG_ERROR("rewrite done: reboot failed");
            return CMD_RESULT_NONE;
        }
    }
    return CMD_RESULT_ACTION;
}

int Com1Cmd_TransConfig(const Com1Line &)
{
    // The active configuration goes to the card under the _old name; the flush after it also
    // decides the answer, so ACTION means both copied and synced.
    if (Platform_CopyFile("/app/ConfigFile.txt", "/mnt/mmc/mmcblk0/ConfigFile_old.txt") != 0) {
        LOG_ERROR("trans configfile: copying the configuration to the card failed");
        return CMD_RESULT_NONE;
    }
    return SyncAfter("trans configfile") == 0 ? CMD_RESULT_ACTION : CMD_RESULT_NONE;
}

int Com1Cmd_ReplaceConfig(const Com1Line &)
{
    // The active file first: when it cannot be replaced the backups keep the
    // configuration it still matches.
    for (const char *to : {"/app/ConfigFile.txt", "/app/ConfigFileBackup.txt", "/app/ConfigFileBackup_cp.txt"}) {
        // A failed copy ends the loop at once: files earlier in the list already hold the new
        // configuration, later ones still hold the old one, and nothing is flushed.
        if (Platform_CopyFile("/mnt/mmc/mmcblk0/ConfigFile_new.txt", to) != 0) {
            LOG_ERROR("replace configfile: copying the new configuration to %s failed", to);
            return CMD_RESULT_NONE;
        }
    }
    return SyncAfter("replace configfile") == 0 ? CMD_RESULT_ACTION : CMD_RESULT_NONE;
}

int Com1Cmd_FdiskEmmc(const Com1Line &)
{
    if (Platform_PartitionCard() != 0) {
        LOG_ERROR("fdisk emmc: partitioning the card failed; no reboot");
        return CMD_RESULT_NONE;
    }
    // The flush result is not checked; the reboot follows either way.
    SyncAfter("fdisk emmc");
    if (Platform_Reboot() != 0) {
        LOG_ERROR("fdisk emmc: reboot failed");
        return CMD_RESULT_NONE;
    }
    return CMD_RESULT_ACTION;
}

int Com1Cmd_DebugMode(const Com1Line &)
{
    // The pin is routed before anything else, so it stays routed even when debug mode then fails
    // to start.
    Com1_RoutePin(1);
    // /etc may be in use or not mounted on its own: the remount and the copies
    // below are what decide whether debug mode can start.
    int busy = Platform_KillUsers("/etc", true) != 0;
    // Failures of the two releases are added up only to decide whether to log.
    busy += Platform_Unmount("/etc", false) != 0;
    if (busy)
        LOG_ERROR("debug: releasing /etc failed; going on with the root file system");
    // The debug start files are copied onto the root file system, so it has to be writable first.
    if (Platform_RemountRootWritable() != 0) {
        LOG_ERROR("debug: the root file system stays read-only; no reboot");
        return CMD_RESULT_NONE;
    }
    // The || skips the second copy when the first fails; when only the second fails, /etc/inittab
    // already holds the debug version although no reboot follows.
    if (Platform_CopyFile("/app/debug/inittab_debug", "/etc/inittab") != 0 ||
        Platform_CopyFile("/app/debug/app_debug.sh", "/app/app.sh") != 0) {
        LOG_ERROR("debug: installing the debug start files failed; no reboot");
        return CMD_RESULT_NONE;
    }
    // Three flushes one second apart, about three seconds before the reboot; their results are not
    // checked.
    for (int i = 0; i < 3; ++i) {
        SyncAfter("debug");
        Com1_SleepMs(1000);
    }
    if (Platform_Reboot() != 0) {
        LOG_ERROR("debug: reboot failed");
        return CMD_RESULT_NONE;
    }
    return COM1_RESULT_DEBUG_MODE;
}

int Com1Cmd_Autotest(const Com1Line &)
{
    // A run already under way is only reported on the console; no second thread starts.
    if (autotest_is_running) {
        Com1_Console("auto test in progress!try again later!\r");
        return CMD_RESULT_NONE;
    }
    pthread_t thread;
    // The thread runs autotest_handle on a 128 KiB stack and is not waited for; the answer is
    // CMD_RESULT_NONE whether or not it started.
    if (Thread_Start(&thread, autotest_handle, nullptr, 128 * 1024, "autotest") != 0)
        LOG_ERROR("Create autotest thread failed!");
    return CMD_RESULT_NONE;
}

int Com1Cmd_SetTool(const Com1Line &line)
{
    // "set tool SERIAL HWVERSION": the values are the third and fourth words.
    if (Provision_SetTool(line.Token(3).c_str(), line.Token(4).c_str()) != 0) {
        // Invalid values change nothing: no re-partitioning and no reboot;
        // the tool is told instead of being answered "command ok".
        static const char kRefused[] = "hard_ver err!!!\r\n";
        // sizeof minus one leaves out the array's terminating NUL.
        Com1_Write(kRefused, sizeof kRefused - 1);
        return CMD_RESULT_NONE;
    }
    return COM1_RESULT_TOOL;
}

int Com1Cmd_SetRtd(const Com1Line &)
{
    int failed = 0;
    failed += Platform_ReplaceLine("/app/ConfigFileBackup.txt", 192, "NRPS-DS-R23:,1,3,9,31,59,42,18,19,41,") != 0;
    failed += Platform_ReplaceLine("/app/ConfigFileBackup.txt", 193, "NRPS-DS-R23-T:,-1,-1,-1,-1,-1,-1,-1,-1,-1,") != 0;
    failed += Platform_ReplaceLine("/app/ConfigFileBackup.txt", 194, "NRPS-DS-R23-E:,1,1,0,1,1,0,0,0,1,") != 0;
    Com1_SleepMs(10);
    failed += SyncAfter("set rtd") != 0;
    Com1_SleepMs(10);
    failed += SyncAfter("set rtd") != 0;
    if (failed)
        LOG_ERROR("set rtd: %d of the backup's line writes and syncs failed", failed);
    return failed ? CMD_RESULT_NONE : CMD_RESULT_ACTION;
}

int Com1Cmd_ConfigUpdate(const Com1Line &)
{
    // The save request is posted and given 2 s before the console notice and the edit of the file.
    PostMonitorOperate(OP_SAVE_61);
    Com1_SleepMs(2000);
    Com1_Console("please wait for the device to restart!!!\r");
    if (Platform_ReplaceLine("/app/ConfigFile.txt", 306, "Update:1") != 0) {
        LOG_ERROR("set configfile update: marking the configuration for update failed; no reboot");
        return CMD_RESULT_NONE;
    }
    // Two flushes 200 ms apart, results unchecked, before the reboot request.
    SyncAfter("set configfile update");
    Com1_SleepMs(200);
    SyncAfter("set configfile update");
    if (Platform_Reboot() != 0) {
        LOG_ERROR("set configfile update: reboot failed");
        return CMD_RESULT_NONE;
    }
    // After a successful reboot request the answer waits 3 s.
    Com1_SleepMs(3000);
    return CMD_RESULT_ACTION;
}

int Com1Cmd_UpdateTime(const Com1Line &)
{
    int failed = 0;
    failed += Platform_ReplaceLine("/app/app.sh", 7, "export TZ=CST-8") != 0;
    failed += Platform_ReplaceLine("/app/app.sh", 8, "/app/j6 &") != 0;
    Com1_SleepMs(10);
    failed += SyncAfter("update time") != 0;
    if (failed)
        LOG_ERROR("update time: the start script's time zone lines not written");
    return failed ? CMD_RESULT_NONE : CMD_RESULT_ACTION;
}

int Com1Cmd_FtpDebug(const Com1Line &)
{
    Com1_Console("ftp debug test\r\n");
    // The argument list is fixed: tcpsvd listens on every address at port 21 and runs ftpd with -w
    // on /.
    if (Platform_RunProgram({"tcpsvd", "-vE", "0.0.0.0", "21", "ftpd", "-w", "/"}, true) != 0) {
        LOG_ERROR("ftp debug: starting the FTP server failed");
        return CMD_RESULT_NONE;
    }
    return COM1_RESULT_SERVICE;
}

int Com1Cmd_SyncOs(const Com1Line &)
{
    Com1_Console("sync os test\r\n");
    // One make-executable step and two flushes, each failure counting one; any failure answers
    // CMD_RESULT_NONE.
    int failed = Platform_MakeExecutable("/app/j6", false) != 0;
    failed += SyncAfter("sync os") != 0;
    Com1_SleepMs(10);
    failed += SyncAfter("sync os") != 0;
    if (failed) {
        LOG_ERROR("sync os: making the controller executable failed");
        return CMD_RESULT_NONE;
    }
    return COM1_RESULT_SERVICE;
}

int Com1Cmd_SerialUpdate(const Com1Line &)
{
    // From here Com1_InterpretLine hands every COM1 chunk to SerialUpdate_HandleChunk instead of
    // the command table; nothing in this file clears EC20_upflag again.
    EC20_upflag = 1;
    UartCom1.passthrough = 0;
    Com1_RoutePin(1);
    return CMD_RESULT_NONE;
}
