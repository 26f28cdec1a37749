// Start-up checks of the configuration file set, the identity ("shadow")
// file and the one-time migration after a firmware update.
#pragma once

#include <string>

// 0 missing, 1 present and empty, 2 present with content.
int check_file_exist(const char *path);
// 0: factory copy to "/app/ConfigFileBackup_cp.txt"; 1: create the shadow file.
void creat_file(int which);
void check_Config_file();
int check_shadow_file();
// Writes the two identity lines into the (empty) shadow file.
int shadow_file_fill(const char *serial_number, const char *hw_version);
// Puts the series letter of the device type in front of an 8-character serial
// number on line 1 of the shadow file; 1 when rewritten, 0 when left alone.
int shadow_add_series_letter(int device_type, const char *serial_number);
void update_config_file();
int check_hw_valid(const char *text);

// Replaces line `line_no` (1-based) of a system file with `text` + CR LF, in
// code and atomically.  0 on success, -1 when the file or line is missing.
int Config_ReplaceLine(const char *system_path, int line_no, const std::string &text);
