#include "core/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config_file.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/device_table.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"

namespace {

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SyncPauseSync(int ms)
{
    int unsynced = Platform_Sync() != 0;
    SleepMs(ms);
    unsynced += Platform_Sync() != 0;
    if (unsynced)
        LOG_ERROR("configuration files: sync failed");
}

bool ReadWholeFile(const std::string &path, std::string &content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    content = s.str();
    return true;
}

// Writes content next to path and renames it over path, keeping the mode.
bool ReplaceFileAtomically(const std::string &path, const std::string &content)
{
    struct stat st {};
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    std::string temp = path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int check_file_exist(const char *path)
{
    struct stat st {};
    if (::stat(Platform_Path(path).c_str(), &st) != 0)
        return 0;
    return st.st_size < 1 ? 1 : 2;
}

void creat_file(int which)
{
    int made = -1;
    if (which == 0)
        made = Platform_CopyFile(CONFIG_BACKUP_PATH, CONFIG_BACKUP_COPY_PATH);
    else if (which == 1)
        made = Platform_Touch(SHADOW_FILE_PATH);
    else
        return;
    if (made != 0)
        LOG_ERROR("%s not made", which == 0 ? CONFIG_BACKUP_COPY_PATH : SHADOW_FILE_PATH);
    SyncPauseSync(1);
}

int Config_ReplaceLine(const char *system_path, int line_no, const std::string &text)
{
    std::string path = Platform_Path(system_path), content, out;
    if (line_no < 1 || !ReadWholeFile(path, content))
        return -1;
    int n = 1;
    bool replaced = false;
    size_t start = 0;
    while (start < content.size()) {
        size_t nl = content.find('\n', start);
        size_t end = nl == std::string::npos ? content.size() : nl + 1;
        if (n == line_no) {
            out += text + "\r\n";
            replaced = true;
        } else {
            out.append(content, start, end - start);
        }
        start = end;
        ++n;
    }
    if (!replaced || !ReplaceFileAtomically(path, out)) {
        LOG_ERROR("replace line %d of %s failed", line_no, system_path);
        return -1;
    }
    return 0;
}

void check_Config_file()
{
    if (check_file_exist(CONFIG_BACKUP_COPY_PATH) == 0)
        creat_file(0);
    if (check_file_exist(CONFIG_FILE_PATH) == 1) {
        if (Platform_CopyFile(CONFIG_BACKUP_COPY_PATH, CONFIG_FILE_PATH) != 0) {
            LOG_ERROR("empty configuration file not restored from %s", CONFIG_BACKUP_COPY_PATH);
            return;
        }
        if (Platform_CopyFile(CONFIG_BACKUP_COPY_PATH, CONFIG_BACKUP_PATH) != 0)
            LOG_ERROR("%s not restored from %s", CONFIG_BACKUP_PATH, CONFIG_BACKUP_COPY_PATH);
        SyncPauseSync(1);
        Config_ReplaceLine(CONFIG_FILE_PATH, 306, "Update:2");
        SyncPauseSync(1);
    }
}

int check_shadow_file()
{
    if (check_file_exist(SHADOW_FILE_PATH) == 0)
        creat_file(1);
    return check_file_exist(SHADOW_FILE_PATH);
}

int shadow_file_fill(const char *serial_number, const char *hw_version)
{
    std::string path = Platform_Path(SHADOW_FILE_PATH);
    ::chmod(path.c_str(), 0777);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (fd < 0) {
        LOG_ERROR("open %s failed", SHADOW_FILE_PATH);
        return -1;
    }
    char text[128];
    int n = std::snprintf(text, sizeof text, "SerialNumber:%.15s\r\nHWVersion:%.9s\r\n", serial_number, hw_version);
    bool ok = ::write(fd, text, static_cast<size_t>(n)) == n && ::fsync(fd) == 0;
    ::close(fd);
    ::chmod(path.c_str(), 0444);
    return ok ? 0 : -1;
}

int shadow_add_series_letter(int device_type, const char *serial_number)
{
    if (std::strlen(serial_number) != 8)
        return 0;
    char letter = DevTable_SeriesLetter(device_type);
    if (!letter)
        return 0;
    std::string line = std::string("SerialNumber:") + letter + serial_number;
    if (Config_ReplaceLine(SHADOW_FILE_PATH, 1, line) != 0)
        return 0;
    if (Platform_Sync() != 0)
        LOG_ERROR("identity file: sync after adding the series letter failed");
    return 1;
}

void update_config_file()
{
    char serial[16] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
    serial[15] = '\0';
    shadow_add_series_letter(DevTypeNum, serial);

    struct Replacement {
        int line;
        std::string text;
    };
    const std::string nmea = ",218,227,225,219,226,217,228,207,229,224,971,233,222,242,";
    const std::string nmea_flags = ",1,0,0,0,0,0,0,0,0,0,0,0,0,0,";
    const std::string r23 = ",1,3,9,31,59,42,18,19,41,";
    const std::string r23_t = ",-1,-1,-1,-1,-1,-1,-1,-1,-1,";
    const std::string r23_e = ",1,1,0,1,1,0,0,0,1,";
    const std::string r30 = ",1002,1004,1005,1006,1007,1008,1010,1012,1019,1020,1033,1104,1230,";
    const std::string r30_t = ",-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,";
    const std::string r30_e = ",1,1,1,0,1,1,0,1,0,1,1,1,1,";
    const std::string r32 = ",1074,1075,1084,1085,1094,1095,1124,1125,1005,1033,1230,4011,1114,1044,1115,";
    const std::string r32_t = ",-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,0,-1,-1,-1,";
    const std::string r32_e = ",1,0,1,0,1,0,1,0,1,1,1,0,0,0,0,";
    const std::string cmr = ",147,391,";

    std::vector<Replacement> lines = {
        {7, "IP:192.168.1.8"},   {274, "Wlan-AP-PWD:58203917"}, {21, "MoothFun:0"},
        {25, "GALEnable:3"},     {33, "Antenna-High:1.8"},
    };
    // Serial ports and TCP links start at lines 38, 72, 106 and 142; their
    // NMEA group is 4 (serial) or 6 (TCP) lines in.
    const struct {
        const char *prefix;
        int nmea_line;
    } full[] = {{"COM1", 42}, {"COM2", 76}, {"TCP1", 112}, {"TCP2", 148}};
    for (const auto &o : full) {
        std::string p = o.prefix;
        int l = o.nmea_line;
        lines.push_back({l, p + "-DS-NMEA:" + nmea});
        lines.push_back({l + 1, p + "-DS-NMEA-T:" + nmea_flags});
        lines.push_back({l + 2, p + "-DS-NMEA-E:" + nmea_flags});
        lines.push_back({l + 6, p + "-DS-R23:" + r23});
        lines.push_back({l + 7, p + "-DS-R23-T:" + r23_t});
        lines.push_back({l + 8, p + "-DS-R23-E:" + r23_e});
        lines.push_back({l + 9, p + "-DS-R30:" + r30});
        lines.push_back({l + 10, p + "-DS-R30-T:" + r30_t});
        lines.push_back({l + 11, p + "-DS-R30-E:" + r30_e});
        lines.push_back({l + 12, p + "-DS-R32:" + r32});
        lines.push_back({l + 13, p + "-DS-R32-T:" + r32_t});
        lines.push_back({l + 14, p + "-DS-R32-E:" + r32_e});
        lines.push_back({l + 15, p + "-DS-CMR:" + cmr});
    }
    lines.push_back({192, "NRPS-DS-R23:" + r23});
    lines.push_back({193, "NRPS-DS-R23-T:" + r23_t});
    lines.push_back({194, "NRPS-DS-R23-E:,1,1,1,1,1,1,1,1,1,"});
    lines.push_back({198, "NRPS-DS-R32:" + r32});
    lines.push_back({199, "NRPS-DS-R32-T:" + r32_t});
    lines.push_back({200, "NRPS-DS-R32-E:" + r32_e});
    lines.push_back({292, "Radio-DS-R32:" + r32});
    lines.push_back({293, "Radio-DS-R32-T:" + r32_t});
    lines.push_back({294, "Radio-DS-R32-E:,1,0,1,0,1,0,1,0,1,1,0,0,0,0,0,"});

    for (const auto &r : lines) {
        Config_ReplaceLine(CONFIG_FILE_PATH, r.line, r.text);
        Config_ReplaceLine(CONFIG_BACKUP_PATH, r.line, r.text);
        if (Platform_Sync() != 0)
            LOG_ERROR("configuration update: sync after line %d failed", r.line);
    }

    SyncPauseSync(10);
    SystemBeep(3);
    Config_ReplaceLine(CONFIG_FILE_PATH, 306, "Update:0");
    SyncPauseSync(10);
    SleepMs(10);
    for (int i = 0; i < 3; ++i) {
        if (Platform_Reboot() != 0)
            LOG_ERROR("configuration update: reboot %d of 3 failed", i + 1);
        if (i < 2)
            std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

int check_hw_valid(const char *text)
{
    const DeviceModel *model = DevTable_Find(text);
    if (!model)
        return 0;
    std::printf("hardware %s: %s\r\n", model->code, model->name);
    return 1;
}
