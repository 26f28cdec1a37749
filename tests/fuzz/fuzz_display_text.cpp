// The texts the display panel, the radio and the firmware loaders send on
// UART2: recognition of one received chunk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "panel/display_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy: any read past the chunk is caught.
    std::vector<uint8_t> chunk(data, data + size);
    DisplayText texts[DISPLAY_TEXT_MAX];
    int max = size > 0 ? 1 + data[0] % DISPLAY_TEXT_MAX : DISPLAY_TEXT_MAX;
    int n = Display_ParseText(chunk.data(), chunk.size(), texts, max);
    if (n < 0 || n > max)
        __builtin_trap();
    for (int i = 0; i < n; ++i) {
        const DisplayText &t = texts[i];
        if (t.start > size || t.length > size - t.start)
            __builtin_trap();
        if (std::strlen(t.text) >= sizeof t.text || std::strlen(t.params) > 3)
            __builtin_trap();
    }
    return 0;
}
