// The files of a record user's set on the card: created without ever
// replacing an existing file, written whole, cut back to the last whole item
// when the card takes only part of a write, made durable and closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/record_config.h"

// Creates a new file (never an existing one: EEXIST then) and makes its
// directory entry durable.  Returns the descriptor, or -1 with errno set.
int RecordFile_Create(const char *host_path);
// True when something exists under the name (a file, a folder, a link).
bool RecordFile_Exists(const char *host_path);
// Appends `length` bytes.  `marks` are the ends of the whole items within
// them, ascending.  0 when everything reached the card; else -errno, with the
// file cut back to the last whole item that did and *kept the bytes of this
// write that stay in it.
int RecordFile_WriteWhole(RecordFileState *file, const uint8_t *data, size_t length, const uint32_t *marks,
                          uint32_t count, size_t *kept);
// fdatasync when something was written since the last one: 0, or -errno.
int RecordFile_Sync(RecordFileState *file);
// Syncs and closes; the state is then "not open".
void RecordFile_Close(RecordFileState *file);
void RecordFile_Reset(RecordFileState *file);
