// The serial layer is not built yet: writes go nowhere.
#include "serial/uart.h"

UART_INFO Uart2Info = {"/dev/ttyHSL2", -1};

int WriteMsgToUartx(UART_INFO *, const char *, int length) { return length; }
