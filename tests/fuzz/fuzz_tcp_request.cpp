// The TCP server's answer to what a client sends: the request and mount
// parser, the replies it queues, and the source table for any serial number
// (whose Content-Length must match its body).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/share_memory.h"
#include "net/tcp_server.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSetUpSegments();
    char serial[15] = "J6FUZZ0001";
    SetReceiverConfigParaToShareMemory(0, serial);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static auto record = std::make_unique<TCPServerEvent>();
    if (size < 1)
        return 0;
    // First byte: length of a serial number taken from the input's tail.
    size_t serial_length = data[0] % 16;
    ++data;
    --size;
    if (serial_length > size)
        serial_length = size;
    char serial[16] = {};
    std::memcpy(serial, data + size - serial_length, serial_length);
    size -= serial_length;

    const char *request = reinterpret_cast<const char *>(data);
    int length = static_cast<int>(size < TCP_SERVER_RECV_SIZE - 1 ? size : TCP_SERVER_RECV_SIZE - 1);
    int kind = TCPServer_ParseRequest(request, length, serial);
    if (kind < TCP_REQUEST_OTHER || kind > TCP_REQUEST_OTHER_MOUNT)
        __builtin_trap();

    char table[512];
    int n = TCPServer_SourceTable(serial, table, sizeof table);
    if (n > 0) {
        std::string text(table, static_cast<size_t>(n));
        size_t end = text.find("\r\n\r\n");
        size_t at = text.find("Content-Length: ");
        if (end == std::string::npos || at == std::string::npos ||
            std::strtoul(text.c_str() + at + 16, nullptr, 10) != text.size() - end - 4)
            __builtin_trap();
    }

    std::memset(record.get(), 0, sizeof *record);
    record->fd = -1;
    record->send_allowed = size > 0 ? data[0] & 1 : 0;
    int answer = NtripDecode(request, length, record.get());
    if (answer < 0 || answer > 3 || record->out.tail_length > FANOUT_TAIL_SIZE)
        __builtin_trap();
    return 0;
}
