// What the cloud platform sends: the byte-wise frame assembler, the frame
// check (header, length, CRC-32) and the JSON body parser, on any stream cut
// anywhere.  The first byte picks the path: even feeds the stream through the
// assembler; odd takes the next byte as a message ID and the rest as a body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "net/zaz_frame.h"
#include "net/cloud_decode.h"
#include "net/cloud_frame.h"

namespace {

void CheckText(const char *text, size_t size)
{
    if (strnlen(text, size) >= size)
        __builtin_trap();  // every text field ends inside its array
}

void CheckMessage(const CloudMessage &m)
{
    CheckText(m.account.host, sizeof m.account.host);
    CheckText(m.account.mount, sizeof m.account.mount);
    CheckText(m.account.user, sizeof m.account.user);
    CheckText(m.account.password, sizeof m.account.password);
    CheckText(m.base.host, sizeof m.base.host);
    CheckText(m.base.user, sizeof m.base.user);
    CheckText(m.base.password, sizeof m.base.password);
    CheckText(m.base.mount, sizeof m.base.mount);
    for (const char *t : {m.update.f19, m.update.f20, m.update.f23, m.update.f24, m.update.f25})
        CheckText(t, CLOUD_UPDATE_TEXT_SIZE);
    CheckText(m.update.f21, sizeof m.update.f21);
    if (m.kind != CloudMessage_Kind(m.id))
        __builtin_trap();
}

void Decode(int id, const uint8_t *body, size_t length)
{
    CloudMessage message;
    if (Cloud_DecodeMessage(id, reinterpret_cast<const char *>(body), static_cast<int>(length), &message) == 0)
        CheckMessage(message);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t mode = data[0];
    if (mode & 1) {
        Decode(data[1], data + 2, size - 2);
        // Base64 goes there and back unchanged.
        uint8_t back[4096];
        char text[6000];
        int n = Cloud_Base64Encode(data + 2, static_cast<int>(size - 2 > 4096 ? 4096 : size - 2), text, sizeof text);
        if (n >= 0) {
            int m = Cloud_Base64Decode(text, n, back, sizeof back);
            if (m != static_cast<int>(size - 2 > 4096 ? 4096 : size - 2) || std::memcmp(back, data + 2, m) != 0)
                __builtin_trap();
        }
        return 0;
    }
    // The assembler reads only its state fields and the bytes it stored:
    // resetting those is a fresh record without clearing 7 KB per input.
    static ZAZMessage record;
    record.state = ZAZ_IDLE;
    record.count = 0;
    record.total = 0;
    record.mark = 0;
    uint8_t history[3] = {};
    for (size_t i = 1; i < size; ++i) {
        DecodeZAZFormatMsg(data[i], &record, history);
        if (record.count < 0 || record.count > ZAZ_FRAME_MAX)
            __builtin_trap();
        if (record.mark != 2)
            continue;
        if (CloudFrame_Check(record.frame, record.count) == 0) {
            int body = CloudFrame_BodyLength(record.frame);
            if (body + CLOUD_HEADER_SIZE + CLOUD_CRC_SIZE != record.count)
                __builtin_trap();
            Decode(CloudFrame_MessageId(record.frame), record.frame + CLOUD_HEADER_SIZE, static_cast<size_t>(body));
        }
        record.state = ZAZ_IDLE;
        record.count = 0;
        record.mark = 0;
    }
    return 0;
}
