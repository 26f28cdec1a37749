// Serial lines of the module.
#pragma once

// One serial line: its device path and descriptor.
struct UART_INFO {
    const char *device;
    int fd;
};

extern UART_INFO Uart2Info;  // display panel and radio line

int WriteMsgToUartx(UART_INFO *uart, const char *data, int length);
