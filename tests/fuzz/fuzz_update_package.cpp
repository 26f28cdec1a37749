// Update packages and the loaders' frames: the first byte picks the parser.
// 0 the serial image, 1 the decrypted stream (zlib and records), 2 the
// record chain, 3 COM1 chunks of the serial self-update, 4 the OEM loader's
// answers, 5 the panel and radio loaders' answers, 6 the Bluetooth update's
// chunks (up to its image being written; the second step is not fuzzed).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "update/bt_update.h"
#include "update/gnss_update.h"
#include "update/panel_firmware.h"
#include "update/serial_update.h"
#include "update/update_package.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSetUpSegments();
    g_bt_update_write = nullptr;
    g_bt_update_timing = {0, 0, 0, 0, 0, 0};
    return 0;
}

namespace {

// Feeds the input in pieces whose sizes come from the data itself.
template <typename F>
void InPieces(const uint8_t *data, size_t size, F each)
{
    size_t at = 0;
    while (at < size) {
        size_t piece = 1 + data[at] % 160;
        ++at;
        piece = std::min(piece, size - at);
        if (piece == 0)
            break;
        if (!each(data + at, piece))
            return;
        at += piece;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0] % 7;
    ++data;
    --size;
    static std::vector<uint8_t> bytes, archive;
    switch (mode) {
    case 0:
        if (Update_DecodeImage(data, size, &archive) == 0 && archive.empty() && size > 200)
            __builtin_trap();  // nothing decodes without the password's HMACs
        break;
    case 1:
        bytes.assign(data, data + size);
        if (Update_DecodePlain(bytes, &archive) != 0 && !archive.empty())
            __builtin_trap();  // a refused package leaves nothing behind
        break;
    case 2:
        bytes.assign(data, data + size);
        archive.clear();
        if (Update_DecodeRecords(bytes, &archive) == 0 && archive.size() > bytes.size())
            __builtin_trap();
        break;
    case 3: {
        SerialUpdate_Reset();
        EC20_upflag = 1;
        uint8_t at[] = "$$AT\r\n";
        SerialUpdate_HandleChunk(at, 6);
        InPieces(data, size, [](const uint8_t *p, size_t n) {
            uint8_t chunk[160];  // FindlastCmd moves the bytes in place
            std::memcpy(chunk, p, n);
            int length = FindlastCmd(chunk, static_cast<int>(n));
            if (length < 0 || length > static_cast<int>(n))
                __builtin_trap();
            SerialUpdate_HandleChunk(chunk, length);
            if (SerialUpdate_BlockCount() > SERIAL_UPDATE_MAX_BLOCKS)
                __builtin_trap();
            return true;
        });
        SerialUpdate_Reset();
        EC20_upflag = 0;
        break;
    }
    case 4: {
        int r = WaitGnssResMsg(data, static_cast<int>(size));
        if (r < 0 || r > 3)
            __builtin_trap();
        GNSS_UpdateFinished(data, static_cast<int>(size));
        break;
    }
    case 5:
        InPieces(data, size, [](const uint8_t *p, size_t n) {
            Update_LoaderAnswer(p, static_cast<int>(n));
            if (start_flag < 0 || start_flag > 6)
                __builtin_trap();
            return true;
        });
        start_flag = 0;
        break;
    case 6: {
        BtUpdate_Reset();
        uint8_t at[] = "$$AT\r\n";
        update_bt(at, 6);
        InPieces(data, size, [](const uint8_t *p, size_t n) {
            update_bt(p, static_cast<int>(n));
            return EC20_upflag_bt != 2;
        });
        BtUpdate_Reset();
        break;
    }
    }
    return 0;
}
