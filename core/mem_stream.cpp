#include "core/mem_stream.h"

#include <cstring>

namespace {

MemStream g_streams[2] = {
    {"ENFILE", nullptr, 0, 0, nullptr, nullptr, 0},
    {"DEFILE", nullptr, 0, 0, nullptr, nullptr, 0},
};

MemStream *Find(const char *name)
{
    if (!name)
        return nullptr;
    size_t n = std::strlen(name);
    for (auto &s : g_streams)
        if (std::strncmp(s.name, name, n) == 0)
            return &s;
    return nullptr;
}

}  // namespace

int memstream_attach(const char *name, uint8_t *buffer, size_t capacity)
{
    MemStream *s = Find(name);
    if (!s)
        return -1;
    s->base = buffer;
    s->capacity = buffer ? capacity : 0;
    s->length = 0;
    s->read_pos = s->write_pos = buffer;
    s->open = 0;
    return 0;
}

MemStream *fopen_add(const char *name)
{
    MemStream *s = Find(name);
    if (s)
        s->open = 1;
    return s;
}

long fread_add(void *buffer, size_t size, size_t count, MemStream *stream)
{
    if (!stream || !stream->open)
        return -1;
    size_t wanted = size * count;
    size_t left = static_cast<size_t>(stream->base + stream->length - stream->read_pos);
    size_t n = wanted < left ? wanted : left;
    if (n)
        std::memcpy(buffer, stream->read_pos, n);
    stream->read_pos += n;
    return static_cast<long>(n);
}

// A write that would run past the buffer is refused whole.
long fwrite_add(const void *buffer, size_t size, size_t count, MemStream *stream)
{
    if (!stream || !stream->open)
        return -1;
    size_t n = size * count;
    size_t room = stream->capacity - static_cast<size_t>(stream->write_pos - stream->base);
    if (n > room)
        return -1;
    if (n)
        std::memcpy(stream->write_pos, buffer, n);
    stream->write_pos += n;
    // Rewriting after a close must not make the readable length run past the buffer.
    size_t end = static_cast<size_t>(stream->write_pos - stream->base);
    stream->length = end > stream->length ? end : stream->length;
    return static_cast<long>(n);
}

int feof_add(MemStream *stream)
{
    return stream && stream->read_pos >= stream->base + stream->length;
}

int fclose_add(MemStream *stream)
{
    if (!stream)
        return -1;
    stream->read_pos = stream->write_pos = stream->base;
    stream->open = 0;
    return 0;
}
