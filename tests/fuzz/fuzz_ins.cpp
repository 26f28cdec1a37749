// The inertial link's decoders of the OEM board's messages 2364 and 2365,
// the frame rings and the whole per-frame path through the library
// stand-in.  The first byte picks what the rest is: a frame given straight
// to the decoders, or a run of frames cut by their own length fields and
// passed through the input ring to the worker's handler.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "gnss/checksum.h"
#include "ins/inrtk.h"
#include "ins/ins_decode.h"
#include "ins/ins_output.h"
#include "ins/ins_ring.h"
#include "platform/platform.h"
#include "serial/uart.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool Finite(const InsGnssSolution &g)
{
    for (int i = INS_GNSS_SD_LAT; i <= INS_GNSS_SD_VU; ++i)
        if (!(g.value[i] >= 0))
            return false;  // standard deviations are never negative or NaN
    return true;
}

void Direct(const uint8_t *data, size_t size)
{
    InsImuSample s;
    if (MSG2InsrtkImu(data, size, &s) == 0) {
        if (size < 64)
            __builtin_trap();
        if (std::fabs(s.acc_g[0]) > 32768.0 / 2700 || std::fabs(s.gyro_dps[2]) > 32768.0 / 65.6)
            __builtin_trap();
    }
    InsGnssSolution g;
    if (MSG2InsrtkGnss(data, size, &g) == 0 && !Finite(g))
        __builtin_trap();
    uint8_t out[INS_RING_SLOT_SIZE];
    if (write_rbuff(&Insrtk_M177, data, static_cast<uint32_t>(size)) > INS_RING_SLOT_SIZE)
        __builtin_trap();
    int n = read_rbuff(&Insrtk_M177, out);
    if (n > INS_RING_SLOT_SIZE || (n > 0 && CalCRC(out, static_cast<size_t>(n)) != 0))
        __builtin_trap();
    InsRing_Clear(&Insrtk_M177);
}

void Stream(const uint8_t *data, size_t size)
{
    // Frames as the dispatcher hands them over: the length from bytes 8-9,
    // the CRC sealed so that the worker's path is reached.
    uint8_t frame[INS_RING_SLOT_SIZE];
    size_t at = 0;
    while (at + 10 <= size) {
        size_t body = data[at + 8] | data[at + 9] << 8;
        size_t length = body % 200 + 28;
        if (at + length > size)
            length = size - at;
        std::memcpy(frame, data + at, length);
        frame[4] = (data[at + 4] & 1) ? 0x3C : 0x3D;  // 2364 or 2365
        frame[5] = 0x09;
        uint32_t crc = CalCRC(frame, length);
        std::memcpy(frame + length, &crc, 4);
        write_rbuff(&InsrtkImu, frame, static_cast<uint32_t>(length + 4));
        at += length;
    }
    while (InsRing_Count(&InsrtkImu) > 0) {
        int n = read_rbuff(&InsrtkImu, frame);
        if (n == 0) {
            InsRing_Skip(&InsrtkImu);
            continue;
        }
        InsRtk_HandleFrame(frame, n);
    }
    if (InsOutput.m177_body[3] > 100)
        __builtin_trap();  // progress is a percentage
    while (InsRing_Count(&Insrtk_CMPT) > 0 || InsRing_Count(&Insrtk_M177) > 0)
        InsRtk_SendPass();
}

int Discard(const void *, int length)
{
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        FuzzSetUpSegments();
        std::filesystem::create_directories(Platform_Path("/app"));
        GNSSUartInfo.fd = -1;  // commands to the board go nowhere
        InsRtk_Start();
        InsRtk_SetSender(Discard);
        InsRtk_SetOutput(12, 1, 0.1);
        InsRtk_SetOutput(177, 1, 0.1);
        return true;
    }();
    (void)ready;
    if (size < 1)
        return 0;
    if (data[0] & 1)
        Stream(data + 1, size - 1);
    else
        Direct(data + 1, size - 1);
    return 0;
}
