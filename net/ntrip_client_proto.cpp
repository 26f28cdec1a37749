// What the NTRIP client says and understands: the request, the response
// header, chunked transfer coding, and the correction packets to the board.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "gnss/checksum.h"
#include "net/ntrip_client.h"

static int debug = 0;

namespace {

constexpr char kAgent[] = "NTRIP NtripClientPOSIX";
constexpr char kRevision[] = "$Revision: 1.50 $";
// Room the request leaves for the credentials, and the whole request's limit.
constexpr int kRequestHeadMax = 960;
constexpr int kRequestMax = 996;

bool Contains(const uint8_t *block, int length, const char *text)
{
    size_t n = std::strlen(text);
    return length >= 0 && ::memmem(block, static_cast<size_t>(length), text, n) != nullptr;
}

bool StartsWith(const uint8_t *block, int length, const char *text)
{
    size_t n = std::strlen(text);
    return static_cast<size_t>(length) >= n && std::memcmp(block, text, n) == 0;
}

}  // namespace

// "1.50" out of the revision text.
static void RevisionNumber(char *out, size_t size)
{
    const char *start = std::strchr(kRevision, ':');
    std::snprintf(out, size, "%s", start ? start + 2 : "");
    if (char *space = std::strchr(out, ' '))
        *space = '\0';
}

uint8_t checksum(const uint8_t *bytes, int count)
{
    uint8_t x = 0;
    for (int i = 0; i < count; ++i)
        x ^= bytes[i];
    return x;
}

int NtripclientSerialWirte(UART_INFO *port, const void *bytes, int length)
{
    if (!port || port->fd <= 0)
        return 0;
    errno = 0;
    int r = Write_Msg_To_Uart(port, bytes, length);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return r;
}

int package_cors_send(const uint8_t *data, int length)
{
    if (length < 0 || (!data && length > 0))
        return -1;
    const int packets = length / NTRIP_CORS_DATA_MAX + 1;
    int result = 0;
    for (int p = 0; p < packets; ++p) {
        int n = (p + 1 < packets) ? NTRIP_CORS_DATA_MAX : length % NTRIP_CORS_DATA_MAX;
        uint8_t packet[NTRIP_CORS_PACKET_MAX];
        packet[0] = '$';
        packet[1] = '$';
        packet[2] = 'V';
        packet[3] = 'D';
        packet[4] = 0x18;
        packet[5] = static_cast<uint8_t>(n);
        if (n > 0)
            std::memcpy(packet + 6, data + p * NTRIP_CORS_DATA_MAX, static_cast<size_t>(n));
        packet[6 + n] = checksum(packet + 2, n + 4);
        packet[7 + n] = '\r';
        packet[8 + n] = '\n';
        result = NtripclientSerialWirte(&GNSSUartInfo, packet, n + 9);
        if (result < 0) {
            LOG_ERROR("correction write to the OEM board failed");
            return result;
        }
    }
    return result;
}

int NtripClient_BuildRequest(const NtripClientBlock *config, bool source_table, char *out, size_t size)
{
    char server[64];
    std::snprintf(server, sizeof server, "%d.%d.%d.%d", config->CasterIP[0], config->CasterIP[1],
                  config->CasterIP[2], config->CasterIP[3]);
    char version[16];
    RevisionNumber(version, sizeof version);
    if (source_table) {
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
    bool credentials = user[0] != '\0' || password[0] != '\0';

    char request[kRequestMax + 64];
    int head = std::snprintf(request, sizeof request,
                             "GET %s%s%s%s/%s HTTP/1.1\r\nHost: %s\r\n%sUser-Agent: %s/%s\r\n%s%s%sConnection: close%s",
                             "", "", "", "", mount, server, "", kAgent, version, "", "", "",
                             credentials ? "\r\nAuthorization: Basic " : "");
    if (head < 0 || head > kRequestHeadMax) {
        std::printf("Requested data too long\n");
        return -1;
    }
    int length = head;
    if (credentials) {
        int room = static_cast<int>(sizeof request) - length;
        int needed = encode(request + length, room, user, password);
        if (needed >= room) {
            std::printf("Username and/or password too long\n");
            return -2;
        }
        length += needed;
    }
    if (length + 4 > kRequestMax) {
        std::printf("Username and/or password too long\n");
        return -2;
    }
    std::memcpy(request + length, "\r\n\r\n", 4);
    length += 4;
    if (static_cast<size_t>(length) >= size)
        return -2;
    std::memcpy(out, request, static_cast<size_t>(length));
    out[length] = '\0';
    return length;
}

int NtripClient_CheckResponse(const uint8_t *block, int length)
{
    bool icy = Contains(block, length, "ICY 200 OK");
    if (length > 17 && !icy &&
        (StartsWith(block, length, "HTTP/1.1 200 OK\r\n") || StartsWith(block, length, "HTTP/1.0 200 OK\r\n"))) {
        if (!Contains(block, length, "Content-Type: gnss/data\r\n")) {
            std::printf("No 'Content-Type: gnss/data' found\n");
            return NTRIP_RESPONSE_NOT_GNSS_DATA;
        }
        return Contains(block, length, "Transfer-Encoding: chunked\r\n") ? NTRIP_RESPONSE_CHUNKED
                                                                          : NTRIP_RESPONSE_PLAIN;
    }
    if (icy)
        return NTRIP_RESPONSE_PLAIN;
    std::printf("ICY 200 not OK\n");
    std::printf("Could not get the requested data: ");
    for (int i = 0; i < length && block[i] != '\n' && block[i] != '\r'; ++i)
        std::putchar((block[i] >= 0x20 && block[i] < 0x7f) ? block[i] : '.');
    std::printf("\n");
    return NTRIP_RESPONSE_NOT_OK;
}

int NtripClient_HeaderEnd(const uint8_t *block, int length)
{
    const void *at = length > 0 ? ::memmem(block, static_cast<size_t>(length), "\r\n\r\n", 4) : nullptr;
    return at ? static_cast<int>(static_cast<const uint8_t *>(at) - block) + 4 : -1;
}

int NtripClient_PlainHeaderEnd(const uint8_t *block, int length)
{
    int end = NtripClient_HeaderEnd(block, length);
    if (end > 0)
        return end;
    // "ICY 200 OK" may be followed by the data right after its line end.
    static const char kIcy[] = "ICY 200 OK\r\n";
    const void *at = length > 0 ? ::memmem(block, static_cast<size_t>(length), kIcy, sizeof kIcy - 1) : nullptr;
    return at ? static_cast<int>(static_cast<const uint8_t *>(at) - block) + static_cast<int>(sizeof kIcy - 1) : -1;
}

int NtripChunk_Feed(NtripChunkParser *parser, const uint8_t *block, int length, NtripChunkSink sink, void *context)
{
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
            if (sink(block + i, take, context) < 0)
                return -2;
            i += take;
            parser->remaining -= static_cast<uint32_t>(take);
            if (parser->remaining == 0)
                parser->state = 1;
            break;
        }
        default:
            goto error;
        }
    }
    return 0;
error:
    std::printf("Error in chunky transfer encoding\n");
    parser->state = 1;
    return -1;
}
