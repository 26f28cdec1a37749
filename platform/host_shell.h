// Host-platform stand-in for the module's programs: journals every command
// the module would run to $RECEIVER_ROOT/var/log/commands.log and emulates it
// on the files under the root.  No command ever reaches a real shell, and a
// command the host does not know is a failure.
#pragma once

#include <string>
#include <vector>

// Appends one line to the journal.
void HostShell_Journal(const std::string &line);

// A command the host cannot emulate: printed, counted, and with
// RECEIVER_STRICT_HOST=1 in the environment (the tests set it) the process
// aborts so that the test which caused it fails.  Returns the wait status of
// a program that was not found (127).
int HostShell_Unknown(const std::string &line);
// How many unknown commands this process has met.
int HostShell_UnknownCount();

// Ends the process as the module's reboot or power-off would end it.
[[noreturn]] void HostShell_EndProcess(int status);

// Splits a command line the way sh would for simple commands: blanks separate
// words, single and double quotes group, backslash escapes.  Returns false
// when the line uses pipes, redirections, lists or substitutions.
bool HostShell_Split(const std::string &command, std::vector<std::string> &words);

// Runs a program given as words (no splitting, no shell meaning): journalled
// as one line with odd words quoted, then emulated.  Returns a wait status.
int HostShell_RunWords(const std::vector<std::string> &words, bool background);
std::string HostShell_JournalLine(const std::vector<std::string> &words, bool background);

// Journals a command whose output the system reads and answers it from the
// simulated interfaces ("ifconfig IF", "ip route"): 0, or -1 for a command
// the host does not know.
int HostShell_Output(const std::string &command, std::string *output);

// Emulations behind the typed operations (platform/platform_ops.h); each
// returns 0 or -1 with errno set.
int HostShell_I2cSet(int bus, int address, int reg, int value);
int HostShell_EmptyCard();
int HostShell_ReplaceLine(const std::string &path, int line, const std::string &text);
