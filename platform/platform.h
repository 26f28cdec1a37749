// The only code that knows whether the controller runs on the LTE module or on
// a PC.  Above this layer every path, command, IPC key and port goes
// through these functions and nothing asks which platform it is on.
#pragma once

#include <string>
#include <vector>

// Exit statuses a host run ends with when the system reboots or powers off, so
// that a supervising script can tell them apart and restart like a reboot.
constexpr int PLATFORM_EXIT_REBOOT = 100;
constexpr int PLATFORM_EXIT_SHUTDOWN = 101;

// Reads RECEIVER_ROOT (host platform when set and non-empty) and the port
// overrides.  Called once at the top of main() and by every tool; tests call
// Platform_InitWithRoot directly.  An empty root selects the module platform.
void Platform_Init();
void Platform_InitWithRoot(const std::string &root);

// Root prefix of the host platform, "" on the module.
const std::string &Platform_Root();

// Resolves an absolute system path ("/app/ConfigFile.txt") to the file used on
// this platform.
std::string Platform_Path(const std::string &system_path);

// Runs a program with its arguments and no shell in between: every word
// reaches the program as it is, whatever it holds.  argv[0] is looked up in
// PATH.  With `background` the call does not wait (status 0 once started).
// Returns a wait status in the form system() returns it (-1 when it could not
// be started).  On the host the command is journalled (words with blanks or
// quotes shown quoted) and emulated; a program the host does not know ends
// with status 127.  The named operations of platform/platform_ops.h come
// first; this is for the network programs.
int Platform_Exec(const std::vector<std::string> &argv, bool background = false);

// Runs a fixed command line (never one built from outside text) and collects
// what it prints: 0, or -1 when its output cannot be read.  On the host it is
// journalled and answered from the simulated interfaces ("ifconfig IF",
// "ip route"; see platform/net_if.h); any other command is a failure there.
int Platform_CommandOutput(const std::string &command, std::string *output);

// System V IPC key for one of the system's fixed keys (3456, 3000, ...).
int Platform_IpcKey(int fixed_key);

// TCP port for one of the system's fixed ports (12345, 12346, 17777, 59510),
// or the host override from the environment.
int Platform_Port(int fixed_port);

// Host name or address of the cloud platform: RECEIVER_CLOUD_HOST when set;
// else the fixed name on the module and loopback on a PC, so a host run never
// talks to the real platform by accident.
std::string Platform_CloudHost(const std::string &fixed_host);

// Fixed waits: the pauses of the start-up sequence and of the OEM board
// line's speed switch, the buzzer.  Every such wait goes through
// Platform_FixedWait, which lasts the given time on the module.  A host run
// may shorten them with RECEIVER_TIME_SCALE, a factor from 0 to 1 read by
// Platform_Init (tests and ./run use 0.1), since no hardware needs the time
// there.  Time-outs and the periods that pace protocols are not fixed waits.
int Platform_FixedWaitMs(int milliseconds);
void Platform_FixedWait(int milliseconds);
// A fixed wait for another process standing in for a device to act on what
// was sent (the simulated board taking a speed switch): shortened like the
// others, but never below `floor_ms` (nor above `milliseconds`), the time a
// loaded PC may take to let that process read its line.
void Platform_FixedWaitForPeer(int milliseconds, int floor_ms);
// The factor in use (1 on the module); tests set it directly.
double Platform_TimeScale();
void Platform_SetTimeScale(double scale);

// Register image of one device on an I2C bus (host platform only: on the
// module the bus is real).  256 bytes, created zeroed on first use.
std::string Platform_I2cImagePath(int bus, int address);
