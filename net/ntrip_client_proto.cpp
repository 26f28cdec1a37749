// What the NTRIP client says and understands: the request, the response
// header, chunked transfer coding, and the correction packets to the board.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/counters.h"
#include "core/log.h"
#include "gnss/checksum.h"
#include "net/ntrip_client.h"

namespace {

// Tracks a run of failed correction writes: each failure passes through LOG_ERROR_REPEAT with it,
// and the next successful write ends the run with LOG_REPEAT_END.
LogRepeat g_correction_write_failures;

constexpr char kAgent[] = "NTRIP NtripClientPOSIX";
constexpr char kRevision[] = "$Revision: 1.50 $";
// Room the request leaves for the credentials, and the whole request's limit.
constexpr int kRequestHeadMax = 960;
// kRequestMax caps the finished request, closing blank line included; kRequestHeadMax caps the
// text before the credentials, so at least 36 bytes stay for them and the closing four.
constexpr int kRequestMax = 996;

}  // namespace

// "1.50" out of the revision text.
static void RevisionNumber(char *out, size_t size)
{
    // Takes the text two bytes past the colon, skipping the colon and its space, and cuts it at
    // the next space; without a colon the result is empty.
    const char *start = std::strchr(kRevision, ':');
    std::snprintf(out, size, "%s", start ? start + 2 : "");
    if (char *space = std::strchr(out, ' '))
        *space = '\0';
}

// XOR of count bytes; zero when count is zero or negative. package_cors_send applies it from a
// packet's third byte through the payload.
uint8_t checksum(const uint8_t *bytes, int count)
{
    uint8_t x = 0;
    for (int i = 0; i < count; ++i)
        x ^= bytes[i];
    return x;
}

int NtripclientSerialWirte(UART_INFO *port, const void *bytes, int length)
{
    // Returns 0 without writing when no port is given or its descriptor is not positive, and also
    // when the write would block, so callers read 0 as nothing written and only a negative value
    // as a failure.
    if (!port || port->fd <= 0)
        return 0;
    // Cleared first so that a stale EAGAIN from an earlier call cannot turn a real failure into 0.
    errno = 0;
    int r = Write_Msg_To_Uart(port, bytes, length);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return r;
}

int package_cors_send(const uint8_t *data, int length)
{
    // A negative length is refused, and so is a null buffer that claims data; a null buffer with
    // length 0 passes.
    if (length < 0 || (!data && length > 0))
        return -1;
    // Always at least one packet: a length of 2·NTRIP_CORS_DATA_MAX + 5 gives 3 packets, two full
    // and one of 5 bytes. A length that is an exact multiple of the limit, 0 included, ends with a
    // packet carrying no payload.
    const int packets = length / NTRIP_CORS_DATA_MAX + 1;
    int result = 0;
    for (int p = 0; p < packets; ++p) {
        int n = (p + 1 < packets) ? NTRIP_CORS_DATA_MAX : length % NTRIP_CORS_DATA_MAX;
        // Layout: '$', '$', 'V', 'D', 0x18, payload length, payload, checksum, CR, LF, so n + 9
        // bytes; NTRIP_CORS_PACKET_MAX must cover NTRIP_CORS_DATA_MAX + 9.
        uint8_t packet[NTRIP_CORS_PACKET_MAX];
        packet[0] = '$';
        packet[1] = '$';
        packet[2] = 'V';
        packet[3] = 'D';
        packet[4] = 0x18;
        packet[5] = static_cast<uint8_t>(n);
        if (n > 0)
            std::memcpy(packet + 6, data + p * NTRIP_CORS_DATA_MAX, static_cast<size_t>(n));
        // The checksum covers 'V', 'D', the type byte, the length byte and the payload: n + 4
        // bytes from offset 2.
        packet[6 + n] = checksum(packet + 2, n + 4);
        packet[7 + n] = '\r';
        packet[8 + n] = '\n';
        // Only the last write's result is returned; a negative result stops the loop at once and
        // later packets are not sent.
        result = NtripclientSerialWirte(&GNSSUartInfo, packet, n + 9);
        OutputCounters &counters = g_counters.output[COUNTER_OUTPUT_NTRIP_CLIENT];
        if (result < 0) {
            Counter_Add(counters.frames_dropped);
            LOG_ERROR_REPEAT(g_correction_write_failures, "correction write to the OEM board failed");
            return result;
        }
        // 0 means the port was missing or busy: the packet counts as dropped, but the remaining
        // packets are still tried.
        if (result == 0) {
            Counter_Add(counters.frames_dropped);
        } else {
            Counter_Add(counters.frames_sent);
            LOG_REPEAT_END(g_correction_write_failures);
            Counter_Add(counters.bytes_sent, static_cast<uint64_t>(n));
        }
    }
    return result;
}

int NtripClient_BuildRequest(const NtripClientBlock *config, bool source_table, char *out, size_t size)
{
    // The source-table request needs no mount point or user, so only stream requests go through
    // the settings check, failing with -3.
    if (!source_table && NtripClient_CheckSettings(config) < 0)
        return -3;
    char server[64];
    // The caster's four address bytes as dotted decimal text, used for the Host header.
    std::snprintf(server, sizeof server, "%d.%d.%d.%d", config->CasterIP[0], config->CasterIP[1],
                  config->CasterIP[2], config->CasterIP[3]);
    char version[16];
    RevisionNumber(version, sizeof version);
    if (source_table) {
        // The empty %s arguments leave the path as "/", which asks for the source table; -2 when
        // the text would not fit in out, since snprintf returns the length it wanted.
        int n = std::snprintf(out, size,
                              "GET %s%s%s%s/ HTTP/1.1\r\nHost: %s\r\n%sUser-Agent: %s/%s\r\nConnection: close\r\n\r\n",
                              "", "", "", "", server, "", kAgent, version);
        return (n < 0 || static_cast<size_t>(n) >= size) ? -2 : n;
    }
    // Bounded copies: the configuration fields need not be terminated.
    char user[sizeof config->User + 1] = {}, password[sizeof config->Password + 1] = {};
    char mount[sizeof config->MountPoint + 1] = {};
    std::memcpy(user, config->User, sizeof config->User);
    std::memcpy(password, config->Password, sizeof config->Password);
    std::memcpy(mount, config->MountPoint, sizeof config->MountPoint);
    // Authorization is sent when either the user or the password is non-empty.
    bool credentials = user[0] != '\0' || password[0] != '\0';

    // Sized past kRequestMax so that a head of up to 960 bytes still leaves encode 100 bytes; the
    // total is held to kRequestMax separately below.
    char request[kRequestMax + 64];
    // Authorization is the last header, after Connection, so encode appends straight behind "Basic
    // "; without credentials the last %s is empty and the head ends at "Connection: close".
    int head = std::snprintf(request, sizeof request,
                             "GET %s%s%s%s/%s HTTP/1.1\r\nHost: %s\r\n%sUser-Agent: %s/%s\r\n%s%s%sConnection: close%s",
                             "", "", "", "", mount, server, "", kAgent, version, "", "", "",
                             credentials ? "\r\nAuthorization: Basic " : "");
    // -1 only when the mount point and fixed text alone are too long; the credential limits below
    // return -2.
    if (head < 0 || head > kRequestHeadMax) {
        std::printf("Requested data too long\n");
        return -1;
    }
    int length = head;
    if (credentials) {
        int room = static_cast<int>(sizeof request) - length;
        // encode's return is compared with the room it was given: room or more is treated as not
        // fitting.
        int needed = encode(request + length, room, user, password);
        if (needed >= room) {
            std::printf("Username and/or password too long\n");
            return -2;
        }
        length += needed;
    }
    // Example: a 940-byte head plus 60 bytes from encode gives 1000, and the closing CRLF CRLF
    // makes 1004 > 996, so -2.
    if (length + 4 > kRequestMax) {
        std::printf("Username and/or password too long\n");
        return -2;
    }
    std::memcpy(request + length, "\r\n\r\n", 4);
    length += 4;
    // out must also hold the terminating zero, so length must be below size; the returned length
    // excludes it.
    if (static_cast<size_t>(length) >= size)
        return -2;
    std::memcpy(out, request, static_cast<size_t>(length));
    out[length] = '\0';
    return length;
}

namespace {

// The longest header name AfterIcy looks for before deciding the bytes are data.
constexpr int kHeaderNameMax = 64;

bool TokenChar(uint8_t c)
{
    // HTTP token characters; the c != 0 test is needed because strchr would match a zero byte
    // against the string's terminator.
    return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool EqualNoCase(const char *a, size_t length, const char *b)
{
    // Compares a counted, unterminated name or value with a C string, ignoring case; the lengths
    // must match, so "chunked, gzip" is not "chunked".
    return std::strlen(b) == length && strncasecmp(a, b, length) == 0;
}

// The status line's verdict: 1 ICY, 2 HTTP, 0 refused.
int StatusKind(const char *line, size_t length)
{
    auto starts = [&](const char *text) {
        size_t n = std::strlen(text);
        return length >= n && std::memcmp(line, text, n) == 0;
    };
    if (starts("ICY 200 OK"))
        return 1;
    // "HTTP/1.1 200" is 12 bytes; the line must end there or go on with a space, so "HTTP/1.1 200
    // OK" passes and "HTTP/1.1 2000" does not. "ICY 200 OK" is only a prefix test.
    if ((starts("HTTP/1.1 200") || starts("HTTP/1.0 200")) && (length == 12 || line[12] == ' '))
        return 2;
    return 0;
}

// Looks at the bytes after "ICY 200 OK": 1 a header line follows, 2 a blank
// line, 0 data at once, -1 not known yet.
int AfterIcy(const char *at, size_t left)
{
    // Examples: "Server: x\r\n" gives 1, "\r\n" gives 2, a lone "\r" at the end of the buffer
    // gives -1, and a first byte above 0x7f gives 0.
    if (left == 0)
        return -1;
    uint8_t c = static_cast<uint8_t>(at[0]);
    if (c == '\n')
        return 2;
    if (c == '\r')
        return left < 2 ? -1 : (at[1] == '\n' ? 2 : 0);
    // A header name is a token followed by ":"; correction data (RTCM 2
    // words included) has no ":" behind a run of token characters.
    for (size_t i = 0; i < left && i <= static_cast<size_t>(kHeaderNameMax); ++i) {
        uint8_t b = static_cast<uint8_t>(at[i]);
        if (b == ':')
            return i > 0 ? 1 : 0;
        if (!TokenChar(b))
            return 0;
    }
    // 65 or more token characters without a colon are data; fewer, with the buffer used up, cannot
    // be judged yet.
    return left > static_cast<size_t>(kHeaderNameMax) ? 0 : -1;
}

// Parses what the reader holds; the header's length when it is over (result
// set), 0 when more is needed.
int ParseHead(NtripResponseReader *r)
{
    const char *head = r->head;
    size_t length = static_cast<size_t>(r->length);
    // The whole accumulated buffer is parsed again on every call, so a line split across blocks is
    // found once its rest arrives.
    const char *eol = static_cast<const char *>(std::memchr(head, '\n', length));
    if (!eol)
        return 0;
    r->status_seen = true;
    size_t status_length = static_cast<size_t>(eol - head);
    if (status_length > 0 && head[status_length - 1] == '\r')
        --status_length;
    int kind = StatusKind(head, status_length);
    r->status_ok = kind != 0;
    // A refused status still finishes the header: the body start lies just past the status line,
    // and Report can show that line.
    if (kind == 0) {
        r->result = NTRIP_RESPONSE_NOT_OK;
        return static_cast<int>(eol - head) + 1;
    }
    size_t at = static_cast<size_t>(eol - head) + 1;
    // An ICY reply may carry data right after its status line; when AfterIcy sees data, the body
    // starts at the next byte with no header block.
    if (kind == 1) {
        int next = AfterIcy(head + at, length - at);
        if (next < 0)
            return 0;
        if (next == 0) {
            r->result = NTRIP_RESPONSE_PLAIN;
            return static_cast<int>(at);
        }
    }
    bool gnss_data = false, chunked = false;
    for (;;) {
        const char *line = head + at;
        const char *end = static_cast<const char *>(std::memchr(line, '\n', length - at));
        if (!end)
            return 0;
        size_t n = static_cast<size_t>(end - line);
        at += n + 1;
        // Lines may end in LF or CRLF; an empty line ends the header, and at then points past it,
        // which is the returned body start.
        if (n > 0 && line[n - 1] == '\r')
            --n;
        if (n == 0)
            break;
        const char *colon = static_cast<const char *>(std::memchr(line, ':', n));
        // Lines without a colon are skipped, not refused.
        if (!colon)
            continue;
        size_t name_length = static_cast<size_t>(colon - line);
        const char *value = colon + 1;
        size_t value_length = n - name_length - 1;
        // Leading and trailing blanks and tabs are stripped, so "Content-Type:  gnss/data " still
        // matches.
        while (value_length > 0 && (*value == ' ' || *value == '\t')) {
            ++value;
            --value_length;
        }
        while (value_length > 0 && (value[value_length - 1] == ' ' || value[value_length - 1] == '\t'))
            --value_length;
        if (EqualNoCase(line, name_length, "Content-Type") && EqualNoCase(value, value_length, "gnss/data"))
            gnss_data = true;
        if (EqualNoCase(line, name_length, "Transfer-Encoding") && EqualNoCase(value, value_length, "chunked"))
            chunked = true;
    }
    // An ICY reply is plain whatever its headers say; an HTTP reply must declare gnss/data and is
    // chunked only with Transfer-Encoding: chunked.
    if (kind == 1)
        r->result = NTRIP_RESPONSE_PLAIN;
    else if (!gnss_data)
        r->result = NTRIP_RESPONSE_NOT_GNSS_DATA;
    else
        r->result = chunked ? NTRIP_RESPONSE_CHUNKED : NTRIP_RESPONSE_PLAIN;
    return static_cast<int>(at);
}

}  // namespace

void NtripResponse_Init(NtripResponseReader *reader)
{
    reader->length = 0;
    reader->body_start = 0;
    reader->status_seen = false;
    reader->status_ok = false;
    reader->result = NTRIP_RESPONSE_NOT_OK;
}

// body_offset defaults to the block's length, because while the header is incomplete the whole
// block has gone into the header buffer.
int NtripResponse_Feed(NtripResponseReader *reader, const uint8_t *block, int length, int *body_offset)
{
    *body_offset = length > 0 ? length : 0;
    // Once the buffer is full the header counts as finished; a later call copies nothing.
    if (reader->length >= NTRIP_RESPONSE_HEADER_MAX)
        return NTRIP_HEADER_DONE;
    if (length <= 0)
        return NTRIP_HEADER_MORE;
    int before = reader->length;
    // Only as much as fits is copied; the rest of the block stays with the caller.
    int take = NTRIP_RESPONSE_HEADER_MAX - before;
    if (take > length)
        take = length;
    std::memcpy(reader->head + before, block, static_cast<size_t>(take));
    reader->length += take;
    int header = ParseHead(reader);
    if (header > 0) {
        // body_start is an offset into head, and the bytes from there to length are already body
        // data; the block's bytes after take were never copied, so body_offset = take marks where
        // the rest of the body starts in block.
        reader->body_start = header;
        *body_offset = take;
        return NTRIP_HEADER_DONE;
    }
    if (reader->length >= NTRIP_RESPONSE_HEADER_MAX) {
        reader->body_start = reader->length;
        // A full buffer without a complete header is TOO_LONG when a status line was found and
        // NOT_OK otherwise; body_start equals length, so no buffered byte counts as body.
        reader->result = reader->status_seen ? NTRIP_RESPONSE_TOO_LONG : NTRIP_RESPONSE_NOT_OK;
        return NTRIP_HEADER_DONE;
    }
    return NTRIP_HEADER_MORE;
}

int NtripResponse_Finish(NtripResponseReader *reader)
{
    // Applies only to an accepted status whose header did not overflow; in every other case,
    // including any answer other than the undecided ICY one, it returns MORE and changes nothing.
    if (!reader->status_ok || reader->length >= NTRIP_RESPONSE_HEADER_MAX)
        return NTRIP_HEADER_MORE;
    const char *eol = static_cast<const char *>(std::memchr(reader->head, '\n', static_cast<size_t>(reader->length)));
    int at = static_cast<int>(eol - reader->head) + 1;
    // status_ok means a newline was found, so eol is set. The first 10 bytes must be "ICY 200 OK"
    // and AfterIcy must still be undecided; the reply is then plain, with its body right after the
    // status line.
    if (StatusKind(reader->head, 10) != 1 || AfterIcy(reader->head + at, static_cast<size_t>(reader->length - at)) != -1)
        return NTRIP_HEADER_MORE;
    reader->body_start = at;
    reader->result = NTRIP_RESPONSE_PLAIN;
    return NTRIP_HEADER_DONE;
}

void NtripResponse_Report(const NtripResponseReader *reader)
{
    // Only NOT_GNSS_DATA, TOO_LONG and NOT_OK print anything; every other result returns silently.
    switch (reader->result) {
    case NTRIP_RESPONSE_NOT_GNSS_DATA:
        std::printf("No 'Content-Type: gnss/data' found\n");
        return;
    case NTRIP_RESPONSE_TOO_LONG:
        std::printf("Response header longer than %d bytes\n", NTRIP_RESPONSE_HEADER_MAX);
        return;
    case NTRIP_RESPONSE_NOT_OK:
        break;
    default:
        return;
    }
    std::printf("ICY 200 not OK\n");
    std::printf("Could not get the requested data: ");
    // Shows at most 200 bytes of the first line, with bytes outside printable ASCII as '.'.
    for (int i = 0; i < reader->length && i < 200 && reader->head[i] != '\n' && reader->head[i] != '\r'; ++i) {
        uint8_t c = static_cast<uint8_t>(reader->head[i]);
        std::putchar((c >= 0x20 && c < 0x7f) ? c : '.');
    }
    std::printf("\n");
}

int NtripClient_CheckResponse(const uint8_t *block, int length)
{
    // A fresh reader judges a single block; nothing carries over between calls.
    NtripResponseReader reader;
    NtripResponse_Init(&reader);
    int body = 0;
    // MORE after a status line can only follow an accepted status, since a refused one finishes at
    // once, so it is taken as plain; without a status line it is NOT_OK.
    if (NtripResponse_Feed(&reader, block, length, &body) != NTRIP_HEADER_DONE)
        return reader.status_seen ? NTRIP_RESPONSE_PLAIN : NTRIP_RESPONSE_NOT_OK;
    return reader.result;
}

int NtripClient_CheckSettings(const NtripClientBlock *config)
{
    auto bad = [](const char *field, size_t size, bool colon) {
        // Scans up to the field's size or its first zero byte, so an empty field passes; bytes up
        // to and including space, DEL, and ':' in the user name are refused. The password is not
        // checked.
        for (size_t i = 0; i < size && field[i] != '\0'; ++i) {
            uint8_t c = static_cast<uint8_t>(field[i]);
            if (c <= ' ' || c == 0x7f || (colon && c == ':'))
                return true;
        }
        return false;
    };
    if (bad(config->MountPoint, sizeof config->MountPoint, false)) {
        std::printf("NTRIP client: mount point refused (blank or control character)\n");
        return -1;
    }
    if (bad(config->User, sizeof config->User, true)) {
        std::printf("NTRIP client: user name refused (blank, control character or \":\")\n");
        return -1;
    }
    return 0;
}

int NtripChunk_Feed(NtripChunkParser *parser, const uint8_t *block, int length, NtripChunkSink sink, void *context)
{
    // States: 1 new size line, 2 hex size digits, 5 chunk extension up to CR, 3 expects LF, 4
    // chunk data. Data goes to sink straight from the block, so a chunk split over blocks reaches
    // sink in pieces.
    int i = 0;
    while (i < length) {
        switch (parser->state) {
        case 1:
            parser->size = 0;
            parser->state = 2;
            [[fallthrough]];
        case 2: {
            uint8_t c = block[i++];
            int digit = HexDigit(c);
            if (digit >= 0) {
                // Checked before the shift: a size above 0x0fffffff times 16 no longer fits in 32
                // bits.
                if (parser->size > 0x0fffffffu)
                    goto error;  // more digits than any chunk we could take
                parser->size = parser->size * 16 + static_cast<uint32_t>(digit);
            } else if (c == '\r') {
                parser->state = 3;
            } else if (c == ';') {
                parser->state = 5;
            } else {
                goto error;
            }
            break;
        }
        case 5:
            if (block[i++] == '\r')
                parser->state = 3;
            break;
        case 3:
            if (block[i++] != '\n')
                goto error;
            // The CRLF that closes each chunk's data arrives in state 1, reads as an empty size
            // line of size 0 and comes back here to state 1; the last "0" chunk follows the same
            // path.
            if (parser->size != 0) {
                parser->remaining = parser->size;
                parser->state = 4;
            } else {
                parser->state = 1;
            }
            break;
        case 4: {
            int take = length - i;
            if (static_cast<uint32_t>(take) > parser->remaining)
                take = static_cast<int>(parser->remaining);
            // A negative sink result returns -2 with the state unchanged and take not consumed.
            if (sink(block + i, take, context) < 0)
                return -2;
            i += take;
            parser->remaining -= static_cast<uint32_t>(take);
            if (parser->remaining == 0)
                parser->state = 1;
            break;
        }
        default:
            // Any other state, 0 included, is an error; the error path always resets to state 1,
            // so the next call starts with a new size line.
            goto error;
        }
    }
    return 0;
error:
    std::printf("Error in chunky transfer encoding\n");
    parser->state = 1;
    return -1;
}
