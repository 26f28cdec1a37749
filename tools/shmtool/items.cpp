// Items and fields: list, get and set, by number or by name.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/shmtool/shmtool.h"

ShareMemoryItem Shmtool_Layout(int segment, int item, int *access)
{
    *access = 3;
    switch (segment) {
    case SHM_SEGMENT_CONFIG:
        if (item == 41 || item == 42)
            *access = 1;
        return ConfigItemLayout(item);
    case SHM_SEGMENT_MONITOR: return MonitorItemLayout(item, access);
    default: return GNSSInfoItemLayout(item);
    }
}

int Shmtool_Read(int segment, int item, std::vector<uint8_t> &out)
{
    switch (segment) {
    case SHM_SEGMENT_CONFIG: return GetReceiverConfigParaFromShareMemory(item, out.data());
    case SHM_SEGMENT_MONITOR: return GetMonitorParaFromShareMemory(item, out.data());
    default: return GetGNSSInfoFromShareMemory(item, out.data());
    }
}

int Shmtool_Write(int segment, int item, const std::vector<uint8_t> &data)
{
    switch (segment) {
    case SHM_SEGMENT_CONFIG: return SetReceiverConfigParaToShareMemory(item, data.data());
    case SHM_SEGMENT_MONITOR: return SetMonitorParaToShareMemory(item, data.data());
    default: return SetGNSSInfoToShareMemory(item, data.data());
    }
}

bool Shmtool_ParseSegment(const char *text, int *segment)
{
    if (!std::strcmp(text, "config"))
        *segment = SHM_SEGMENT_CONFIG;
    else if (!std::strcmp(text, "monitor"))
        *segment = SHM_SEGMENT_MONITOR;
    else if (!std::strcmp(text, "gnss"))
        *segment = SHM_SEGMENT_GNSS;
    else
        return false;
    return true;
}

namespace {

const char *SegmentName(int segment)
{
    return segment == SHM_SEGMENT_CONFIG ? "config" : segment == SHM_SEGMENT_MONITOR ? "monitor" : "gnss";
}

void UnknownName(int segment, const char *name)
{
    if (std::strchr(name, '.'))
        std::fprintf(stderr, "unknown field '%s'; see 'shmtool fields %s'\n", name, SegmentName(segment));
    else
        std::fprintf(stderr, "unknown item '%s'; see 'shmtool list %s' and 'shmtool fields %s'\n", name,
                     SegmentName(segment), SegmentName(segment));
}

// An item the tool knows by number, named or not.
bool ParseItem(int segment, const char *text, int *item)
{
    if (const ShmItemInfo *info = ShmItem_Find(segment, text)) {
        *item = info->item;
        return true;
    }
    char *end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (!*text || *end != '\0')
        return false;
    *item = static_cast<int>(n);
    return true;
}

bool IsText(const ShmItemInfo *info)
{
    return info && info->fields.size() == 1 && info->fields[0].type == ShmFieldType::Text;
}

bool IsSingle(const ShmItemInfo *info)
{
    return info && info->fields.size() == 1 && info->fields[0].offset == 0;
}

void PrintBytes(const std::vector<uint8_t> &bytes)
{
    size_t used = bytes.size();
    while (used > 0 && bytes[used - 1] == 0)
        --used;
    if (bytes.size() <= 64) {
        for (uint8_t b : bytes)
            std::printf("%02x", b);
        std::printf("\n");
        return;
    }
    for (size_t row = 0; row < used; row += 32) {
        std::printf("%6zu  ", row);
        for (size_t i = row; i < row + 32 && i < used; ++i)
            std::printf("%02x", bytes[i]);
        std::printf("\n");
    }
    if (used < bytes.size())
        std::printf("%6zu  (%zu zero bytes to the end)\n", used, bytes.size() - used);
}

bool ReadItem(int segment, int item, std::vector<uint8_t> *bytes, bool quiet = false)
{
    int access = 0;
    ShareMemoryItem where = Shmtool_Layout(segment, item, &access);
    if (where.size == 0 || !(access & 1)) {
        if (!quiet)
            std::fprintf(stderr, "item %d cannot be read from the %s segment\n", item, SegmentName(segment));
        return false;
    }
    bytes->assign(static_cast<size_t>(where.size), 0);
    Shmtool_Read(segment, item, *bytes);
    return true;
}

void PrintFields(const ShmItemInfo &info, const std::vector<uint8_t> &bytes)
{
    for (const ShmField &field : info.fields)
        std::printf("%s = %s\n", field.name.c_str(), ShmField_Format(field, bytes.data(), bytes.size()).c_str());
}

// One item as it always was: header, bytes, and its value or text.
int PrintItem(int segment, int item, bool hex)
{
    std::vector<uint8_t> bytes;
    if (!ReadItem(segment, item, &bytes))
        return 2;
    int access = 0;
    ShareMemoryItem where = Shmtool_Layout(segment, item, &access);
    const ShmItemInfo *info = ShmItem_ByNumber(segment, item);
    if (info && !IsSingle(info)) {
        if (hex) {
            std::printf("item %d %s: %d bytes at offset %d\n", item, info->name.c_str(), where.size, where.offset);
            PrintBytes(bytes);
        }
        PrintFields(*info, bytes);
        return 0;
    }
    std::printf("item %d%s%s: %d bytes at offset %d\n", item, info ? " " : "", info ? info->name.c_str() : "", where.size,
                where.offset);
    PrintBytes(bytes);
    if (IsText(info)) {
        std::string text(reinterpret_cast<const char *>(bytes.data()),
                         strnlen(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
        std::printf("text: \"%s\"\n", text.c_str());
    } else if (info && info->fields[0].type != ShmFieldType::Bytes) {
        std::printf("value: %s\n", ShmField_Format(info->fields[0], bytes.data(), bytes.size()).c_str());
    } else if (!info && (where.size == 1 || where.size == 4)) {
        int32_t v = bytes[0];
        if (where.size == 4)
            std::memcpy(&v, bytes.data(), 4);
        std::printf("value: %d\n", v);
    }
    return 0;
}

bool ParseHex(const std::string &text, std::vector<uint8_t> &out)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits += c;
    }
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

// set SEGMENT ITEM HEX | --text T | --int N | --hex HEX: the whole item from its first byte.
int SetItemRaw(int segment, int item, int argc, char **argv)
{
    int access = 0;
    ShareMemoryItem where = Shmtool_Layout(segment, item, &access);
    if (where.size == 0 || !(access & 2)) {
        std::fprintf(stderr, "item %d cannot be written in the %s segment\n", item, SegmentName(segment));
        return 2;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(where.size)), given;
    if (access & 1)
        Shmtool_Read(segment, item, bytes);
    if (argc >= 2 && !std::strcmp(argv[0], "--text")) {
        size_t n = std::strlen(argv[1]);
        if (n >= static_cast<size_t>(where.size) && segment != SHM_SEGMENT_GNSS) {
            std::fprintf(stderr, "text too long: item %d holds %d characters\n", item, where.size - 1);
            return 2;
        }
        std::fill(bytes.begin(), bytes.end(), 0);
        std::memcpy(bytes.data(), argv[1], std::min(n, bytes.size()));
    } else if (argc >= 2 && !std::strcmp(argv[0], "--int")) {
        char *end = nullptr;
        long v = std::strtol(argv[1], &end, 0);
        if (!*argv[1] || *end) {
            std::fprintf(stderr, "--int needs a number, not '%s'\n", argv[1]);
            return 2;
        }
        if (where.size == 1) {
            bytes[0] = static_cast<uint8_t>(v);
        } else if (where.size == 4) {
            int32_t w = static_cast<int32_t>(v);
            std::memcpy(bytes.data(), &w, 4);
        } else {
            std::fprintf(stderr, "--int needs a 1- or 4-byte item (item %d has %d bytes)\n", item, where.size);
            return 2;
        }
    } else if (argc >= 1 && ParseHex(!std::strcmp(argv[0], "--hex") && argc >= 2 ? argv[1] : argv[0], given)) {
        if (given.size() > bytes.size()) {
            std::fprintf(stderr, "%zu bytes given, item %d has %d\n", given.size(), item, where.size);
            return 2;
        }
        std::copy(given.begin(), given.end(), bytes.begin());
    } else {
        std::fprintf(stderr, "set needs HEX, --text TEXT or --int N for a whole item, or a field name and a value\n");
        return 2;
    }
    Shmtool_Write(segment, item, bytes);
    return !(access & 1) || PrintItem(segment, item, false) == 0 ? 0 : 1;
}

struct PendingItem {
    std::vector<uint8_t> bytes;
    std::vector<const ShmField *> changed;
};

// set SEGMENT NAME VALUE [NAME VALUE ...]: each item is read once, changed and
// written back once; nothing is written when any value is refused.
int SetFields(int segment, int argc, char **argv)
{
    if (argc % 2) {
        std::fprintf(stderr, "set needs NAME VALUE pairs; '%s' has no value\n", argv[argc - 1]);
        return 2;
    }
    std::map<int, PendingItem> pending;
    for (int i = 0; i < argc; i += 2) {
        const ShmItemInfo *info = nullptr;
        const ShmField *field = ShmField_Find(segment, argv[i], &info);
        if (!field) {
            std::fprintf(stderr, "unknown field '%s'; see 'shmtool fields %s'\n", argv[i], SegmentName(segment));
            return 2;
        }
        int access = 0;
        ShareMemoryItem where = Shmtool_Layout(segment, info->item, &access);
        if (!(access & 2)) {
            std::fprintf(stderr, "%s cannot be written\n", field->name.c_str());
            return 2;
        }
        auto [at, fresh] = pending.try_emplace(info->item);
        if (fresh) {
            at->second.bytes.assign(static_cast<size_t>(where.size), 0);
            if (access & 1)
                Shmtool_Read(segment, info->item, at->second.bytes);
        }
        std::string error;
        if (ShmField_Parse(*field, argv[i + 1], at->second.bytes.data(), at->second.bytes.size(), &error,
                           segment != SHM_SEGMENT_GNSS) != 0) {
            std::fprintf(stderr, "%s: %s\n", field->name.c_str(), error.c_str());
            return 2;
        }
        at->second.changed.push_back(field);
    }
    int rc = 0;
    for (auto &[item, change] : pending) {
        Shmtool_Write(segment, item, change.bytes);
        std::vector<uint8_t> back;
        if (!ReadItem(segment, item, &back, true))
            continue;
        for (const ShmField *field : change.changed) {
            std::string want = ShmField_Format(*field, change.bytes.data(), change.bytes.size());
            std::string got = ShmField_Format(*field, back.data(), back.size());
            std::printf("%s = %s\n", field->name.c_str(), got.c_str());
            if (got != want)
                rc = 1;
        }
    }
    return rc;
}

}  // namespace

int Shmtool_List(int segment)
{
    std::printf("%5s  %-24s %7s %6s  %s\n", "item", "name", "offset", "size", "access");
    for (int item = 0; item < 64; ++item) {
        int access = 0;
        ShareMemoryItem where = Shmtool_Layout(segment, item, &access);
        if (where.size == 0)
            continue;
        const ShmItemInfo *info = ShmItem_ByNumber(segment, item);
        std::string name = info ? info->name : "-";
        if (info && info->fields.size() > 1)
            name += " (" + std::to_string(info->fields.size()) + " fields)";
        std::printf("%5d  %-24s %7d %6d  %s%s\n", item, name.c_str(), where.offset, where.size, (access & 1) ? "r" : "",
                    (access & 2) ? "w" : "");
    }
    return 0;
}

int Shmtool_Fields(int segment, const char *item_text)
{
    const ShmItemInfo *only = nullptr;
    if (item_text && !(only = ShmItem_Find(segment, item_text))) {
        std::fprintf(stderr, "unknown item '%s'; see 'shmtool list %s'\n", item_text, SegmentName(segment));
        return 2;
    }
    std::printf("%-32s %5s %7s  %s\n", "field", "item", "offset", "type");
    for (const ShmItemInfo &info : ShmItems(segment)) {
        if (only && &info != only)
            continue;
        int access = 0;
        ShareMemoryItem where = Shmtool_Layout(segment, info.item, &access);
        for (const ShmField &field : info.fields) {
            std::string type = ShmField_TypeName(field);
            if (!field.alias.empty())
                type += ", also " + field.alias;
            if (!(access & 2))
                type += ", read only";
            std::printf("%-32s %5d %7d  %s\n", field.name.c_str(), info.item, where.offset + field.offset, type.c_str());
        }
    }
    return 0;
}

int Shmtool_Get(int segment, int argc, char **argv)
{
    bool hex = false;
    std::vector<const char *> names;
    for (int i = 0; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--hex"))
            hex = true;
        else
            names.push_back(argv[i]);
    }
    if (names.empty()) {
        // The whole segment, field by field.
        for (const ShmItemInfo &info : ShmItems(segment)) {
            std::vector<uint8_t> bytes;
            if (ReadItem(segment, info.item, &bytes, true))
                PrintFields(info, bytes);
        }
        return 0;
    }
    int rc = 0;
    for (const char *name : names) {
        int item = 0;
        const ShmItemInfo *info = nullptr;
        const ShmField *field = ShmField_Find(segment, name, &info);
        if (field && !IsSingle(info)) {
            std::vector<uint8_t> bytes;
            if (!ReadItem(segment, info->item, &bytes))
                return 2;
            std::printf("%s = %s\n", field->name.c_str(), ShmField_Format(*field, bytes.data(), bytes.size()).c_str());
        } else if (ParseItem(segment, name, &item)) {
            rc = std::max(rc, PrintItem(segment, item, hex));
        } else {
            UnknownName(segment, name);
            return 2;
        }
    }
    return rc;
}

int Shmtool_Set(int segment, int argc, char **argv)
{
    if (argc < 1) {
        std::fprintf(stderr, "set needs an item or a field\n");
        return 2;
    }
    const ShmItemInfo *info = nullptr;
    const ShmField *field = ShmField_Find(segment, argv[0], &info);
    bool raw_form = argc >= 2 && argv[1][0] == '-' && argv[1][1] == '-';
    if (field && !raw_form)
        return SetFields(segment, argc, argv);
    int item = 0;
    if (!ParseItem(segment, argv[0], &item)) {
        UnknownName(segment, argv[0]);
        return 2;
    }
    return SetItemRaw(segment, item, argc - 1, argv + 1);
}
