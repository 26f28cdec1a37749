// The per-byte dispatch over arbitrary bytes: every framer, the frame
// handlers and the status decoders they reach.  The first input byte picks
// the decoder mask, the inertial switch and how the rest is cut into runs.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/share_memory.h"
#include "gnss/dispatch.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSetUpSegments();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto state = std::make_unique<GNSSFramerState>();
    if (size == 0)
        return 0;
    uint8_t mode = data[0];
    ++data;
    --size;
    GNSS_FramerInit(state.get());
    state->mask = (mode & 0x07) ? (mode & 0x07) : DECODE_ALL;
    Config_Record(&TolvanConfig)->InsRTKSW = (mode & 0x08) ? 1 : 0;
    size_t run = (mode >> 4) == 0 ? 1 : static_cast<size_t>(mode >> 4) * 97;
    if (mode & 0x80) {
        for (size_t i = 0; i < size; ++i)
            GNSS_DispatchByte(state.get(), data[i]);
    } else {
        for (size_t at = 0; at < size; at += run)
            GNSS_DispatchBytes(state.get(), data + at, size - at < run ? size - at : run);
    }
    return 0;
}
