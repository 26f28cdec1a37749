// State of the serial self-update over COM1, read by the LED indication.
#pragma once

#include <atomic>

// 0 idle; 1 identity asked; 2 transfer started; 3 block accepted; 4 block refused.
extern std::atomic<int> EC20_Updata;
