// The source-table parser over any text: entries stay terminated within
// their 64 bytes, the text form within its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/ntrip_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char entries[SOURCE_TABLE_ENTRIES][SOURCE_TABLE_ENTRY_SIZE];
    static char text[SOURCE_TABLE_TEXT_SIZE];
    // Entries hold no NUL before the parser writes them, so that one it left
    // unterminated shows.  The parser writes only the entries it counts:
    // only those of the last input need filling again.
    static int written = SOURCE_TABLE_ENTRIES;
    std::memset(entries, 0x55, static_cast<size_t>(written) * SOURCE_TABLE_ENTRY_SIZE);
    size_t text_length = 0;
    int count = SourceTable_Parse(reinterpret_cast<const char *>(data), size, entries, text, sizeof text, &text_length);
    if (count < 0 || count > SOURCE_TABLE_ENTRIES || text_length >= sizeof text || text[text_length] != '\0')
        __builtin_trap();
    written = count;
    for (int i = 0; i < count; ++i)
        if (!std::memchr(entries[i], '\0', SOURCE_TABLE_ENTRY_SIZE))
            __builtin_trap();
    // The field helpers on the input as one line.
    char line[1024];
    size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
    std::memcpy(line, data, n);
    line[n] = '\0';
    int index[SOURCE_TABLE_MAX_SEPARATORS];
    int separators = CreatSourceTableSemicolonsIndex(line, index);
    for (int k = 0; k <= separators + 1; ++k) {
        char field[SOURCE_TABLE_ENTRY_SIZE];
        int length = SourceTableListExtract(line, index, separators, k, field, sizeof field);
        if (length < 0 || length >= static_cast<int>(sizeof field) || std::strlen(field) > static_cast<size_t>(length))
            __builtin_trap();
    }
    return 0;
}
