// Running the network programs: argument vectors, no shell, the outcome
// logged as the platform operations log theirs.
#pragma once

#include <string>
#include <vector>

// True when the program ran and exited with status 0 (always true for a
// program started in the background).
bool Network_Run(const std::vector<std::string> &argv, bool background = false);
// Dotted text of four address parts.
std::string Network_AddressText(const int *parts);
