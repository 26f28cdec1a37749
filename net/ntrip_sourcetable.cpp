// The caster's source table: the list of mount points for the web server and
// its text form for the command channels.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/share_memory.h"
#include "net/ntrip_client.h"
#include "platform/platform.h"

static int debug = 0;

// Each entry is a NUL-terminated "mount/format/navigation/network/" string built by AppendFields.
// The whole array is zeroed and refilled on each read, and is handed to the monitor share memory
// as one block, so its size has to stay as asserted.
char SourceTable[SOURCE_TABLE_ENTRIES][SOURCE_TABLE_ENTRY_SIZE];
static_assert(sizeof SourceTable == 12800, "monitor item 13");

namespace {

// Guards SourceTable, table_text, table_text_length and table_generation. table_read waits on this
// mutex, so a waiter sees the generation change only after the new table is complete.
std::mutex table_mutex;
char table_text[SOURCE_TABLE_TEXT_SIZE];
size_t table_text_length = 0;
// Tables read since start, and the waiters for the next one.
uint64_t table_generation = 0;
std::condition_variable table_read;
// Set by a command channel that wants the caster's table: the next client
// thread fetches it whatever operation is pending by then.
std::atomic<bool> table_wanted{false};
// A line of this length or longer cannot be copied with its NUL, so SourceTable_Parse skips it and
// does not count it.
constexpr size_t kLineSize = 1024;
// The check runs before each 4096-byte read, so the text kept can pass this limit by less than one
// chunk.
constexpr size_t kTableMaxBytes = 1u << 20;  // what the fetch keeps at most

bool StartsWith(const char *line, const char *prefix)
{
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

// "a/b/c/d/" into a list entry, cut to fit with its NUL.
void AppendFields(char *entry, std::initializer_list<const char *> fields)
{
    // Each field is followed by '/', and the result is cut at SOURCE_TABLE_ENTRY_SIZE-1
    // characters. A field that fills the entry loses its slash, and any later fields are dropped.
    // Example: {"MP1","RTCM 3","GPS","NET"} gives "MP1/RTCM 3/GPS/NET/".
    size_t used = 0;
    for (const char *field : fields) {
        for (const char *c = field; *c && used < SOURCE_TABLE_ENTRY_SIZE - 1; ++c)
            entry[used++] = *c;
        if (used < SOURCE_TABLE_ENTRY_SIZE - 1)
            entry[used++] = '/';
    }
    entry[used] = '\0';
}

}  // namespace

// Records the positions of the first SOURCE_TABLE_MAX_SEPARATORS semicolons; fields after the last
// recorded one cannot be reached. Example: "STR;MP1;id;RTCM" gives index {3,7,10} and returns 3.
int CreatSourceTableSemicolonsIndex(const char *line, int index[SOURCE_TABLE_MAX_SEPARATORS])
{
    int count = 0;
    for (int i = 0; line[i] != '\0' && count < SOURCE_TABLE_MAX_SEPARATORS; ++i)
        if (line[i] == ';')
            index[count++] = i;
    return count;
}

// Field n is the text after the n-th semicolon. It runs to the next semicolon, or for the last one
// to CR, LF or NUL. Example: "STR;MP1;id;RTCM\r\n" with index {3,7,10}: n=1 starts at 4 with
// length 7-3-1=3, giving "MP1"; n=3 gives "RTCM". An n out of range leaves out empty and returns
// 0, and size 0 returns -1.
int SourceTableListExtract(const char *line, const int *index, int count, int n, char *out, size_t size)
{
    if (size == 0)
        return -1;
    out[0] = '\0';
    if (n < 1 || n > count)
        return 0;
    const char *start = line + index[n - 1] + 1;
    size_t length = (n < count) ? static_cast<size_t>(index[n] - index[n - 1] - 1) : std::strcspn(start, "\r\n");
    if (length >= size)
        length = size - 1;
    std::memcpy(out, start, length);
    out[length] = '\0';
    return static_cast<int>(length);
}

// Splits the data at '\n' and stops at a line starting with END or when SOURCE_TABLE_ENTRIES
// records are taken. Only STR lines count. Each one fills one list entry and appends
// "STR;mount\r\n" to text. A record whose text line no longer fits still gets its entry and is
// counted.
int SourceTable_Parse(const char *data, size_t size, char entries[][SOURCE_TABLE_ENTRY_SIZE], char *text,
                      size_t text_size, size_t *text_length)
{
    int count = 0;
    size_t used = 0;
    if (text_size > 0)
        text[0] = '\0';
    size_t at = 0;
    while (count < SOURCE_TABLE_ENTRIES && at < size) {
        const char *start = data + at;
        const char *newline = static_cast<const char *>(std::memchr(start, '\n', size - at));
        // A last line with no newline runs to the end of the data.
        size_t length = newline ? static_cast<size_t>(newline - start) + 1 : size - at;
        at += length;
        // A line as long as the line buffer is no record of ours.
        if (length >= kLineSize)
            continue;
        char line[kLineSize];
        std::memcpy(line, start, length);
        line[length] = '\0';
        // Text after a NUL byte is not part of the line.
        if (StartsWith(line, "END"))
            break;
        if (!StartsWith(line, "STR"))
            continue;
        int index[SOURCE_TABLE_MAX_SEPARATORS];
        int separators = CreatSourceTableSemicolonsIndex(line, index);
        char mount[SOURCE_TABLE_ENTRY_SIZE], format[SOURCE_TABLE_ENTRY_SIZE];
        char navigation[SOURCE_TABLE_ENTRY_SIZE], network[SOURCE_TABLE_ENTRY_SIZE];
        // Field numbers count semicolons, so 1 is the field right after "STR;".
        SourceTableListExtract(line, index, separators, 1, mount, sizeof mount);
        SourceTableListExtract(line, index, separators, 3, format, sizeof format);
        SourceTableListExtract(line, index, separators, 6, navigation, sizeof navigation);
        SourceTableListExtract(line, index, separators, 7, network, sizeof network);
        AppendFields(entries[count], {mount, format, navigation, network});
        char text_line[SOURCE_TABLE_ENTRY_SIZE + 8];
        int n = std::snprintf(text_line, sizeof text_line, "STR;%s\r\n", mount);
        // The strict "<" keeps a byte free for the terminating NUL.
        if (n > 0 && used + static_cast<size_t>(n) < text_size) {
            std::memcpy(text + used, text_line, static_cast<size_t>(n));
            used += static_cast<size_t>(n);
            text[used] = '\0';
        }
        ++count;
    }
    if (text_length)
        *text_length = used;
    return count;
}

// Clears the table first. A missing file therefore leaves it empty and returns -1 without
// advancing the generation, so a NtripClient_FetchSourceTable waiter runs into its timeout. The
// notify runs after the lock is released. The client thread is stopped only after the table is
// published.
int GetSourceTableList()
{
    int entries = 0;
    {
        std::lock_guard<std::mutex> hold(table_mutex);
        std::memset(SourceTable, 0, sizeof SourceTable);
        std::memset(table_text, 0, sizeof table_text);
        table_text_length = 0;
        std::string path = Platform_Path(SOURCE_TABLE_FILE);
        FILE *file = std::fopen(path.c_str(), "r");
        if (!file) {
            LOG_ERROR("no source table at %s", path.c_str());
            return -1;
        }
        std::string content;
        char chunk[4096];
        size_t n;
        while (content.size() < kTableMaxBytes && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            content.append(chunk, n);
        std::fclose(file);
        entries = SourceTable_Parse(content.data(), content.size(), SourceTable, table_text, sizeof table_text,
                                    &table_text_length);
        SetMonitorParaToShareMemory(MONITOR_SOURCE_TABLE, SourceTable);
        // Advancing only after a successful parse is what NtripClient_FetchSourceTable waits for.
        ++table_generation;
    }
    table_read.notify_all();
    LOG_INFO("source table: %d mount points", entries);
    DestroyNtripClientThread();
    return entries;
}

bool NtripClient_TakeSourceTableRequest()
{
    // exchange clears the flag, so of several takers only one sees true.
    return table_wanted.exchange(false);
}

int NtripClient_FetchSourceTable(int timeout_ms)
{
    // A client already running (a stream the same command line enabled, or
    // an earlier fetch still retrying) would not fetch this table.
    DestroyNtripClientThread();
    // The generation is read before table_wanted is set and the client is enabled. A table read
    // before the wait begins therefore still satisfies the predicate and is not missed.
    uint64_t before;
    {
        std::lock_guard<std::mutex> hold(table_mutex);
        before = table_generation;
    }
    table_wanted = true;
    NtripClientBlock client{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
    // Writing the client block back with Enable set is what gets a client thread started to honour
    // table_wanted.
    client.Enable = 1;
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_CLIENT, &client);
    std::unique_lock<std::mutex> hold(table_mutex);
    bool read = table_read.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                    [&] { return table_generation != before; });
    if (!read) {
        // Clearing the request on timeout keeps a later client thread from fetching a table nobody
        // waits for.
        table_wanted = false;
        return -1;
    }
    return static_cast<int>(table_text_length);
}

void NtripClient_PublishSourceTable()
{
    std::lock_guard<std::mutex> hold(table_mutex);
    // Publishing under the lock keeps the copy from catching GetSourceTableList halfway through a
    // refill.
    SetMonitorParaToShareMemory(MONITOR_SOURCE_TABLE, SourceTable);
}

int NtripClient_SourceTableText(char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    std::lock_guard<std::mutex> hold(table_mutex);
    // Copies at most size-1 bytes, so a short buffer gets a cut but terminated text.
    size_t n = table_text_length < size - 1 ? table_text_length : size - 1;
    std::memcpy(out, table_text, n);
    out[n] = '\0';
    return static_cast<int>(n);
}
