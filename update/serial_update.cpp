// The serial self-update is not built yet: these are the hand-over points the
// COM1 receiver calls.  Until then frames are ignored and nothing is sent.
#include "update/serial_update.h"

std::atomic<int> EC20_Updata{0};
std::atomic<int> EC20_upflag{0};
std::atomic<int> crc_ec20_ok{0};

int SerialUpdate_HandleChunk(const uint8_t *, int)
{
    return 0;
}

int Send_Updata_Msg(char, char, int)
{
    return 0;
}

int FindlastCmd(uint8_t *, int length)
{
    return length;
}

int SerialUpdate_Install()
{
    crc_ec20_ok = 0;
    EC20_upflag = 0;
    EC20_Updata = 0;
    return 0;
}
