// Opening a serial device.  On the module this is open() on the device.  On
// the host a serial line is a pseudo-terminal under the root: whoever
// simulates the far end (the board simulator, a test) normally creates it and
// keeps its master.  For a line that a person is meant to drive (COM1, where
// a field controller would sit), the platform offers the far end itself when
// nobody made the device: it creates a pseudo-terminal, uses its master as
// the line and links the device path to the slave, which `screen` or `socat`
// can open.
#pragma once

#include <string>

// Returns the descriptor or -1 (errno set).  offer_far_end only matters on
// the host platform.
int Platform_OpenSerial(const std::string &system_path, int flags, bool offer_far_end);

// The slave device a person opens for a line the platform offered, "" when
// the line was not offered (or on the module).
std::string Platform_OfferedSerialSlave(const std::string &system_path);

// The line speed a serial set-up asked for.  On the host a pseudo-terminal
// has no speed of its own and an emulated program's termios speeds above
// 460800 do not survive qemu-user, so the platform also notes the speed in a
// small file beside the line (Platform_SerialSpeedNote of the terminal's
// name), where whoever simulates the far end reads it.  Nothing on the module.
void Platform_NoteSerialSpeed(int fd, int baud);

// The note for the pseudo-terminal slave `tty` ("/dev/pts/7"): a file under
// the host root holding the speed in decimal; "" on the module.
std::string Platform_SerialSpeedNote(const std::string &tty);
