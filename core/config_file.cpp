#include "core/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "core/config_check.h"
#include "core/config_line.h"
#include "core/log.h"
#include "core/ds_text.h"
#include "platform/platform.h"

namespace {

// Reads the next line; a missing line is logged and reported as false.
bool NextLine(FILE *file, char *line)
{
    if (ConfigLine_Read(file, line, CONFIG_LINE_SIZE))
        return true;
    LOG_ERROR("read file fail!\n");
    return false;
}

// One scanf-style line, `skip` characters in.
void ScanLine(FILE *file, char *line, size_t skip, const char *format, ...)
    __attribute__((format(scanf, 4, 5)));
void ScanLine(FILE *file, char *line, size_t skip, const char *format, ...)
{
    if (!NextLine(file, line) || std::strlen(line) < skip)
        return;
    va_list args;
    va_start(args, format);
    std::vsscanf(line + skip, format, args);
    va_end(args);
}

// "%d" line whose value is kept as its low byte.
void ScanByteLine(FILE *file, char *line, size_t skip, const char *format, uint8_t *field)
{
    int value = 0;
    if (!NextLine(file, line) || std::strlen(line) < skip)
        return;
    if (std::sscanf(line + skip, format, &value) == 1)
        *field = static_cast<uint8_t>(value);
}

template <size_t N>
void TextLine(FILE *file, char *line, size_t column, size_t width, char (&field)[N])
{
    if (NextLine(file, line))
        ConfigLine_CopyText(field, N, line, column, width);
}

void ScanAddress(FILE *file, char *line, size_t skip, const char *format, int32_t *ip)
{
    ScanLine(file, line, skip, format, &ip[0], &ip[1], &ip[2], &ip[3]);
}

int WriteAddress(int fd, const char *key, const int32_t *ip)
{
    return ConfigLine_Write(fd, "%s:%d.%d.%d.%d\r\n", key, ip[0], ip[1], ip[2], ip[3]);
}

// Collects failures of a run of writes.
struct LineWriter {
    int fd;
    bool ok = true;
    void operator()(int result)
    {
        if (result < 0)
            ok = false;
    }
    int Result() const { return ok ? 0 : -1; }
};

std::mutex g_write_mutex;

}  // namespace

void GetSystemDSPara(ConfigRecord *record)
{
    DSMsgEntry *sys = record->SystemDS;
    const uint16_t ids[2] = {218, 227};  // GPGGA, GPZDA every second
    for (int i = 0; i < 2; ++i) {
        sys[i].MsgID = ids[i];
        sys[i].Interval = -1;
        sys[i].Enable = 1;
    }
}

// ---- section readers ----

int GetSerialPortConfigPara(SerialPortBlock *block, FILE *file, char *line)
{
    if (!block || !file || !line)
        return -1;
    ScanLine(file, line, 4, "-Baudrate:%d", &block->Baudrate);
    ScanLine(file, line, 4, "-Verify:%hhu", &block->Verify);
    return ParsingDSAllPara(file, line, &block->DS, DS_OUTPUT_COM) < 0 ? -1 : 0;
}

int GetTCPLinkConfigPara(TCPLinkBlock *block, FILE *file, char *line)
{
    if (!block || !file || !line)
        return -1;
    ScanLine(file, line, 4, "-WorkMode:%d", &block->WorkMode);
    ScanLine(file, line, 4, "-LocalPort:%d", &block->LocalPort);
    ScanAddress(file, line, 4, "-ServerIP:%d.%d.%d.%d", block->ServerIP);
    ScanLine(file, line, 4, "-ServerPort:%d", &block->ServerPort);
    return ParsingDSAllPara(file, line, &block->DS, DS_OUTPUT_TCP) < 0 ? -1 : 0;
}

int GetNtripClientConfigPara(NtripClientBlock *block, FILE *file, char *line)
{
    if (!block || !file || !line)
        return -1;
    ScanLine(file, line, 0, "NRPC-EN:%hhu", &block->Enable);
    ScanAddress(file, line, 0, "NRPC-SIP:%d.%d.%d.%d", block->CasterIP);
    ScanLine(file, line, 0, "NRPC-SP:%d", &block->CasterPort);
    TextLine(file, line, 8, 33, block->User);
    TextLine(file, line, 8, 33, block->Password);
    TextLine(file, line, 8, 33, block->MountPoint);
    return 0;
}

int GetNtripServerConfigPara(NtripServerBlock *block, FILE *file, char *line)
{
    if (!block || !file || !line)
        return -1;
    ScanLine(file, line, 0, "NRPS-VS:%hhu", &block->Enable);
    ScanAddress(file, line, 0, "NRPS-CIP:%d.%d.%d.%d", block->CasterIP);
    ScanLine(file, line, 0, "NRPS-CP:%d", &block->CasterPort);
    TextLine(file, line, 8, 33, block->User);
    TextLine(file, line, 8, 33, block->Password);
    TextLine(file, line, 8, 33, block->MountPoint);
    return ParsingDSAllPara(file, line, &block->DS, DS_OUTPUT_NTRIP_SERVER) < 0 ? -1 : 0;
}

int GetFileRecordConfigPara(RecordChannelBlock *block, FILE *file, char *line)
{
    if (!block || !file || !line)
        return -1;
    TextLine(file, line, 19, 17, block->RecFolderName);
    ScanLine(file, line, 4, "-FileType:%hhu", &block->FileType);
    ScanLine(file, line, 4, "-RecMode:%hhu", &block->RecMode);
    ScanLine(file, line, 4, "-RecInterval:%f", &block->RecInterval);
    ScanLine(file, line, 4, "-RecMaxSpace:%d", &block->RecMaxSpace);
    ScanLine(file, line, 4, "-RecFreeSpace:%f", &block->RecFreeSpace);
    ScanLine(file, line, 4, "-RecCircular:%hhu", &block->RecCircular);
    return ParsingDSAllPara(file, line, &block->DS, DS_OUTPUT_RECORD) < 0 ? -1 : 0;
}

int GetFtpPushConfigPara(FtpPushBlock *block, FILE *file, char *line)
{
    if (!block || !file || !line)
        return -1;
    ScanLine(file, line, 8, "-Enable:%hhu", &block->Enable);
    ScanAddress(file, line, 8, "-ServerIP:%d.%d.%d.%d", block->ServerIP);
    ScanLine(file, line, 8, "-ServerPort:%d", &block->ServerPort);
    TextLine(file, line, 17, 33, block->UsrName);
    TextLine(file, line, 18, 33, block->Password);
    TextLine(file, line, 20, 65, block->RemotePath);
    TextLine(file, line, 19, 65, block->LocalPath);
    ScanLine(file, line, 8, "-RecID:%hhu", &block->RecID);
    ScanLine(file, line, 8, "-RecDevice:%hhu", &block->RecDevice);
    return 0;
}

int GetMailServiceConfigPara(MailServiceBlock *block, FILE *file, char *line)
{
    if (!block || !file || !line)
        return -1;
    ScanLine(file, line, 11, "-Enable:%hhu", &block->Enable);
    TextLine(file, line, 23, 65, block->MailServer);
    ScanLine(file, line, 11, "-ServerPort:%d", &block->ServerPort);
    TextLine(file, line, 21, 65, block->MailFrom);
    TextLine(file, line, 20, 33, block->MailPwd);
    TextLine(file, line, 22, 65, block->Mail2Usr1);
    TextLine(file, line, 22, 65, block->Mail2Usr2);
    TextLine(file, line, 22, 65, block->Mail2Usr3);
    ScanLine(file, line, 11, "-MailContent:%d", &block->MailContent);
    return 0;
}

int GetDataCallConfigPara(DataCallBlock *block, FILE *file, char *line)
{
    if (!block || !file || !line)
        return -1;
    ScanLine(file, line, 0, "DataCall-E:%hhu", &block->Enable);
    TextLine(file, line, 13, 32, block->APN);
    TextLine(file, line, 15, 16, block->UserName);
    TextLine(file, line, 14, 16, block->Password);
    return 0;
}

int GetWlanConfigPara(WlanBlock *block, FILE *file, char *line)
{
    if (!block || !file || !line)
        return -1;
    ScanLine(file, line, 0, "Wlan-E:%hhu", &block->Enable);
    ScanLine(file, line, 0, "Wlan-Mode:%hhu", &block->Mode);
    TextLine(file, line, 13, 32, block->APSSID);
    TextLine(file, line, 12, 32, block->APPassword);
    TextLine(file, line, 14, 32, block->STASSID);
    ScanLine(file, line, 0, "Wlan-KeyType:%hhu", &block->KeyType);
    TextLine(file, line, 13, 32, block->STAPassword);
    ScanAddress(file, line, 0, "Wlan-AP-IP:%d.%d.%d.%d", block->APIP);
    return 0;
}

int GetRadioConfigPara(RadioBlock *block, FILE *file, char *line)
{
    if (!block || !file || !line)
        return -1;
    ScanLine(file, line, 0, "Radio-E:%hhu", &block->Enable);
    TextLine(file, line, 16, 8, block->Frequency);
    ScanByteLine(file, line, 0, "Radio-Workmode:%d", &block->Workmode);
    ScanByteLine(file, line, 0, "Radio-Protocol:%d", &block->Protocol);
    ScanByteLine(file, line, 0, "Radio-Power:%d", &block->Power);
    return ParsingDSAllPara(file, line, &block->DS, DS_OUTPUT_RADIO) < 0 ? -1 : 0;
}

// ---- positional reader ----

namespace {

void ApplyShadowFile(ConfigRecord *cfg)
{
    std::string shadow = Platform_Path(SHADOW_FILE_PATH);
    if (check_shadow_file() != 2) {
        shadow_file_fill(cfg->SerialNumber, cfg->HWVersion);
        return;
    }
    FILE *f = std::fopen(shadow.c_str(), "r");
    if (!f) {
        LOG_ERROR("read shadow file fail!\n");
        return;
    }
    char line[128];
    if (ConfigLine_Read(f, line, sizeof line))
        ConfigLine_CopyText(cfg->SerialNumber, sizeof cfg->SerialNumber, line, 13, 15);
    else
        LOG_ERROR("read shadow file fail!\n");
    if (ConfigLine_Read(f, line, sizeof line))
        ConfigLine_CopyText(cfg->HWVersion, sizeof cfg->HWVersion, line, 10, 9);
    else
        LOG_ERROR("read shadow file fail!\n");
    std::fclose(f);
}

void ReadAllLines(ConfigRecord *cfg, FILE *file, char *line)
{
    TextLine(file, line, 13, 15, cfg->SerialNumber);
    TextLine(file, line, 10, 9, cfg->HWVersion);
    ApplyShadowFile(cfg);
    NextLine(file, line);  // line 3: the version is this program's own
    std::memcpy(cfg->SWVersion, SOFTWARE_VERSION, std::strlen(SOFTWARE_VERSION));
    TextLine(file, line, 7, 11, cfg->SWDate);
    TextLine(file, line, 11, 32, cfg->DeviceName);
    {
        int32_t *m = cfg->MAC;
        unsigned mac[6] = {};
        if (NextLine(file, line) &&
            std::sscanf(line, "MAC:%x:%x:%x:%x:%x:%x", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]) > 0)
            for (int i = 0; i < 6; ++i)
                m[i] = static_cast<int32_t>(mac[i]);
    }
    ScanAddress(file, line, 0, "IP:%d.%d.%d.%d", cfg->IP);
    ScanAddress(file, line, 0, "NetMask:%d.%d.%d.%d", cfg->NetMask);
    ScanAddress(file, line, 0, "Gateway:%d.%d.%d.%d", cfg->Gateway);
    ScanLine(file, line, 0, "HttpPort:%d", &cfg->HttpPort);
    ScanLine(file, line, 0, "FtpPort:%d", &cfg->FtpPort);
    ScanAddress(file, line, 0, "DNS1:%d.%d.%d.%d", cfg->DNS1);
    ScanAddress(file, line, 0, "DNS2:%d.%d.%d.%d", cfg->DNS2);
    ScanLine(file, line, 0, "AutoGetIP:%hhu", &cfg->AutoGetIP);
    ScanLine(file, line, 0, "WorkSpeed:%d", &cfg->WorkSpeed);
    ScanLine(file, line, 0, "WorkMode:%hhu", &cfg->WorkMode);
    ScanLine(file, line, 0, "DataLink:%hhu", &cfg->DataLink);
    ScanLine(file, line, 0, "PPS:%hhu", &cfg->PPS);
    ScanLine(file, line, 0, "Event:%hhu", &cfg->Event);
    ScanLine(file, line, 0, "MaskAngle:%d", &cfg->MaskAngle);
    ScanLine(file, line, 0, "MoothFun:%hhu", &cfg->MoothFun);
    ScanLine(file, line, 0, "GPSEnable:%hhu", &cfg->GPSEnable);
    ScanLine(file, line, 0, "BDEnable:%hhu", &cfg->BDEnable);
    ScanLine(file, line, 0, "GLOEnable:%hhu", &cfg->GLOEnable);
    ScanLine(file, line, 0, "GALEnable:%hhu", &cfg->GALEnable);
    TextLine(file, line, 10, 16, cfg->StationID);
    ScanLine(file, line, 0, "StationPos-LG:%lf", &cfg->Station.Longitude);
    ScanLine(file, line, 0, "StationPos-LGD:%c", &cfg->Station.LongitudeHemisphere);
    ScanLine(file, line, 0, "StationPos-LT:%lf", &cfg->Station.Latitude);
    ScanLine(file, line, 0, "StationPos-LTD:%c", &cfg->Station.LatitudeHemisphere);
    ScanLine(file, line, 0, "StationPos-ET:%lf", &cfg->Station.Height);
    TextLine(file, line, 18, 10, cfg->Antenna.RinexName);
    ScanLine(file, line, 0, "Antenna-High:%f", &cfg->Antenna.High);
    ScanLine(file, line, 0, "Antenna-MeasurementType:%hhu", &cfg->Antenna.MeasurementType);
    TextLine(file, line, 13, 21, cfg->Antenna.Type);
    TextLine(file, line, 25, 20, cfg->ObserverName);
    TextLine(file, line, 23, 40, cfg->AgencyName);
    for (auto &com : cfg->COM)
        GetSerialPortConfigPara(&com, file, line);
    for (auto &tcp : cfg->TCP)
        GetTCPLinkConfigPara(&tcp, file, line);
    GetNtripClientConfigPara(&cfg->NtripClient, file, line);
    GetNtripServerConfigPara(&cfg->NtripServer, file, line);
    for (auto &rec : cfg->Rec)
        GetFileRecordConfigPara(&rec, file, line);
    for (auto &ftp : cfg->FtpPush)
        GetFtpPushConfigPara(&ftp, file, line);
    GetMailServiceConfigPara(&cfg->Mail, file, line);
    GetDataCallConfigPara(&cfg->DataCall, file, line);
    ScanLine(file, line, 0, "Uart2-Channel-Select:%hhu", &cfg->Uart2ChannelSelect);
    ScanLine(file, line, 0, "Radio_Enable:%hhu", &cfg->Radio_Enable);
    ScanLine(file, line, 0, "GNSS_Enable:%hhu", &cfg->GNSS_Enable);
    GetWlanConfigPara(&cfg->Wlan, file, line);
    GetRadioConfigPara(&cfg->Radio, file, line);
    ScanByteLine(file, line, 0, "BT-SW:%d", &cfg->BT_SW);
    TextLine(file, line, 8, std::strcmp(cfg->HWVersion, "VK6") == 0 ? 14 : 9, cfg->BT_NAME);
    TextLine(file, line, 7, 20, cfg->BT_MAC);
    ScanLine(file, line, 0, "InsRTKSW:%d", &cfg->InsRTKSW);
    ScanLine(file, line, 0, "InsRTKRod:%d", &cfg->InsRTKRod);
    ScanByteLine(file, line, 0, "Update:%d", &cfg->Update);
    ScanByteLine(file, line, 0, "Relay_mode:%d", &cfg->Relay_mode);
}

}  // namespace

int ReadTolvanConfigPara(ShareMemory *config)
{
    ConfigRecord *cfg = Config_Record(config);
    if (!cfg)
        return -1;
    semaphore_p(config->semid);
    std::memset(cfg, 0, sizeof *cfg);
    FILE *file = std::fopen(Platform_Path(CONFIG_FILE_PATH).c_str(), "r");
    if (!file) {
        LOG_ERROR("open %s failed", CONFIG_FILE_PATH);
        semaphore_v(config->semid);
        return -1;
    }
    char line[CONFIG_LINE_SIZE];
    ReadAllLines(cfg, file, line);
    GetSystemDSPara(cfg);
    std::fclose(file);
    semaphore_v(config->semid);
    Config_NoteChange();
    return 0;
}

int Config_ReadFileRecord(ConfigRecord *record)
{
    std::memset(record, 0, sizeof *record);
    FILE *file = std::fopen(Platform_Path(CONFIG_FILE_PATH).c_str(), "r");
    if (!file)
        return -1;
    char line[CONFIG_LINE_SIZE];
    ReadAllLines(record, file, line);
    GetSystemDSPara(record);
    std::fclose(file);
    return 0;
}

int ReadTolvanConfigFile(ShareMemory *config)
{
    if (!config || !config->data)
        return -1;
    ReadTolvanConfigPara(config);
    return 0;
}

// ---- section writers ----

int WriteSerialPortConfigPara(int fd, const SerialPortBlock *block, int n)
{
    if (!block)
        return -1;
    LineWriter w{fd};
    w(ConfigLine_Write(fd, "COM%d-Baudrate:%d\r\n", n, block->Baudrate));
    w(ConfigLine_Write(fd, "COM%d-Verify:%d\r\n", n, block->Verify));
    w(WriteDSConfigPara(fd, &block->DS.hdr, DS_OUTPUT_COM, n));
    w(WriteDevDSMessagePara(fd, &block->DS, DS_OUTPUT_COM, n));
    return w.Result();
}

int WriteTCPTransConfigPara(int fd, const TCPLinkBlock *block, int n)
{
    if (!block)
        return -1;
    LineWriter w{fd};
    const int32_t *ip = block->ServerIP;
    w(ConfigLine_Write(fd, "TCP%d-WorkMode:%d\r\n", n, block->WorkMode));
    w(ConfigLine_Write(fd, "TCP%d-LocalPort:%d\r\n", n, block->LocalPort));
    w(ConfigLine_Write(fd, "TCP%d-ServerIP:%d.%d.%d.%d\r\n", n, ip[0], ip[1], ip[2], ip[3]));
    w(ConfigLine_Write(fd, "TCP%d-ServerPort:%d\r\n", n, block->ServerPort));
    w(WriteDSConfigPara(fd, &block->DS.hdr, DS_OUTPUT_TCP, n));
    w(WriteDevDSMessagePara(fd, &block->DS, DS_OUTPUT_TCP, n));
    return w.Result();
}

int WriteNtripClientConfigPara(int fd, const NtripClientBlock *block)
{
    if (!block)
        return -1;
    LineWriter w{fd};
    w(ConfigLine_Write(fd, "NRPC-EN:%d\r\n", block->Enable));
    w(WriteAddress(fd, "NRPC-SIP", block->CasterIP));
    w(ConfigLine_Write(fd, "NRPC-SP:%d\r\n", block->CasterPort));
    w(ConfigLine_Write(fd, "NRPC-UN:%.33s\r\n", block->User));
    w(ConfigLine_Write(fd, "NRPC-UP:%.33s\r\n", block->Password));
    w(ConfigLine_Write(fd, "NRPC-MP:%.33s\r\n", block->MountPoint));
    return w.Result();
}

int WriteNtripServerConfigPara(int fd, const NtripServerBlock *block)
{
    if (!block)
        return -1;
    LineWriter w{fd};
    w(ConfigLine_Write(fd, "NRPS-VS:%d\r\n", block->Enable));
    w(WriteAddress(fd, "NRPS-CIP", block->CasterIP));
    w(ConfigLine_Write(fd, "NRPS-CP:%d\r\n", block->CasterPort));
    w(ConfigLine_Write(fd, "NRPS-UN:%.33s\r\n", block->User));
    w(ConfigLine_Write(fd, "NRPS-UP:%.33s\r\n", block->Password));
    w(ConfigLine_Write(fd, "NRPS-MP:%.33s\r\n", block->MountPoint));
    w(WriteDSConfigPara(fd, &block->DS.hdr, DS_OUTPUT_NTRIP_SERVER, 0));
    w(WriteDevDSMessagePara(fd, &block->DS, DS_OUTPUT_NTRIP_SERVER, 0));
    return w.Result();
}

int WriteFileRecordConfigPara(int fd, const RecordChannelBlock *block, int n)
{
    if (!block)
        return -1;
    LineWriter w{fd};
    w(ConfigLine_Write(fd, "REC%d-RecFolderName:%.17s\r\n", n, block->RecFolderName));
    w(ConfigLine_Write(fd, "REC%d-FileType:%d\r\n", n, block->FileType));
    w(ConfigLine_Write(fd, "REC%d-RecMode:%d\r\n", n, block->RecMode));
    w(ConfigLine_Write(fd, "REC%d-RecInterval:%f\r\n", n, static_cast<double>(block->RecInterval)));
    w(ConfigLine_Write(fd, "REC%d-RecMaxSpace:%d\r\n", n, block->RecMaxSpace));
    w(ConfigLine_Write(fd, "REC%d-RecFreeSpace:%f\r\n", n, static_cast<double>(block->RecFreeSpace)));
    w(ConfigLine_Write(fd, "REC%d-RecCircular:%d\r\n", n, block->RecCircular));
    w(WriteDSConfigPara(fd, &block->DS.hdr, DS_OUTPUT_RECORD, n));
    w(WriteDevDSMessagePara(fd, &block->DS, DS_OUTPUT_RECORD, n));
    return w.Result();
}

int WriteFtpPushConfigPara(int fd, const FtpPushBlock *block, int n)
{
    if (!block)
        return -1;
    LineWriter w{fd};
    const int32_t *ip = block->ServerIP;
    w(ConfigLine_Write(fd, "FtpPush%d-Enable:%d\r\n", n, block->Enable));
    w(ConfigLine_Write(fd, "FtpPush%d-ServerIP:%d.%d.%d.%d\r\n", n, ip[0], ip[1], ip[2], ip[3]));
    w(ConfigLine_Write(fd, "FtpPush%d-ServerPort:%d\r\n", n, block->ServerPort));
    w(ConfigLine_Write(fd, "FtpPush%d-UsrName:%.33s\r\n", n, block->UsrName));
    w(ConfigLine_Write(fd, "FtpPush%d-Password:%.33s\r\n", n, block->Password));
    w(ConfigLine_Write(fd, "FtpPush%d-RemotePath:%.65s\r\n", n, block->RemotePath));
    w(ConfigLine_Write(fd, "FtpPush%d-LocalPath:%.65s\r\n", n, block->LocalPath));
    w(ConfigLine_Write(fd, "FtpPush%d-RecID:%d\r\n", n, block->RecID));
    w(ConfigLine_Write(fd, "FtpPush%d-RecDevice:%d\r\n", n, block->RecDevice));
    return w.Result();
}

int WriteMailServiceConfigPara(int fd, const MailServiceBlock *block)
{
    if (!block)
        return -1;
    LineWriter w{fd};
    w(ConfigLine_Write(fd, "MailService-Enable:%d\r\n", block->Enable));
    w(ConfigLine_Write(fd, "MailService-MailServer:%.65s\r\n", block->MailServer));
    w(ConfigLine_Write(fd, "MailService-ServerPort:%d\r\n", block->ServerPort));
    w(ConfigLine_Write(fd, "MailService-MailFrom:%.65s\r\n", block->MailFrom));
    w(ConfigLine_Write(fd, "MailService-MailPwd:%.33s\r\n", block->MailPwd));
    w(ConfigLine_Write(fd, "MailService-Mail2Usr1:%.65s\r\n", block->Mail2Usr1));
    w(ConfigLine_Write(fd, "MailService-Mail2Usr2:%.65s\r\n", block->Mail2Usr2));
    w(ConfigLine_Write(fd, "MailService-Mail2Usr3:%.65s\r\n", block->Mail2Usr3));
    w(ConfigLine_Write(fd, "MailService-MailContent:%d\r\n", block->MailContent));
    return w.Result();
}

int WriteDataCallConfigPara(int fd, const DataCallBlock *block)
{
    if (!block)
        return -1;
    LineWriter w{fd};
    w(ConfigLine_Write(fd, "DataCall-E:%d\r\n", block->Enable));
    w(ConfigLine_Write(fd, "DataCall-APN:%.33s\r\n", block->APN));
    w(ConfigLine_Write(fd, "DataCall-UNAME:%.17s\r\n", block->UserName));
    w(ConfigLine_Write(fd, "DataCall-UPWD:%.17s\r\n", block->Password));
    return w.Result();
}

int WriteWlanConfigPara(int fd, const WlanBlock *block)
{
    if (!block)
        return -1;
    LineWriter w{fd};
    w(ConfigLine_Write(fd, "Wlan-E:%d\r\n", block->Enable));
    w(ConfigLine_Write(fd, "Wlan-Mode:%d\r\n", block->Mode));
    w(ConfigLine_Write(fd, "Wlan-AP-SSID:%.33s\r\n", block->APSSID));
    w(ConfigLine_Write(fd, "Wlan-AP-PWD:%.33s\r\n", block->APPassword));
    w(ConfigLine_Write(fd, "Wlan-STA-SSID:%.33s\r\n", block->STASSID));
    w(ConfigLine_Write(fd, "Wlan-KeyType:%d\r\n", block->KeyType));
    w(ConfigLine_Write(fd, "Wlan-STA-PWD:%.33s\r\n", block->STAPassword));
    w(WriteAddress(fd, "Wlan-AP-IP", block->APIP));
    return w.Result();
}

int WriteRadioConfigPara(int fd, const RadioBlock *block)
{
    if (!block)
        return -1;
    LineWriter w{fd};
    w(ConfigLine_Write(fd, "Radio-E:%d\r\n", block->Enable));
    w(ConfigLine_Write(fd, "Radio-Frequency:%.8s\r\n", block->Frequency));
    w(ConfigLine_Write(fd, "Radio-Workmode:%d\r\n", block->Workmode));
    w(ConfigLine_Write(fd, "Radio-Protocol:%d\r\n", block->Protocol));
    w(ConfigLine_Write(fd, "Radio-Power:%d\r\n", block->Power));
    w(WriteDSConfigPara(fd, &block->DS.hdr, DS_OUTPUT_RADIO, 0));
    w(WriteDevDSMessagePara(fd, &block->DS, DS_OUTPUT_RADIO, 0));
    return w.Result();
}

int WriteConfigRecordLines(int fd, const ConfigRecord *cfg)
{
    LineWriter w{fd};
    const int32_t *m = cfg->MAC;
    w(ConfigLine_Write(fd, "SerialNumber:%.15s\r\n", cfg->SerialNumber));
    w(ConfigLine_Write(fd, "HWVersion:%.9s\r\n", cfg->HWVersion));
    w(ConfigLine_Write(fd, "SWVersion:%s\r\n", SOFTWARE_VERSION_FILE_TEXT));
    w(ConfigLine_Write(fd, "SWDate:%.11s\r\n", cfg->SWDate));
    w(ConfigLine_Write(fd, "DeviceName:%.32s\r\n", cfg->DeviceName));
    w(ConfigLine_Write(fd, "MAC:%02x:%02x:%02x:%02x:%02x:%02x\r\n", m[0], m[1], m[2], m[3], m[4], m[5]));
    w(WriteAddress(fd, "IP", cfg->IP));
    w(WriteAddress(fd, "NetMask", cfg->NetMask));
    w(WriteAddress(fd, "Gateway", cfg->Gateway));
    w(ConfigLine_Write(fd, "HttpPort:%d\r\n", cfg->HttpPort));
    w(ConfigLine_Write(fd, "FtpPort:%d\r\n", cfg->FtpPort));
    w(WriteAddress(fd, "DNS1", cfg->DNS1));
    w(WriteAddress(fd, "DNS2", cfg->DNS2));
    w(ConfigLine_Write(fd, "AutoGetIP:%d\r\n", cfg->AutoGetIP));
    w(ConfigLine_Write(fd, "WorkSpeed:%d\r\n", cfg->WorkSpeed));
    w(ConfigLine_Write(fd, "WorkMode:%d\r\n", cfg->WorkMode));
    w(ConfigLine_Write(fd, "DataLink:%d\r\n", cfg->DataLink));
    w(ConfigLine_Write(fd, "PPS:%d\r\n", cfg->PPS));
    w(ConfigLine_Write(fd, "Event:%d\r\n", cfg->Event));
    w(ConfigLine_Write(fd, "MaskAngle:%d\r\n", cfg->MaskAngle));
    w(ConfigLine_Write(fd, "MoothFun:%d\r\n", cfg->MoothFun));
    w(ConfigLine_Write(fd, "GPSEnable:%d\r\n", cfg->GPSEnable));
    w(ConfigLine_Write(fd, "BDEnable:%d\r\n", cfg->BDEnable));
    w(ConfigLine_Write(fd, "GLOEnable:%d\r\n", cfg->GLOEnable));
    w(ConfigLine_Write(fd, "GALEnable:%d\r\n", cfg->GALEnable));
    w(ConfigLine_Write(fd, "StationID:%.16s\r\n", cfg->StationID));
    w(ConfigLine_Write(fd, "StationPos-LG:%lf\r\n", cfg->Station.Longitude));
    w(ConfigLine_Write(fd, "StationPos-LGD:%c\r\n", cfg->Station.LongitudeHemisphere));
    w(ConfigLine_Write(fd, "StationPos-LT:%lf\r\n", cfg->Station.Latitude));
    w(ConfigLine_Write(fd, "StationPos-LTD:%c\r\n", cfg->Station.LatitudeHemisphere));
    w(ConfigLine_Write(fd, "StationPos-ET:%lf\r\n", cfg->Station.Height));
    w(ConfigLine_Write(fd, "Antenna-RinexName:%.10s\r\n", cfg->Antenna.RinexName));
    w(ConfigLine_Write(fd, "Antenna-High:%f\r\n", static_cast<double>(cfg->Antenna.High)));
    w(ConfigLine_Write(fd, "Antenna-MeasurementType:%d\r\n", cfg->Antenna.MeasurementType));
    w(ConfigLine_Write(fd, "Antenna-Type:%.21s\r\n", cfg->Antenna.Type));
    w(ConfigLine_Write(fd, "RinexHeader-ObserverName:%.20s\r\n", cfg->ObserverName));
    w(ConfigLine_Write(fd, "RinexHeader-AgencyName:%.40s\r\n", cfg->AgencyName));
    for (int n = 0; n < 2; ++n)
        w(WriteSerialPortConfigPara(fd, &cfg->COM[n], n + 1));
    for (int n = 0; n < 2; ++n)
        w(WriteTCPTransConfigPara(fd, &cfg->TCP[n], n + 1));
    w(WriteNtripClientConfigPara(fd, &cfg->NtripClient));
    w(WriteNtripServerConfigPara(fd, &cfg->NtripServer));
    for (int n = 0; n < 2; ++n)
        w(WriteFileRecordConfigPara(fd, &cfg->Rec[n], n + 1));
    for (int n = 0; n < 2; ++n)
        w(WriteFtpPushConfigPara(fd, &cfg->FtpPush[n], n + 1));
    w(WriteMailServiceConfigPara(fd, &cfg->Mail));
    w(WriteDataCallConfigPara(fd, &cfg->DataCall));
    w(ConfigLine_Write(fd, "Uart2-Channel-Select:%d\r\n", cfg->Uart2ChannelSelect));
    w(ConfigLine_Write(fd, "Radio_Enable:%d\r\n", cfg->Radio_Enable));
    w(ConfigLine_Write(fd, "GNSS_Enable:%d\r\n", cfg->GNSS_Enable));
    w(WriteWlanConfigPara(fd, &cfg->Wlan));
    w(WriteRadioConfigPara(fd, &cfg->Radio));
    w(ConfigLine_Write(fd, "BT-SW:%d\r\n", cfg->BT_SW));
    w(ConfigLine_Write(fd, "BT-NAME:%.20s\r\n", cfg->BT_NAME));
    w(ConfigLine_Write(fd, "BT-MAC:%.20s\r\n", cfg->BT_MAC));
    w(ConfigLine_Write(fd, "InsRTKSW:%d\r\n", cfg->InsRTKSW));
    w(ConfigLine_Write(fd, "InsRTKRod:%d\r\n", cfg->InsRTKRod));
    w(ConfigLine_Write(fd, "Update:%d\r\n", cfg->Update));
    w(ConfigLine_Write(fd, "Relay_mode:%d\r\n", cfg->Relay_mode));
    return w.Result();
}

// The new content goes to a temporary file in the same folder, which is
// flushed and renamed over the active file, so a power cut during a save
// leaves either the old or the new file, never a mixture.
int WriteTolvanConfigPara(ShareMemory *config)
{
    ConfigRecord *cfg = config ? Config_Record(config) : nullptr;
    if (!cfg)
        return -1;
    std::lock_guard<std::mutex> lock(g_write_mutex);

    // A consistent snapshot, taken under the semaphore, is what gets saved.
    static ConfigRecord snapshot;
    semaphore_p(config->semid);
    std::memcpy(&snapshot, cfg, sizeof snapshot);
    semaphore_v(config->semid);

    std::string path = Platform_Path(CONFIG_FILE_PATH);
    std::string temp = path + ".new";
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        LOG_ERROR("open %s failed", CONFIG_FILE_PATH);
        return -1;
    }
    ::fchmod(fd, mode);
    bool ok = WriteConfigRecordLines(fd, &snapshot) == 0 && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        LOG_ERROR("write %s failed", CONFIG_FILE_PATH);
        ::unlink(temp.c_str());
        return -1;
    }
    std::string folder = path.substr(0, path.find_last_of('/'));
    int dir = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}
