// Configuration files of the network programs (resolv.conf, hostapd.conf,
// udhcpd.conf, wpa_supplicant.conf) edited in code, under the platform's
// paths.
#pragma once

#include <string>

// A value for one line of such a file: printable characters only (a line
// break would start a line of its own).
bool NetFile_LineValue(const std::string &value);
// Replaces line `line` (from 1) of the file with text; a shorter file is
// padded with empty lines.  0, or -1 when the file cannot be read or written
// or the text is not one line.
int NetFile_ReplaceLine(const std::string &system_path, int line, const std::string &text);
// Reads the whole file; false when it cannot be read.
bool NetFile_Read(const std::string &system_path, std::string *text);
// Writes the whole file through a temporary and a rename; 0 or -1.
int NetFile_Write(const std::string &system_path, const std::string &text);
