/*
 * Carries out operations posted in the monitor segment's mailbox and supplies the receiver's own
 * actions: restart, power-off, factory reset, restarting the web server and setting the operate
 * value. Tolvan_OperateHandle reads the posted code and state. If the values check passes, it runs
 * the action registered for that code in the operation table that kActions is added to. It then
 * clears the mailbox, stores the result as the state, saves the configuration if the action asks
 * for it, and syncs twice. Restart and shutdown set RestartFlag to 1; factory reset sets it to 2
 * once the backup file is found.
 */
#include "app/operate.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/config_check.h"
#include "core/config_file.h"
#include "core/operate_check.h"
#include "core/operate_table.h"
#include "core/log.h"
#include "core/runtime.h"
#include "device/board_hardware.h"
#include "gnss/oem_command.h"
#include "platform/platform_ops.h"
#include "platform/ql_gpio.h"
#include "record/record_manager.h"
#include "update/update_package.h"

static int debug = 1;

namespace {

constexpr int BUZZER_PIN = 26;

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SendText(const char *text)
{
    GNSS_WriteCMDToOEM(&GNSSUartInfo, text, static_cast<int>(std::strlen(text)));
}

// Operate_Restart runs twice, one second apart; if the first reboot call returns, the second
// closes files, resets the board and tries the reboot again.
int Restart(ShareMemory *)
{
    Operate_Restart();
    SleepMs(1000);
    Operate_Restart();
    return 0;
}
int PowerOff(ShareMemory *) { Operate_Shutdown(); return 0; }
int FactoryReset(ShareMemory *) { Restore_ConfigFileHandle(); return 0; }
int RestartWeb(ShareMemory *) { Restore_Lighttpd_Handle(); return 0; }
int OperateValue(ShareMemory *)
{
    // Only writes 1 into the monitor's operate-value item; nothing else happens here.
    uint8_t one = 1;
    SetMonitorParaToShareMemory(MONITOR_OPERATE_VALUE, &one);
    return 0;
}

// The receiver's own operations; the subsystems register theirs.
constexpr OperateAction kActions[] = {
    {OP_FACTORY_RESET, FactoryReset, false},
    {OP_RESTART, Restart, false},
    {OP_POWER_OFF, PowerOff, false},
    {OP_OPERATE_VALUE, OperateValue, false},
    {OP_RESTART_WEB, RestartWeb, false},
};

}  // namespace

int Tolvan_OperateHandle(ShareMemory *config)
{
    uint8_t pair[2];
    // pair[0] is the operation code and pair[1] its state; anything but a pending state returns 0
    // at once, so calls while idle change nothing.
    GetMonitorOperate(pair);
    if (pair[1] != OPERATE_STATE_PENDING)
        return 0;
    const int code = pair[0];
    const OperateAction *action = Operate_Find(code);
    int result = -1;
    bool save = false;
    // A refused value stops the operation before anything is saved or sent.
    const bool accepted = Operate_CheckValues(code) == 0;
    if (accepted) {
        // An accepted code with no registered action, or with no run function, reports 0 as its
        // result.
        result = action && action->run ? action->run(config) : 0;
        save = action && action->save;
    }

    // A refused request still clears the mailbox and stores -1 as the state; any result is
    // narrowed to int8_t.
    ClearMonitorOperate();
    SetMonitorOperateState(static_cast<int8_t>(result));
    if (save)
        WriteTolvanConfigPara(config);
    SleepMs(10);
    // Two syncs 10 ms apart; a failure of either one gives a single log line.
    int unsynced = Platform_Sync() != 0;
    SleepMs(10);
    unsynced += Platform_Sync() != 0;
    if (unsynced)
        LOG_ERROR("operation %d: sync failed", code);
    // MainLoop_Steps compares this to 9 and then re-reads the automatic-address setting; a refused
    // request returns 0.
    return code == OP_ADDRESS_MODE && accepted ? OP_ADDRESS_MODE : 0;
}

void Operate_RegisterDeviceOperations()
{
    Operate_Register(kActions);
}

void Operate_Restart()
{
    // Record files are closed before RestartFlag is set; a failed reboot is only logged and the
    // function returns to its caller.
    Record_CloseAllFile();
    RestartFlag = 1;
    J61_OEM_Reset(0);
    SystemBeep(0);
    if (Platform_Reboot() != 0)
        LOG_ERROR("restart: reboot failed");
}

void Operate_Shutdown()
{
    // Here RestartFlag is set before the record files close, the reverse of Operate_Restart; the
    // buzzer pin stays high for about 200 ms across the board reset and close, then drops before
    // power-off.
    RestartFlag = 1;
    Record_CloseAllFile();
    std::printf("ble close dev!\r");
    std::fflush(stdout);
    Ql_GPIO_SetLevel(BUZZER_PIN, PINLEVEL_HIGH);
    J61_OEM_Reset(0);
    SleepMs(100);
    J61_DevClose();
    SleepMs(100);
    Ql_GPIO_SetLevel(BUZZER_PIN, PINLEVEL_LOW);
    if (Platform_PowerOff() != 0)
        LOG_ERROR("shutdown: power-off failed");
}

int Restore_ConfigFileHandle()
{
    // Without the backup file nothing is changed and RestartFlag keeps its value.
    if (check_file_exist(CONFIG_BACKUP_PATH) == 0) {
        LOG_ERROR("can't find initial configuration file!");
        return -1;
    }
    RestartFlag = 2;
    // The freset command goes to the board before the copy and again after it; a failed copy
    // leaves RestartFlag at 2 and skips the reboot.
    SendText("freset\r\n");
    if (Platform_CopyFile(CONFIG_BACKUP_PATH, CONFIG_FILE_PATH) != 0) {
        LOG_ERROR("factory reset: restoring the initial configuration failed; no reboot");
        return -1;
    }
    // Sync failures are logged but do not stop the reboot.
    int unsynced = Platform_Sync() != 0;
    SendText("freset\r\n");
    SystemBeep(0);
    unsynced += Platform_Sync() != 0;
    if (unsynced)
        LOG_ERROR("factory reset: sync failed");
    SleepMs(1000);
    if (Platform_Reboot() != 0) {
        LOG_ERROR("factory reset: reboot failed");
        return -1;
    }
    return 0;
}

std::string GetPidByName(const char *name)
{
    // Scans the numeric /proc entries and compares up to 64 bytes of each cmdline. Arguments are
    // NUL-separated, so strcmp sees only the first one, and a name longer than 64 characters never
    // matches. The first match in readdir order wins.
    DIR *proc = opendir("/proc");
    if (!proc)
        return {};
    std::string found;
    while (struct dirent *entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/cmdline";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // 65 zeroed bytes with at most 64 read, so the text always ends in a NUL.
        char cmdline[65] = {};
        ssize_t n = ::read(fd, cmdline, 64);
        ::close(fd);
        if (n > 0 && std::strcmp(cmdline, name) == 0) {
            found = entry->d_name;
            break;
        }
    }
    closedir(proc);
    return found;
}

void Restore_Lighttpd_Handle()
{
    // With no running lighttpd the kill is skipped; the start is tried either way.
    std::string pid = GetPidByName("/usr/sbin/lighttpd");
    if (!pid.empty() && Platform_KillProcess(static_cast<pid_t>(std::atol(pid.c_str()))) != 0)  // pid: digits only
        LOG_ERROR("web server %s not stopped", pid.c_str());
    if (Platform_StartWebServer() != 0)
        LOG_ERROR("web server not restarted");
    else
        LOG_INFO("Restore Lighttpd Success!");
}
