/*
 * Keeps a 256-slot table of what each operation runs and whether a save follows, indexed by code
 * and guarded by one mutex. The save-only entries are seeded lazily on the first call of any
 * public function, so start-up order does not matter. A subsystem that registers one of those
 * codes replaces the seeded entry.
 */
#include "core/operate_table.h"

#include <mutex>

#include "core/items.h"
#include "core/log.h"

namespace {

std::mutex g_mutex;
OperateAction g_actions[256];
bool g_registered[256];

// Settings saved by the web pages with no further action.  Operation 9's
// action is the main loop's, on the handler's result.
constexpr OperateAction kSaveOnly[] = {
    {OP_ADDRESS_MODE, nullptr, true}, {OP_SAVE, nullptr, true},    {OP_SAVE_11, nullptr, true},
    {OP_SAVE_13, nullptr, true},      {OP_SAVE_23, nullptr, true}, {OP_SAVE_24, nullptr, true},
    {OP_SAVE_30, nullptr, true},      {OP_SAVE_31, nullptr, true}, {OP_SAVE_32, nullptr, true},
    {OP_SAVE_33, nullptr, true},      {OP_SAVE_34, nullptr, true}, {OP_SAVE_60, nullptr, true},
    {OP_SAVE_61, nullptr, true},
};

void Put(const OperateAction &action)
{
    OperateAction &slot = g_actions[action.code];
    // Registering an identical entry again is silent; a different one is logged and still
    // overwrites the slot.
    if (g_registered[action.code] && (slot.run != action.run || slot.save != action.save))
        LOG_ERROR("operation %d registered twice: the later entry holds", action.code);
    slot = action;
    g_registered[action.code] = true;
}

void PutSaveOnly()
{
    // Every caller holds g_mutex, so this flag needs no atomic.
    static bool done = false;
    if (done)
        return;
    done = true;
    for (const OperateAction &action : kSaveOnly)
        Put(action);
}

}  // namespace

void Operate_Register(const OperateAction *actions, int count)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    PutSaveOnly();
    for (int i = 0; i < count; ++i)
        Put(actions[i]);
}

const OperateAction *Operate_Find(int code)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    PutSaveOnly();
    // The pointer refers to the slot itself, which a later Operate_Register rewrites in place.
    return code >= 0 && code < 256 && g_registered[code] ? &g_actions[code] : nullptr;
}

int Operate_ActionCodes(uint8_t *codes, int capacity)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    PutSaveOnly();
    int n = 0;
    // Stops at capacity, so a short buffer receives only the lowest codes; a capacity of 0 or less
    // gives 0.
    for (int code = 0; code < 256 && n < capacity; ++code)
        if (g_registered[code])
            codes[n++] = static_cast<uint8_t>(code);
    return n;
}
