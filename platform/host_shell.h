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
