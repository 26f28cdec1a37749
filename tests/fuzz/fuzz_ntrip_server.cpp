// The NTRIP server's side of a caster exchange: the reply check, and the
// SOURCE request built from any password and mount point, which must never
// carry more lines than its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/config_record.h"
#include "net/ntrip_client.h"
#include "net/ntrip_server.h"

namespace {

int CountLines(const char *text, int length)
{
    int lines = 0;
    for (int i = 0; i + 1 < length; ++i)
        if (text[i] == '\r' && text[i + 1] == '\n')
            ++lines;
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The refusals are printed; keep the run's output short.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *reply = reinterpret_cast<const char *>(data);
    int accepted = NtripServer_CheckReply(reply, static_cast<int>(size));
    if (accepted != 0 && accepted != 1)
        __builtin_trap();
    if (accepted == 1 && size >= 10 && std::memcmp(reply, "ICY 200 OK", 10) != 0 && std::memcmp(reply, "HTTP/1.", 7) != 0)
        __builtin_trap();

    // Two NUL-terminated fields out of the input: password, mount point.
    char password[34] = {}, mount[34] = {};
    size_t split = size > 0 ? data[0] % (size + 1) : 0;
    std::memcpy(password, data, split < 33 ? split : 33);
    std::memcpy(mount, data + split, (size - split) < 33 ? size - split : 33);
    static char request[5200];
    int n = NtripServer_BuildRequest(password, mount, request, sizeof request);
    if (n > 0 && (CountLines(request, n) != 3 || std::strncmp(request + n - 4, "\r\n\r\n", 4) != 0))
        __builtin_trap();

    // The client's request from the same fields as mount point and user name.
    NtripClientBlock client{};
    client.CasterIP[0] = 127;
    client.CasterIP[3] = 1;
    std::memcpy(client.User, password, 33);
    std::memcpy(client.MountPoint, mount, 33);
    std::memcpy(client.Password, data + (size > 20 ? 20 : size), size > 20 ? (size - 20 < 33 ? size - 20 : 32) : 0);
    static char get[1100];
    n = NtripClient_BuildRequest(&client, false, get, sizeof get);
    if (n > 0) {
        bool credentials = client.User[0] != '\0' || client.Password[0] != '\0';
        if (CountLines(get, n) != (credentials ? 6 : 5))
            __builtin_trap();
    }
    return 0;
}
