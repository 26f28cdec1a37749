/*
 * Works out which differential message group a controller's command text selects and which of that
 * group's messages it enables, then stores the result in the NTRIP server block. The text is split
 * at CR LF into lower-cased lines. Only lines that start with "log " and name a known message word
 * count. DiffOutput_Apply makes two passes over those lines: the first finds the deciding group,
 * and the second sets that group's enable bytes through its Slot table. DiffOutput_Infer wraps
 * Apply in a read, write-back and publish of the shared-memory block.
 */
#include "bluetooth/bt_diff_output.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/items.h"
#include "core/log.h"
#include "core/share_memory.h"

static int debug = 1;

namespace {


// Maps a message word to the index of its enable entry in a group's array. A word listed twice, as
// "rtcm1819" is in kR23, enables both of its entries.
struct Slot {
    const char *word;
    int slot;
};

// Slots in the order of each group's default contents.
constexpr Slot kR23[] = {{"rtcm1", 0},    {"rtcm3", 1},    {"rtcm9", 2},  {"rtcm31", 3}, {"rtcm59", 4},
                         {"rtcm42", 5},   {"rtcm1819", 6}, {"rtcm1819", 7}, {"rtcm41", 8}};
constexpr Slot kR30[] = {{"rtcm1002", 0}, {"rtcm1004", 1}, {"rtcm1005", 2}, {"rtcm1006", 3}, {"rtcm1007", 4},
                         {"rtcm1008", 5}, {"rtcm1010", 6}, {"rtcm1012", 7}, {"rtcm1019", 8}, {"rtcm1020", 9},
                         {"rtcm1033", 10}, {"rtcm1104", 11}, {"rtcm1230", 12}};
// The same word can sit in more than one table ("rtcm1005", "rtcm1033" and "rtcm1230" are in both
// kR30 and kR32). Only the decided group's table is used when entries are set.
constexpr Slot kR32[] = {{"rtcm1074", 0}, {"rtcm1075", 1}, {"rtcm1084", 2}, {"rtcm1085", 3}, {"rtcm1094", 4},
                         {"rtcm1095", 5}, {"rtcm1124", 6}, {"rtcm1125", 7}, {"rtcm1005", 8}, {"rtcm1033", 9},
                         {"rtcm1230", 10}, {"rtcm4011", 11}, {"rtcm1114", 12}, {"rtcm1044", 13}, {"rtcm1115", 14}};
constexpr Slot kCmr[] = {{"cmrrefb", 0}, {"cmrobsb", 1}};

// The words that decide the group, tried in this order for each line.  The
// station messages 1005, 1033 and 1230 decide nothing.
struct Detect {
    int type;
    const char *words[10];
};
// Order matters: within one line the first entry whose words appear wins, so a line naming both an
// R32 word and an R30 word selects R32.
constexpr Detect kDetect[] = {
    {DS_GROUP_R32, {"rtcm1074", "rtcm1075", "rtcm1084", "rtcm1085", "rtcm1094", "rtcm1095", "rtcm1114", "rtcm1044",
                    "rtcm1115", nullptr}},
    {DS_GROUP_R30, {"rtcm1004", "rtcm1006", "rtcm1008", "rtcm1012", "rtcm1020", "rtcm1104", nullptr}},
    {DS_GROUP_R23, {"rtcm1", "rtcm3", "rtcm9", "rtcm31", "rtcm59", "rtcm19", "rtcm41", nullptr}},
    {DS_GROUP_CMR, {"cmrrefb", "cmrobsb", nullptr}},
};

struct Group {
    DSMsgEntry *entries;
    int capacity;
    const Slot *slots;
    int slot_count;
};

// A type other than the four groups yields a Group with null entries, which DiffOutput_Apply takes
// as "change nothing".
Group GroupOf(DSConfigDiff *s, int type)
{
    switch (type) {
    case DS_GROUP_R23: return {s->R23, DS_CAP_R23, kR23, static_cast<int>(std::size(kR23))};
    case DS_GROUP_R30: return {s->R30, DS_CAP_R30, kR30, static_cast<int>(std::size(kR30))};
    case DS_GROUP_R32: return {s->R32, DS_CAP_R32, kR32, static_cast<int>(std::size(kR32))};
    case DS_GROUP_CMR: return {s->CMR, DS_CAP_CMR, kCmr, static_cast<int>(std::size(kCmr))};
    default: return {nullptr, 0, nullptr, 0};
    }
}

// The log lines of the text, lower-cased (the board takes either case).
template <typename F>
void ForEachLogLine(const char *text, int length, F each)
{
    // Splits only at CR LF, so a lone LF stays inside its line, and a last piece without CR LF is
    // still handed on.
    std::string_view s(text, static_cast<size_t>(length));
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find("\r\n", start);
        size_t stop = end == std::string_view::npos ? s.size() : end;
        std::string line(s.substr(start, stop - start));
        for (char &c : line)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (DiffOutput_IsLogLine(line.data(), static_cast<int>(line.size())))
            each(line);
        if (end == std::string_view::npos)
            break;
        start = end + 2;
    }
}

bool NamesAny(const std::string &line, const char *const *words)
{
    for (; *words; ++words)
        if (DiffOutput_NamesWord(line.data(), static_cast<int>(line.size()), *words))
            return true;
    return false;
}

}  // namespace

int DiffOutput_NamesWord(const char *line, int length, const char *word)
{
    if (!line || length <= 0 || !word || !*word)
        return 0;
    std::string_view s(line, static_cast<size_t>(length));
    size_t w = std::strlen(word);
    // Tries every occurrence, not only the first. For "rtcm3" in "log rtcm31 rtcm3", the first hit
    // is followed by '1' and rejected, and the second ends the line and is accepted. The character
    // before the word is not checked, and matching is case-sensitive, so callers pass lower-cased
    // lines.
    for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
        size_t end = at + w;
        if (end >= s.size() || s[end] < '0' || s[end] > '9')
            return 1;
    }
    return 0;
}

int DiffOutput_IsLogLine(const char *line, int length)
{
    if (!line || length <= 0)
        return 0;
    std::string_view s(line, static_cast<size_t>(length));
    size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos || s.size() - first < 4)
        return 0;
    std::string head(s.substr(first, 4));
    for (char &c : head)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (head != "log ")
        return 0;
    std::string lower(s);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const Detect &d : kDetect)
        if (NamesAny(lower, d.words))
            return 1;
    // The Slot tables add words that no Detect entry holds (for example "rtcm1005", "rtcm1125",
    // "rtcm1819"), so a line logging only these still counts as a log line.
    for (const Slot &slot : kR23)
        if (DiffOutput_NamesWord(lower.data(), static_cast<int>(lower.size()), slot.word))
            return 1;
    for (const Slot &slot : kR30)
        if (DiffOutput_NamesWord(lower.data(), static_cast<int>(lower.size()), slot.word))
            return 1;
    for (const Slot &slot : kR32)
        if (DiffOutput_NamesWord(lower.data(), static_cast<int>(lower.size()), slot.word))
            return 1;
    return 0;
}

int DiffOutput_Apply(DSConfigDiff *selection, const char *text, int length)
{
    int type = selection->hdr.Type;
    bool decided = false;
    // First pass: the first log line holding any Detect word fixes the type, and every later line
    // is ignored. With no such line, the stored type stays.
    ForEachLogLine(text, length, [&](const std::string &line) {
        for (const Detect &d : kDetect) {
            if (decided)
                return;
            if (NamesAny(line, d.words)) {
                type = d.type;
                decided = true;
            }
        }
    });
    Group group = GroupOf(selection, type);
    if (!group.entries) {
        LOG_INFO("differential output: type %d is none of R23, R30, R32, CMR: no group changed", type);
        return type;
    }
    // The whole group is cleared before the second pass, so messages the text does not name end up
    // disabled; the other groups keep their bytes.
    for (int i = 0; i < group.capacity; ++i)
        group.entries[i].Enable = 0;
    // For "log com2 rtcm1074 ontime 1\r\nlog com2 rtcm1005 ontime 10", the type becomes R32 and
    // only entries 0 and 8 are set.
    ForEachLogLine(text, length, [&](const std::string &line) {
        for (int k = 0; k < group.slot_count; ++k)
            if (DiffOutput_NamesWord(line.data(), static_cast<int>(line.size()), group.slots[k].word))
                group.entries[group.slots[k].slot].Enable = 1;
    });
    selection->hdr.Type = static_cast<int8_t>(type);
    return type;
}

int DiffOutput_Infer(const char *text, int length)
{
    // Read-modify-write of the whole server block: fields that Apply does not touch are written
    // back as they were read.
    NtripServerBlock server{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &server);
    int type = DiffOutput_Apply(&server.DS, text, length);
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &server);
    uint8_t one = 1, zero = 0;
    // The monitor items are set and the operation is posted even when Apply changed no group.
    SetMonitorParaToShareMemory(MONITOR_NTRIP_SERVER_STATE, &one);
    SetMonitorParaToShareMemory(MONITOR_NTRIP_CLIENT_STATE, &zero);
    PostMonitorOperate(OP_NTRIP_SERVER);
    LOG_INFO("differential output from the controller's log lines: type %d, operation 58", type);
    return type;
}
