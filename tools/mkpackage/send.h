// The PC tool's side of the serial and network update channels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A serial image over a serial line (COM1): 0 installed ("$$SC" came).
int Send_Serial(const std::vector<uint8_t> &image, const std::string &device);
// A zip package over TCP with the component selection: 0 written.
int Send_Network(const std::vector<uint8_t> &package, const std::string &host, int port, const uint8_t selection[4]);
