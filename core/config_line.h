// Line-level helpers of the positional configuration file.
#pragma once

#include <cstddef>
#include <cstdio>

constexpr size_t CONFIG_LINE_SIZE = 1024;

// Reads the next line into `line` (at most size-1 characters are kept; the
// rest of an over-long line is skipped so that line positions stay right).
// Returns false at end of file.
bool ConfigLine_Read(FILE *file, char *line, size_t size);

// Copies the text of a "text from column c, w bytes" line into a field of
// `field_size` bytes: at most min(w, field_size) - 1 characters, cut at the
// first CR or LF, always NUL-terminated.
void ConfigLine_CopyText(char *field, size_t field_size, const char *line, size_t column, size_t width);

// Formats one line into a 1024-byte buffer and writes it whole; -1 on error.
int ConfigLine_Write(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
