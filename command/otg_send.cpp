#include "command/otg_send.h"

#include <cstring>
#include <mutex>

#include "gnss/oem_command.h"
#include "serial/uart.h"

OtgChannelState OtgCom1;

namespace {
std::mutex g_line_mutex;
}

int SendMsg2Otg(const void *buffer, int length)
{
    if (!OtgCom1.mode || !OtgCom1.time_flag || length < 1 || !buffer)
        return 0;
    return Write_Msg_To_Uart(&Com1Info, buffer, length);
}

int Otg_HostConnected()
{
    return OtgCom1.mode ? 1 : 0;
}

void Otg_SetMode(int on)
{
    OtgCom1.mode = on ? 1 : 0;
    OtgCom1.time_flag = on ? 1 : 0;
}

void Otg_ReceiveChunk(const uint8_t *bytes, int length)
{
    if (!bytes || length <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(g_line_mutex);
        int n = length < OTG_LINE_BUFFER_SIZE ? length : OTG_LINE_BUFFER_SIZE;
        std::memcpy(OtgCom1.line, bytes, static_cast<size_t>(n));
        OtgCom1.line[n] = '\0';
        OtgCom1.line_length = n;
    }
    // The OTG command channel's interception table is not built yet: the
    // controller's lines go on to the OEM board unchanged.
    GNSS_WriteCMDToOEM(&GNSSUartInfo, bytes, length);
}

void Otg_ClearLineBuffer()
{
    std::lock_guard<std::mutex> lock(g_line_mutex);
    std::memset(OtgCom1.line, 0, sizeof OtgCom1.line);
    OtgCom1.line_length = 0;
}
