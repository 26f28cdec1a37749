// The one command table of COM1, the Bluetooth channel and the OTG channel.
// Every row names the channels that accept it; each channel's interpreter
// tests a line against the rows of its own channel, in the table's order.
#pragma once

#include <string_view>

constexpr unsigned CMD_ON_COM1 = 1u << 0;
constexpr unsigned CMD_ON_BT = 1u << 1;
constexpr unsigned CMD_ON_OTG = 1u << 2;

int CommandTable_Rows();
// The channels that accept a row (CMD_ON_ bits); 0 for an index outside the table.
unsigned CommandTable_Channels(int row);
// Index of the first row of the channel whose words the line matches, -1
// when none does.  COM1 tests the lower-cased line without its CR LF; the
// Bluetooth and OTG channels test the line as received, with its CR LF.
int CommandTable_Find(unsigned channel, std::string_view line);
