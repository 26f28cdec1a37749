// Bluetooth update channel: the Bluetooth reader offers it every chunk it
// receives before the chunk is read as commands.
#pragma once

#include <atomic>
#include <cstdint>

// Examines one received chunk (the reader's buffer and its length).
int update_bt(uint8_t *chunk, int length);

// Bluetooth update state: 0 idle, 1 transfer accepted, 2 image written and
// the second step pending.  While it is 2 nothing else is sent over SPP.
extern std::atomic<int> EC20_upflag_bt;
// 1 while the Bluetooth module itself is being updated: the reader keeps
// calling update_bt even when nothing arrived, and nothing else is sent.
extern std::atomic<int> ss_flag;
