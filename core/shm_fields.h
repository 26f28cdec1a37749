// Names of the shared-memory items and of the fields inside them, with their
// types, so that a person (or any code) can read and change a setting by name
// ("TCP1.WorkMode", "NtripClient.MountPoint", "CardFreeSpace") instead of by
// item number and byte offset.  The offsets come from the record structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum ShmSegment {
    SHM_SEGMENT_CONFIG = 0,
    SHM_SEGMENT_MONITOR = 1,
    SHM_SEGMENT_GNSS = 2,
};

enum class ShmFieldType {
    U8,
    I8,
    U16,
    I32,
    U32,
    F32,
    F64,
    Char,        // one character ("N", "E")
    Text,        // NUL-terminated text in `size` bytes
    IP4,         // four i32, dotted
    MAC,         // six i32, one per byte, written as hex pairs
    Bytes,       // raw, shown as hex
    DSIds,       // message IDs of a data-stream group of `size` entries
    DSIntervals, // interval codes of the same entries
    DSEnables,   // enable bytes of the same entries
    DSType,      // selected group type: a number 1..10 or a group name
};

struct ShmField {
    std::string name;   // "TCP1.WorkMode"; a one-field item's field carries the item's name
    std::string alias;  // a second accepted name ("TCP1.Enable" for "TCP1.DS-EN"), or empty
    int offset;         // from the start of the item
    ShmFieldType type;
    int size;           // bytes for Text and Bytes, entries for the DS group types
};

struct ShmItemInfo {
    int item;
    std::string name;
    std::string alias;  // an older name, or empty
    std::vector<ShmField> fields;
};

// Every named item of a segment, in item order.
const std::vector<ShmItemInfo> &ShmItems(int segment);
// The item with that name (either case) or number text; null when none.
const ShmItemInfo *ShmItem_Find(int segment, const std::string &name_or_number);
const ShmItemInfo *ShmItem_ByNumber(int segment, int item);
// A field by its name or alias (either case); *item receives its item.
const ShmField *ShmField_Find(int segment, const std::string &name, const ShmItemInfo **item);

// The field's value in the item's bytes, as text that ShmField_Parse accepts.
// `item_size` bounds every read.
std::string ShmField_Format(const ShmField &field, const uint8_t *item, size_t item_size);
// Stores text into the field inside the item's bytes.  Returns 0, or -1 with
// the reason in *error (the bytes are then unchanged).  `terminated_text`
// false lets a text fill its whole field (the GNSS information texts).
int ShmField_Parse(const ShmField &field, const std::string &text, uint8_t *item, size_t item_size,
                   std::string *error, bool terminated_text = true);
// Short description of the type, for listings ("i32", "text 33", "ip4", ...).
std::string ShmField_TypeName(const ShmField &field);
