// The OEM line as a pseudo-terminal: the simulator owns the master, the
// controller opens the slave through $ROOT/dev/ttyHSL1.
#pragma once

#include <string>

struct SimPty {
    int master = -1;
    int slave = -1;  // kept open so the master never reads EIO between controllers
    std::string slave_name;  // /dev/pts/N
    std::string link;        // $ROOT/dev/ttyHSL1
    int watch = -1;          // inotify on the slave: opens and closes by others
    int listeners = 0;       // descriptors others hold on the slave
};

extern SimPty g_pty;

// Opens the pair (master non-blocking, slave raw at 115200) and points the
// link at the slave, replacing whatever was there.  Negative on failure, with
// the reason in *error.
int SimPty_Open(const std::string &link, std::string *error);
// Removes the link when it still points at this slave, closes both sides.
void SimPty_Close();
// The speed the controller has set on the line (from the slave's termios).
int SimPty_LineBaud();
// Reads the open and close events of the slave; returns the number of new
// opens.  A board's output reaches nobody while the line is closed, and a
// controller that opens it must not find output made while it was away: the
// slave's input is flushed when the last one closes it and on every open.
int SimPty_WatchOpens();
// True when someone other than the simulator has the line open (always true
// when opens cannot be watched).
bool SimPty_Listening();
