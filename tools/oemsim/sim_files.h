// What the simulator keeps under the host root for tests and people:
//   var/log/oem-commands.log     one line per command or frame received
//   var/log/oem-corrections.bin  payloads of the good correction packets
//   var/log/oem-firmware.bin     the last image the loader received
//   var/run/oemsim.state         one status line, replaced on every change
//   var/run/oemsim.fault         fault control, polled while running
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Creates the folders and opens the logs; negative when they cannot be made.
int SimFiles_Open(const std::string &root);
void SimFiles_Close();
std::string SimFiles_Path(const std::string &system_path);

// Escaped form of received bytes: printable ASCII as is, "\\" for a
// backslash, \r \n \t, a run of k NUL bytes as \x00 (k = 1) or \x00{k},
// anything else as \xNN.
std::string SimFiles_Escape(const uint8_t *data, size_t length);
inline std::string SimFiles_Escape(const std::string &s)
{
    return SimFiles_Escape(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}
// "<seconds since start> <verdict> <escaped bytes>[ -- <note>]"
void SimFiles_CommandLine(const char *verdict, const std::string &raw, const std::string &note);
// Appends one correction payload whole; negative on a write failure.
int SimFiles_AppendCorrection(const uint8_t *data, size_t length);
int SimFiles_WriteFirmware(const std::string &image);
// Replaces the state file with one line.
void SimFiles_WriteState(const std::string &line);
// Writes the fault control file.
void SimFiles_WriteFault(const std::string &text);
// The fault control file's text when it changed since the last call (first
// line, trimmed); false when unchanged or unreadable.
bool SimFiles_PollFault(std::string *text);
