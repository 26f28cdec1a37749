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
