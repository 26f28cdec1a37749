// A thread's own copy of one configuration item, copied out of shared memory
// again only when the configuration's change count moved (Config_NoteChange:
// every writer in the process; Config_CheckOutsideWrites: the web server's
// writes, once per main-loop pass).  A hot path reads its copy without the
// semaphore; the copy under the semaphore is made once per change.
#pragma once

#include <cstdint>

#include "core/share_memory.h"

template <typename Block>
class ConfigSnapshot {
public:
    explicit ConfigSnapshot(int item) : item_(item) {}

    // The block as of the latest change; null while shared memory is not attached.
    const Block *Get()
    {
        if (!TolvanConfig.data)
            return nullptr;
        // The count is read before the copy: a write during the copy bumps it
        // again, and the next call copies once more.
        uint32_t count = Config_ChangeCount();
        if (!valid_ || count != seen_) {
            GetReceiverConfigParaFromShareMemory(item_, &block_);
            seen_ = count;
            valid_ = true;
        }
        return &block_;
    }

    // The copy itself, for values the owner keeps up to date on its own (the
    // last-sample times it also stores in shared memory).
    Block *Local() { return valid_ ? &block_ : nullptr; }

private:
    int item_;
    uint32_t seen_ = 0;
    bool valid_ = false;
    Block block_{};
};
