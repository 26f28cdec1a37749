// Field splitting of comma-separated ASCII text (NMEA sentences, ASCII logs,
// data-stream lines of the configuration file).
#pragma once

#include <cstdint>

constexpr int ASCII_MAX_SEPARATORS = 40;
constexpr int ASCII_TEXT_END_BYTE = 300;  // text buffers hold at least 301 bytes

// Replaces every ',' and '*' of the text with NUL and records its position in
// index (at most 40); returns the number of separators recorded.  When byte
// 300 of the buffer is not NUL the text is treated as empty.
int Create_ASCII_Msg_Comma_Index(char *text, uint16_t index[ASCII_MAX_SEPARATORS]);

// Text behind separator n (n = 1..39), or the text start for n = 0 or n >= 40.
char *ASCII_Msg_Parameter_Extract(char *text, const uint16_t index[ASCII_MAX_SEPARATORS], int n);
