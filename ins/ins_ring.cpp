// Not yet built.
#include "ins/ins_ring.h"

InsRingBuffer InsrtkImu;

int write_rbuff(InsRingBuffer *, const uint8_t *, uint32_t)
{
    return 0;
}

int InsRtk_LibReady()
{
    return 0;
}
