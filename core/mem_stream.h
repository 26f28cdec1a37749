// Two in-memory streams, "ENFILE" and "DEFILE", used by the update package
// decoder in place of files.
#pragma once

#include <cstddef>
#include <cstdint>

struct MemStream {
    const char *name;
    uint8_t *base;
    size_t length;    // bytes written so far
    size_t capacity;  // size of the buffer at base
    uint8_t *read_pos;
    uint8_t *write_pos;
    int open;
};

// Gives a stream its buffer (the decoder owns the memory) and empties it.
int memstream_attach(const char *name, uint8_t *buffer, size_t capacity);

MemStream *fopen_add(const char *name);
long fread_add(void *buffer, size_t size, size_t count, MemStream *stream);
long fwrite_add(const void *buffer, size_t size, size_t count, MemStream *stream);
int feof_add(MemStream *stream);
int fclose_add(MemStream *stream);
