// The NTRIP client's reading of a caster's answer: the response header over
// any cut into receives, then the data behind it, through the chunk decoder
// when the header says so (or the first byte asks for it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "net/ntrip_client.h"

namespace {

struct Sink {
    size_t bytes = 0;
    size_t limit = 0;
};

int Take(const uint8_t *data, int length, void *context)
{
    auto *sink = static_cast<Sink *>(context);
    if (length < 0 || (length > 0 && !data))
        __builtin_trap();
    uint8_t touch = 0;
    for (int i = 0; i < length; ++i)
        touch = static_cast<uint8_t>(touch ^ data[i]);  // every byte handed over is readable
    sink->limit += touch;
    sink->bytes += static_cast<size_t>(length);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Coding errors are printed; keep the run's output short.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto reader = std::make_unique<NtripResponseReader>();
    if (size < 2)
        return 0;
    uint8_t mode = data[0];
    size_t cut = static_cast<size_t>(data[1]) + 1;  // receive size
    data += 2;
    size -= 2;
    NtripResponse_Init(reader.get());
    NtripChunkParser parser;
    Sink sink;
    bool done = false;
    bool chunked = (mode & 1) != 0;
    size_t data_bytes = 0;
    for (size_t at = 0; at < size; at += cut) {
        int length = static_cast<int>(size - at < cut ? size - at : cut);
        const uint8_t *block = data + at;
        int from = 0;
        if (!done) {
            int state = NtripResponse_Feed(reader.get(), block, length, &from);
            if (from < 0 || from > length || reader->length > NTRIP_RESPONSE_HEADER_MAX)
                __builtin_trap();
            if (state != NTRIP_HEADER_DONE)
                continue;
            done = true;
            if (reader->result < 0)
                return 0;
            if (reader->body_start < 0 || reader->body_start > reader->length)
                __builtin_trap();
            chunked = chunked || reader->result == NTRIP_RESPONSE_CHUNKED;
            int held = reader->length - reader->body_start;
            data_bytes += static_cast<size_t>(held);
            if (chunked) {
                if (NtripChunk_Feed(&parser, reinterpret_cast<const uint8_t *>(reader->head) + reader->body_start, held,
                                    Take, &sink) < 0)
                    return 0;
            }
        }
        data_bytes += static_cast<size_t>(length - from);
        if (chunked && NtripChunk_Feed(&parser, block + from, length - from, Take, &sink) < 0)
            return 0;
    }
    if (!done && (mode & 2) && NtripResponse_Finish(reader.get()) == NTRIP_HEADER_DONE) {
        if (reader->body_start > reader->length)
            __builtin_trap();
        data_bytes += static_cast<size_t>(reader->length - reader->body_start);
    }
    // Neither the header nor the chunk coding ever makes up data.
    if (data_bytes > size || sink.bytes > data_bytes)
        __builtin_trap();
    return 0;
}
