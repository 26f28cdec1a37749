/*
 * Holds COM1's shared state and update flag; writes use Com1Info's lock.
 */
#include "serial/com1_port.h"

#include "serial/uart.h"

Com1ChannelState UartCom1;
std::atomic<int> EC20_Updata{0};

int Com1_Write(const void *data, int length)
{
    return Write_Msg_To_Uart(&Com1Info, data, length);
}
