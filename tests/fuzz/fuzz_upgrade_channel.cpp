// The network upgrade channel's frame parser: a TCP byte stream cut into
// reads whose sizes come from the input, every frame decoded and answered.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "update/upgrade_channel.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSetUpSegments();
    return 0;
}

namespace {

void Check(int action, const std::vector<uint8_t> &reply, void *)
{
    if (action != UPGRADE_NOTHING && (reply.size() < 9 || reply[0] != '$' || reply[1] != '$'))
        __builtin_trap();
    if (action == UPGRADE_NOTHING && !reply.empty())
        __builtin_trap();
    if (UpgradeChannel_BlockCount() > UPGRADE_MAX_BLOCKS)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    UpgradeChannel_Reset();
    size_t at = 0;
    while (at < size) {
        size_t piece = 1 + data[at] % 251;
        ++at;
        piece = std::min(piece, size - at);
        if (piece == 0)
            break;
        UpgradeChannel_Feed(data + at, piece, Check, nullptr);
        at += piece;
    }
    UpgradeChannel_Reset();
    return 0;
}
