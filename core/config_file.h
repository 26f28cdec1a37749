// The positional configuration file "/app/ConfigFile.txt" and its companions.
#pragma once

#include <cstdio>

#include "core/config_record.h"
#include "core/share_memory.h"

constexpr int CONFIG_FILE_LINES = 307;
#define CONFIG_FILE_PATH "/app/ConfigFile.txt"
#define CONFIG_BACKUP_PATH "/app/ConfigFileBackup.txt"
#define CONFIG_BACKUP_COPY_PATH "/app/ConfigFileBackup_cp.txt"
#define SHADOW_FILE_PATH "/app/shadow.txt"

// The software version this build reports and the text written on line 3.
#define SOFTWARE_VERSION "V1.3.8"
#define SOFTWARE_VERSION_FILE_TEXT "3.8.18"

int ReadTolvanConfigFile(ShareMemory *config);
int ReadTolvanConfigPara(ShareMemory *config);
// Reads the active file into a record of the caller's, leaving shared memory
// alone; -1 when the file cannot be opened.
int Config_ReadFileRecord(ConfigRecord *record);
int WriteTolvanConfigPara(ShareMemory *config);
void GetSystemDSPara(ConfigRecord *record);

// Section readers: consume exactly their section's lines; -1 on a missing argument.
int GetSerialPortConfigPara(SerialPortBlock *block, FILE *file, char *line);
int GetTCPLinkConfigPara(TCPLinkBlock *block, FILE *file, char *line);
int GetNtripClientConfigPara(NtripClientBlock *block, FILE *file, char *line);
int GetNtripServerConfigPara(NtripServerBlock *block, FILE *file, char *line);
int GetFileRecordConfigPara(RecordChannelBlock *block, FILE *file, char *line);
int GetFtpPushConfigPara(FtpPushBlock *block, FILE *file, char *line);
int GetMailServiceConfigPara(MailServiceBlock *block, FILE *file, char *line);
int GetDataCallConfigPara(DataCallBlock *block, FILE *file, char *line);
int GetWlanConfigPara(WlanBlock *block, FILE *file, char *line);
int GetRadioConfigPara(RadioBlock *block, FILE *file, char *line);

// Section writers; n is the section number where the section repeats.
int WriteSerialPortConfigPara(int fd, const SerialPortBlock *block, int n);
int WriteTCPTransConfigPara(int fd, const TCPLinkBlock *block, int n);
int WriteNtripClientConfigPara(int fd, const NtripClientBlock *block);
int WriteNtripServerConfigPara(int fd, const NtripServerBlock *block);
int WriteFileRecordConfigPara(int fd, const RecordChannelBlock *block, int n);
int WriteFtpPushConfigPara(int fd, const FtpPushBlock *block, int n);
int WriteMailServiceConfigPara(int fd, const MailServiceBlock *block);
int WriteDataCallConfigPara(int fd, const DataCallBlock *block);
int WriteWlanConfigPara(int fd, const WlanBlock *block);
int WriteRadioConfigPara(int fd, const RadioBlock *block);

// Writes the whole record in file form to fd (used by the writer and tests).
int WriteConfigRecordLines(int fd, const ConfigRecord *record);
