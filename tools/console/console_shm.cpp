/*
 * Reads and writes the controller's shared-memory items for the console and posts operations
 * through the monitor mailbox. A read takes the item's size from its segment's layout, zero-fills
 * a buffer of exactly that size and copies the item in with one accessor call. Named fields are
 * looked up through the shm_fields tables, which give the field's item and convert between its
 * bytes and text. Setting fields reads each affected item once, parses every value into that copy
 * and only then writes the items back.
 */
#include "tools/console/console_shm.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "core/share_memory.h"
#include "platform/platform.h"

namespace {

// Only the size of the result is used by this file. Any segment other than config or monitor is
// treated as GNSS information.
ShareMemoryItem Layout(int segment, int item)
{
    int access = 3;
    switch (segment) {
    case SHM_SEGMENT_CONFIG: return ConfigItemLayout(item);
    case SHM_SEGMENT_MONITOR: return MonitorItemLayout(item, &access);
    default: return GNSSInfoItemLayout(item);
    }
}

// Writes one whole item back through its segment's accessor, with the same fallback to GNSS
// information. The buffer is expected at the item's full size, as Console_ReadItem makes it.
int WriteItem(int segment, int item, const std::vector<uint8_t> &bytes)
{
    switch (segment) {
    case SHM_SEGMENT_CONFIG: return SetReceiverConfigParaToShareMemory(item, bytes.data());
    case SHM_SEGMENT_MONITOR: return SetMonitorParaToShareMemory(item, bytes.data());
    default: return SetGNSSInfoToShareMemory(item, bytes.data());
    }
}

}  // namespace

int Console_Attach(std::string *error)
{
    Platform_Init();
    if (AttachShareMemory() != 0) {
        *error = "the receiver's shared memory is not there: is the controller running";
        // The RECEIVER_ROOT is named only when one is set, since the segments this process
        // attaches depend on it.
        if (!Platform_Root().empty())
            *error += " with RECEIVER_ROOT=" + Platform_Root();
        *error += "?";
        return -1;
    }
    return 0;
}

int Console_ReadItem(int segment, int item, std::vector<uint8_t> *bytes)
{
    ShareMemoryItem layout = Layout(segment, item);
    // A size of zero or less means the layout does not know the item, so the accessor is never
    // called with an empty buffer.
    if (layout.size <= 0)
        return -1;
    // The buffer is resized to the item's exact size and zeroed before the copy, so bytes->size()
    // always matches the layout afterwards.
    bytes->assign(static_cast<size_t>(layout.size), 0);
    switch (segment) {
    case SHM_SEGMENT_CONFIG: return GetReceiverConfigParaFromShareMemory(item, bytes->data());
    case SHM_SEGMENT_MONITOR: return GetMonitorParaFromShareMemory(item, bytes->data());
    default: return GetGNSSInfoFromShareMemory(item, bytes->data());
    }
}

std::string Console_Field(int segment, const std::string &name)
{
    const ShmItemInfo *item = nullptr;
    const ShmField *field = ShmField_Find(segment, name, &item);
    std::vector<uint8_t> bytes;
    // An unknown name and a failed read both give an empty string, which Console_Number turns into
    // its fallback.
    if (!field || Console_ReadItem(segment, item->item, &bytes) != 0)
        return {};
    return ShmField_Format(*field, bytes.data(), bytes.size());
}

double Console_Number(int segment, const std::string &name, double fallback)
{
    std::string text = Console_Field(segment, name);
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Gives the fallback when the text is empty or strtod stops before its end, so a text such as
    // "12.5 m" counts as not a number.
    return text.empty() || *end != '\0' ? fallback : value;
}

int Console_SetFields(int segment, const std::vector<std::pair<std::string, std::string>> &values, std::string *error)
{
    // Keeps one buffer per item number, so fields sharing an item are read once and parsed into
    // the same copy. Because the map is ordered, the writes go in ascending item number.
    std::map<int, std::vector<uint8_t>> items;
    for (const auto &[name, value] : values) {
        const ShmItemInfo *item = nullptr;
        const ShmField *field = ShmField_Find(segment, name, &item);
        if (!field) {
            *error = name + ": no such setting";
            return -1;
        }
        auto it = items.find(item->item);
        if (it == items.end()) {
            std::vector<uint8_t> bytes;
            if (Console_ReadItem(segment, item->item, &bytes) != 0) {
                *error = name + ": its item cannot be read";
                return -1;
            }
            it = items.emplace(item->item, std::move(bytes)).first;
        }
        std::string why;
        // Parsing changes only this field's bytes inside the copy. A refusal returns before any
        // write, so fields already accepted are dropped as well.
        if (ShmField_Parse(*field, value, it->second.data(), it->second.size(), &why) != 0) {
            *error = name + ": " + why;
            return -1;
        }
    }
    // Writing starts only after every value has parsed. A failed write stops the loop, and items
    // with lower numbers stay written.
    for (const auto &[item, bytes] : items)
        if (WriteItem(segment, item, bytes) != 0) {
            *error = "item " + std::to_string(item) + " could not be written";
            return -1;
        }
    return 0;
}

int Console_PostOperate(int code, int busy_ms, int answer_ms, int *state)
{
    using Clock = std::chrono::steady_clock;
    // The mailbox is two bytes of shared memory with no way to be woken:
    // the contract is to look again after a short sleep.
    auto deadline = Clock::now() + std::chrono::milliseconds(busy_ms);
    // The first wait covers another request that is still pending, which posting now would
    // overwrite. The state is polled every 10 microseconds for up to busy_ms.
    while (GetMonitorOperateState() == OPERATE_STATE_PENDING) {
        if (Clock::now() > deadline)
            return CONSOLE_OPERATE_BUSY;
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    SetMonitorOperate(static_cast<uint8_t>(code));
    deadline = Clock::now() + std::chrono::milliseconds(answer_ms);
    // The second wait lasts while the state reads pending, polled every 10 milliseconds for up to
    // answer_ms. On a timeout the code stays posted.
    while (GetMonitorOperateState() == OPERATE_STATE_PENDING) {
        if (Clock::now() > deadline)
            return CONSOLE_OPERATE_NO_ANSWER;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *state = GetMonitorOperateState();
    return CONSOLE_OPERATE_DONE;
}
