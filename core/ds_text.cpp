/*
 * Reads and writes data-stream selections as text lines of the configuration file. A selection
 * block is a 4-byte header followed directly by the groups of its output kind. The group tables
 * list each kind's groups in storage order with their capacities. Reader and writer both step
 * through the entries by whole capacities, so the tables must match the order and sizes of the
 * structures in ds_config.h. Each block is two header lines ("-DS-EN", "-DS-TYPE"), then three
 * lines per group: IDs, intervals and enable flags.
 */
#include "core/ds_text.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/config_line.h"
#include "core/log.h"
#include "core/ascii_fields.h"

namespace {

// In the full block, NMEA starts after the header at 4 and EPH at 4 + 15*12 = 184, the offsets
// that ds_config.h asserts.
constexpr DSGroupInfo kFullGroups[] = {
    {DS_GROUP_NMEA, "NMEA", DS_CAP_NMEA},   {DS_GROUP_EPH, "EPH", DS_CAP_EPH},
    {DS_GROUP_R23, "R23", DS_CAP_R23},      {DS_GROUP_R30, "R30", DS_CAP_R30},
    {DS_GROUP_R32, "R32", DS_CAP_R32},      {DS_GROUP_CMR, "CMR", DS_CAP_CMR},
    {DS_GROUP_BINEX, "BINEX", DS_CAP_BINEX}, {DS_GROUP_QX, "QX", DS_CAP_QX},
    {DS_GROUP_WEATHER, "WEATHER", DS_CAP_WEATHER}, {DS_GROUP_CUSTOM, "CUSTOM", DS_CAP_CUSTOM},
};
constexpr DSGroupInfo kDiffGroups[] = {
    {DS_GROUP_R23, "R23", DS_CAP_R23}, {DS_GROUP_R30, "R30", DS_CAP_R30},
    {DS_GROUP_R32, "R32", DS_CAP_R32}, {DS_GROUP_CMR, "CMR", DS_CAP_CMR},
    {DS_GROUP_CUSTOM, "CUSTOM", DS_CAP_CUSTOM},
};
constexpr DSGroupInfo kRecordGroups[] = {
    {DS_GROUP_EPH, "EPH", DS_CAP_EPH},
    {DS_GROUP_CUSTOM, "CUSTOM", DS_CAP_CUSTOM},
};

// skip is the length of the output prefix: 4 for "COM1", "TCP1", "NRPS" or "REC1", and 5 for
// "Radio". The prefix text itself is not checked. A line that does not match leaves its header
// field as it was and still returns 0; only a failed read gives -1.
int ParseHeader(FILE *file, char *line, DSConfigHeader *header, size_t skip)
{
    if (!file || !line || !header)
        return -1;
    char buffer[256];
    if (!ConfigLine_Read(file, buffer, sizeof buffer)) {
        LOG_ERROR("read file fail!");
        return -1;
    }
    int enable = 0;
    if (std::strlen(buffer) > skip && std::sscanf(buffer + skip, "-DS-EN:%d", &enable) == 1)
        header->Enable = static_cast<uint8_t>(enable);
    if (!ConfigLine_Read(file, buffer, sizeof buffer)) {
        LOG_ERROR("read file fail!");
        return -1;
    }
    if (std::strlen(buffer) > skip)
        std::sscanf(buffer + skip, "-DS-TYPE:%hhd", &header->Type);
    (void)line;
    return 0;
}

// Number of entries from the first up to the first empty ID.
int UsedEntries(const DSMsgEntry *group, int capacity)
{
    // Example: IDs 1005, 1077, 0, 1230 give 2, and entries after the first empty slot are never
    // written.
    int n = 0;
    while (n < capacity && group[n].MsgID != 0)
        ++n;
    return n;
}

template <typename Value>
void AppendValues(char *out, size_t size, const DSMsgEntry *group, int count, Value value)
{
    // Appends after whatever out already holds (the key and suffix). snprintf returns the full
    // length even when it cuts the text, so used can pass size, which ends the loop.
    size_t used = std::strlen(out);
    for (int i = 0; i < count && used < size; ++i) {
        int n = std::snprintf(out + used, size - used, ",%d", value(group[i]));
        if (n < 0)
            return;
        used += static_cast<size_t>(n);
    }
}

}  // namespace

// count must not be null; it is written on every path, and is 0 for an unknown kind.
const DSGroupInfo *DS_GroupsOfKind(int kind, int *count)
{
    switch (kind) {
    case DS_OUTPUT_COM:
    case DS_OUTPUT_TCP:
        *count = static_cast<int>(std::size(kFullGroups));
        return kFullGroups;
    case DS_OUTPUT_NTRIP_SERVER:
    case DS_OUTPUT_RADIO:
        *count = static_cast<int>(std::size(kDiffGroups));
        return kDiffGroups;
    case DS_OUTPUT_RECORD:
        *count = static_cast<int>(std::size(kRecordGroups));
        return kRecordGroups;
    default:
        *count = 0;
        return nullptr;
    }
}

void DS_OutputPrefix(char *out, size_t size, int kind, int port)
{
    // The port is used only for COM, TCP and record outputs; NRPS and Radio ignore it.
    switch (kind) {
    case DS_OUTPUT_COM: std::snprintf(out, size, "COM%d", port); break;
    case DS_OUTPUT_TCP: std::snprintf(out, size, "TCP%d", port); break;
    case DS_OUTPUT_NTRIP_SERVER: std::snprintf(out, size, "NRPS"); break;
    case DS_OUTPUT_RECORD: std::snprintf(out, size, "REC%d", port); break;
    case DS_OUTPUT_RADIO: std::snprintf(out, size, "Radio"); break;
    default: std::snprintf(out, size, "XXXX"); break;
    }
}

int ParsingDSConfigPara(FILE *file, char *line, DSConfigHeader *header)
{
    return ParseHeader(file, line, header, 4);
}

int ParsingDSConfigPara_Radio(FILE *file, char *line, DSConfigHeader *header)
{
    return ParseHeader(file, line, header, 5);
}

int ParsingDSMessagePara(FILE *file, char *line, DSMsgEntry *group, int capacity)
{
    if (!file || !line || !group)
        return -1;
    int separators = 0;
    // which selects the line: 0 for IDs, 1 for intervals and 2 for enable flags, the order
    // CreateDSMessageParaAndWriteFile writes them in. A failed read is logged, and that field of
    // every entry is left as it was.
    for (int which = 0; which < 3; ++which) {
        if (!ConfigLine_Read(file, line, CONFIG_LINE_SIZE)) {
            LOG_ERROR("read file fail!");
            continue;
        }
        uint16_t index[ASCII_MAX_SEPARATORS];
        separators = Create_ASCII_Msg_Comma_Index(line, index);
        int values = separators - 1;  // the trailing comma closes the last value
        // Values past the capacity are dropped, and slots past the last value keep what they held.
        if (values > capacity)
            values = capacity;
        for (int k = 0; k < values; ++k) {
            int v = std::atoi(ASCII_Msg_Parameter_Extract(line, index, k + 1));
            switch (which) {
            case 0: group[k].MsgID = static_cast<uint16_t>(v); break;
            case 1: group[k].Interval = static_cast<int8_t>(v); break;
            default: group[k].Enable = static_cast<uint8_t>(v); break;
            }
        }
    }
    // The separator count of the last line that was read successfully.
    return separators;
}

int ParsingDSAllPara(FILE *file, char *line, void *ds, int kind)
{
    int count = 0;
    const DSGroupInfo *groups = DS_GroupsOfKind(kind, &count);
    if (!groups || !ds)
        return -1;
    // ds must point at the block that matches kind: DSConfigFull for COM and TCP, DSConfigDiff for
    // NTRIP server and radio, and DSConfigRecord for record. The header and group parsers' return
    // codes are ignored, so this returns 0 even when reads failed.
    auto *header = static_cast<DSConfigHeader *>(ds);
    if (kind == DS_OUTPUT_RADIO)
        ParsingDSConfigPara_Radio(file, line, header);
    else
        ParsingDSConfigPara(file, line, header);
    auto *entry = reinterpret_cast<DSMsgEntry *>(header + 1);
    for (int i = 0; i < count; ++i) {
        ParsingDSMessagePara(file, line, entry, groups[i].capacity);
        entry += groups[i].capacity;
    }
    return 0;
}

int WriteDSConfigPara(int fd, const DSConfigHeader *header, int kind, int port)
{
    if (fd < 0 || !header)
        return -1;
    char prefix[16];
    DS_OutputPrefix(prefix, sizeof prefix, kind, port);
    // The two header lines are written in the order ParseHeader reads them: enable, then type.
    if (ConfigLine_Write(fd, "%s-DS-EN:%d\r\n", prefix, header->Enable) < 0 ||
        ConfigLine_Write(fd, "%s-DS-TYPE:%d\r\n", prefix, header->Type) < 0)
        return -1;
    return 0;
}

void BuildDSMsgIDPara(char *out, size_t size, const DSMsgEntry *group, int count)
{
    AppendValues(out, size, group, count, [](const DSMsgEntry &e) { return static_cast<int>(e.MsgID); });
}

void BuildDSMsgIntervalPara(char *out, size_t size, const DSMsgEntry *group, int count)
{
    AppendValues(out, size, group, count, [](const DSMsgEntry &e) { return static_cast<int>(e.Interval); });
}

void BuildDSMsgAvailablePara(char *out, size_t size, const DSMsgEntry *group, int count)
{
    AppendValues(out, size, group, count, [](const DSMsgEntry &e) { return static_cast<int>(e.Enable); });
}

int CreateDSMessageParaAndWriteFile(int fd, const DSMsgEntry *group, const char *key, int capacity)
{
    if (fd < 0 || !group || !key)
        return -1;
    int count = UsedEntries(group, capacity);
    using Builder = void (*)(char *, size_t, const DSMsgEntry *, int);
    const struct {
        const char *suffix;
        Builder build;
    } lines[] = {{":", BuildDSMsgIDPara}, {"-T:", BuildDSMsgIntervalPara}, {"-E:", BuildDSMsgAvailablePara}};
    // Example: key "COM1-DS-NMEA" with IDs 1005 and 1077 gives "COM1-DS-NMEA:,1005,1077,", then
    // "-T:" and "-E:" lines covering the same two entries; an empty group gives "COM1-DS-NMEA:,".
    for (const auto &l : lines) {
        char text[CONFIG_LINE_SIZE];
        std::snprintf(text, sizeof text, "%s%s", key, l.suffix);
        // Four bytes are held back so that the text plus the ",\r\n" written after it fits within
        // CONFIG_LINE_SIZE, the buffer size the reader uses.
        l.build(text, sizeof text - 4, group, count);
        if (ConfigLine_Write(fd, "%s,\r\n", text) < 0)
            return -1;
    }
    return 0;
}

int WriteDevDSMessagePara(int fd, const void *ds, int kind, int port)
{
    int count = 0;
    const DSGroupInfo *groups = DS_GroupsOfKind(kind, &count);
    if (!groups || !ds || fd < 0)
        return -1;
    char prefix[16];
    DS_OutputPrefix(prefix, sizeof prefix, kind, port);
    const auto *entry = reinterpret_cast<const DSMsgEntry *>(static_cast<const DSConfigHeader *>(ds) + 1);
    for (int i = 0; i < count; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "%s-DS-%s", prefix, groups[i].key);
        // On a failed write this returns -1, with the earlier lines already written.
        if (CreateDSMessageParaAndWriteFile(fd, entry, key, groups[i].capacity) < 0)
            return -1;
        // Advances by the full capacity, not by the used count, to reach the next group's storage.
        entry += groups[i].capacity;
    }
    return 0;
}
