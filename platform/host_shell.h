// Host-platform stand-in for /bin/sh: journals every command line to
// $RECEIVER_ROOT/var/log/commands.log and emulates the file commands on the
// files under the root.  No command ever reaches a real shell.
#pragma once

#include <string>
#include <vector>

// Returns a wait status as system() would (exit code in bits 8..15).
int HostShell_Run(const std::string &command);

// Splits a command line the way sh would for simple commands: blanks separate
// words, single and double quotes group, backslash escapes.  Returns false
// when the line uses pipes, redirections, lists or substitutions.
bool HostShell_Split(const std::string &command, std::vector<std::string> &words);

// Runs a program given as words (no splitting, no shell meaning): journalled
// as one line with odd words quoted, then emulated as HostShell_Run would.
int HostShell_RunWords(const std::vector<std::string> &words, bool background);
std::string HostShell_JournalLine(const std::vector<std::string> &words, bool background);

// Journals a command whose output the system reads and answers it from the
// simulated interfaces ("ifconfig IF", "ip route"); 0.
int HostShell_Output(const std::string &command, std::string *output);
