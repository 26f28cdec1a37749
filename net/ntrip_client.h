// NTRIP client: one thread at a time, started and stopped by the transfer
// manager.  It requests one mount point from a caster, uploads the current
// GGA sentence and writes the correction stream to the OEM board in "$$VD"
// packets; it can also fetch the caster's source table.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/config_record.h"
#include "net/link_backoff.h"
#include "net/ntrip_auth.h"
#include "serial/uart.h"

extern pthread_t NtripClient_Thread;               // 0 = not running
extern std::atomic<int> flag_reconnect_ntrip_client;  // 1 = the client asks the manager for a restart
extern std::atomic<int> isNcTransOk;               // 1 once correction data arrived
extern std::atomic<int> flag_reconnect;            // 2 whenever data arrives

// Thread body; `config` points to the manager's copy of configuration block 47.
void *NtripClientTrans_Thread(void *config);
// Stops the client: joins the thread, sets monitor item 11 to 0 and clears
// the enable byte of block 47.  Nothing happens when no client runs.
void DestroyNtripClientThread();
// True when the client thread has stopped by itself (bad settings, a write
// error) and still holds its handle.
bool NtripClient_Ended();

// Correction packets: "$$", "VD", 0x18, n, n data bytes, XOR check, CR LF.
constexpr int NTRIP_CORS_DATA_MAX = 55;
constexpr int NTRIP_CORS_PACKET_MAX = NTRIP_CORS_DATA_MAX + 9;
uint8_t checksum(const uint8_t *bytes, int count);
// Frames `length` bytes into packets of 55 data bytes and a last packet with
// the rest (possibly none) and writes them to the OEM board.  Returns the last
// write's result; the first negative one ends it.
int package_cors_send(const uint8_t *data, int length);
// Write_Msg_To_Uart, but 0 when the port is not open or the line is full.
int NtripclientSerialWirte(UART_INFO *port, const void *bytes, int length);

// The request for the mount point, or for the source table ("GET / ").
// Returns its length, -1 when the text before the credentials is too long,
// -2 when the whole request is, -3 when a setting cannot go into a request.
int NtripClient_BuildRequest(const NtripClientBlock *config, bool source_table, char *out, size_t size);

enum NtripResponse {
    NTRIP_RESPONSE_PLAIN = 0,
    NTRIP_RESPONSE_CHUNKED = 1,
    NTRIP_RESPONSE_NOT_OK = -1,        // neither ICY 200 nor HTTP 200
    NTRIP_RESPONSE_NOT_GNSS_DATA = -2, // HTTP 200 without "Content-Type: gnss/data"
    NTRIP_RESPONSE_TOO_LONG = -3,      // no end of the header within NTRIP_RESPONSE_HEADER_MAX bytes
};

// The caster's response header, read across as many receives as it takes.
// "ICY 200 OK" may be followed by header lines and a blank line, by a blank
// line, or by the data at once; "HTTP/1.x 200" is followed by header lines up
// to a blank line.  Nothing of the header is ever taken for data.
constexpr int NTRIP_RESPONSE_HEADER_MAX = 4096;
struct NtripResponseReader {
    char head[NTRIP_RESPONSE_HEADER_MAX];
    int length;        // bytes kept in head
    int body_start;    // where the data start in head once the header is over
    bool status_seen;  // the status line is complete
    bool status_ok;    // ... and it is "ICY 200 OK" or "HTTP/1.x 200"
    int result;        // an NtripResponse once the header is over
};
enum NtripHeaderState {
    NTRIP_HEADER_MORE = 0,  // the header goes on in the next receive
    NTRIP_HEADER_DONE = 1,  // over: see result
};
void NtripResponse_Init(NtripResponseReader *reader);
// Takes the next received block.  On NTRIP_HEADER_DONE with a result of 0 or
// more, the data are head[body_start, length) followed by the block's bytes
// from *body_offset on.
int NtripResponse_Feed(NtripResponseReader *reader, const uint8_t *block, int length, int *body_offset);
// The caster closed the connection during the header: after "ICY 200 OK",
// bytes that could not yet be told from a header line are data after all.
// Returns NTRIP_HEADER_DONE when that makes the header over.
int NtripResponse_Finish(NtripResponseReader *reader);
// Prints why a finished header was refused (the status line with
// non-printable characters as ".").
void NtripResponse_Report(const NtripResponseReader *reader);
// Classifies a complete response held in one block (the header and maybe data).
int NtripClient_CheckResponse(const uint8_t *block, int length);

// Mount point and user name go into the request as they are: 0 when they
// hold nothing that could break it (no blank, control character, or ":" in
// the user name), else -1 with a log line.
int NtripClient_CheckSettings(const NtripClientBlock *config);

// Decoder of HTTP chunked transfer coding; keeps its state between blocks.
struct NtripChunkParser {
    int state = 1;          // 1..5
    uint32_t size = 0;      // size of the current chunk (hexadecimal on the wire)
    uint32_t remaining = 0; // data bytes of the current chunk still to come
};
using NtripChunkSink = int (*)(const uint8_t *data, int length, void *context);
// Passes each stretch of chunk data to sink.  0 when the block was consumed,
// -1 on a coding error, -2 when the sink failed.
int NtripChunk_Feed(NtripChunkParser *parser, const uint8_t *block, int length, NtripChunkSink sink, void *context);

// Source table: 200 entries "mountpoint/format/navigation/network/" of 64
// bytes (monitor item 13) and their "STR;mountpoint\r\n" text.
constexpr int SOURCE_TABLE_ENTRIES = 200;
constexpr int SOURCE_TABLE_ENTRY_SIZE = 64;
constexpr int SOURCE_TABLE_TEXT_SIZE = 4096;
constexpr int SOURCE_TABLE_MAX_SEPARATORS = 32;
constexpr const char *SOURCE_TABLE_FILE = "/app/sourcetable.txt";
extern char SourceTable[SOURCE_TABLE_ENTRIES][SOURCE_TABLE_ENTRY_SIZE];
// Positions of up to 32 ";" in the line; returns how many.
int CreatSourceTableSemicolonsIndex(const char *line, int index[SOURCE_TABLE_MAX_SEPARATORS]);
// Field n (the text behind separator n, up to the next one or the line end).
int SourceTableListExtract(const char *line, const int *index, int count, int n, char *out, size_t size);
// Parses a source table's text into at most 200 entries and the "STR;..."
// text (NUL-terminated, cut at a whole line); returns the number of entries.
int SourceTable_Parse(const char *data, size_t size, char entries[][SOURCE_TABLE_ENTRY_SIZE], char *text,
                      size_t text_size, size_t *text_length);
// Rebuilds the list from the stored source table, publishes it and stops the
// client.  Returns the number of entries, -1 when there is no stored table.
int GetSourceTableList();
// For the command channels: stops a running client, has the next one fetch
// the caster's source table (whatever operation is pending when it starts)
// and enables it; waits until the table was read, at most timeout_ms.
// Returns the length of the new "STR;..." text, -1 when no table came.
int NtripClient_FetchSourceTable(int timeout_ms);
// The client thread at its start: whether a command channel asked for the
// source table (the request is taken).
bool NtripClient_TakeSourceTableRequest();
// Writes the current list to monitor item 13.
void NtripClient_PublishSourceTable();
// Copies the "STR;..." text (NUL-terminated); returns its length.
int NtripClient_SourceTableText(char *out, size_t size);

// Waits of the client; tests shorten them.
struct NtripClientTiming {
    int silence_ms = 27000;           // no bytes for this long: reconnect request to the manager
    int receive_timeout_ms = 5000;
    int connect_timeout_ms = 10000;
    int retry_first_ms = LINK_RETRY_FIRST_MS;  // back-off after a connection that did not last, doubling
    int retry_max_ms = LINK_RETRY_MAX_MS;
    int lasting_ms = LINK_LASTING_MS;          // a connection this long resets the back-off
};
extern NtripClientTiming NtripClientTimes;
