// Serial lines of the module: COM1, the OEM board and the display panel.
//
// Each line has one UART info record.  A reader thread per line calls
// Read_UartPort in a loop, which moves whatever arrived into the record's
// 1 MiB receive ring; the line's single consumer takes the bytes out one by
// one with Uart_RingPeek / Uart_RingAdvance (or Uart_RingNextByte).  Any
// thread may write through Write_Msg_To_Uart, which serialises writers.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t UART_RING_SIZE = 1048576;
constexpr int UART_CHUNK_SIZE = 2048;

struct UART_INFO {
    int32_t fd;                     // negative (or 0 after Init_UartInfo) when not open
    pthread_mutex_t write_mutex;    // held around each write
    pthread_mutex_t ring_mutex;     // held while appending and while the consumer fetches
    uint32_t write_index;           // next ring position to fill
    uint32_t read_index;            // next ring position to consume
    uint8_t ring[UART_RING_SIZE];
    uint8_t last_chunk[UART_CHUNK_SIZE];  // bytes of the most recent read()
    uint32_t dropped;               // unread bytes overwritten because the consumer fell behind
    uint8_t read_moved;             // the writer moved the read index since the last peek
    pthread_cond_t data_ready;      // signalled when bytes arrive (after ring_mutex is let go)
};

extern UART_INFO Com1Info;      // COM1, line 0
extern UART_INFO GNSSUartInfo;  // OEM board, line 2
extern UART_INFO Uart2Info;     // display panel, line 1

// Line numbers of Open_Uart_Port.
enum UartLine {
    UART_LINE_COM1 = 0,     // "/dev/ttyHSL0"
    UART_LINE_DISPLAY = 1,  // "/dev/ttyHSL2"
    UART_LINE_GNSS = 2,     // "/dev/ttyHSL1"
    UART_LINE_TTYS2 = 3,    // "/dev/ttyS2"
    UART_LINE_USB0 = 5,     // "/dev/ttyUSB0"
};

// Zeroes the record and initialises both mutexes.
void Init_UartInfo(UART_INFO *uart);

// Opens the device of a line number; -1 (nothing opened) for an unknown
// number or a failed open.
int Open_Uart_Port(int number);

// Raw line set-up: baud 19200..921600 from the table, any other value 9600;
// data bits 7 or 8, parity 'N'/'O'/'E', stop bits 1 or 2.  0 or -1.
int Set_Uart_Port(int fd, int baud, int data_bits, char parity, int stop_bits);

// Writes all bytes, waiting (bounded) while a non-blocking line is full.
// -1 for a descriptor below 1, no data or a negative length, or when the
// first write fails; otherwise the number of bytes written (short only when
// the line stayed full or failed part-way).
int Write_UartPort(int fd, const void *data, int length);

// Write_UartPort on the record's descriptor under its write lock; -1 for a
// missing record or data.  Safe against thread cancellation: the lock is
// released if the writer is cancelled inside the write.
int Write_Msg_To_Uart(UART_INFO *uart, const void *data, int length);
int WriteMsgToUartx(UART_INFO *uart, const char *data, int length);

// Waits up to 500 ms, then moves at most 2048 bytes into the ring.  Returns
// the number of bytes read, 0 when nothing arrived (or select failed), -1 for
// a missing record or a descriptor below 1.
int Read_UartPort(UART_INFO *uart);
// The same wait, also ended at once when wake_fd (an eventfd, or -1 for
// none) becomes readable; the wake is left for the caller to consume.
int Read_UartPortOrWake(UART_INFO *uart, int wake_fd);
// The same with a chosen wait: -1 until bytes or the wake arrive, 0 none (a
// hang-up then returns 0 at once instead of resting 100 ms).
int Read_UartPortWait(UART_INFO *uart, int wake_fd, int timeout_ms);

// Appends bytes to the ring under the ring lock, as Read_UartPort does.  When
// the consumer has fallen more than a ring behind, the oldest unread bytes
// are dropped: the consumer continues with the newest UART_RING_SIZE - 1.
void Uart_RingAppend(UART_INFO *uart, const uint8_t *data, size_t length);

// Consumer side.  Peek: 1 and the byte at the read index, 0 when empty.
// Advance: moves the read index on by one after the byte was processed.
// NextByte: Peek, but sleeps 1 ms when the ring is empty.
int Uart_RingPeek(UART_INFO *uart, uint8_t *byte);
void Uart_RingAdvance(UART_INFO *uart);
int Uart_RingNextByte(UART_INFO *uart, uint8_t *byte);
// Takes up to `max` unread bytes in order into `out` and consumes them,
// waiting at most wait_ms for the first one.  Returns the count (0 on time-out).
size_t Uart_RingTake(UART_INFO *uart, uint8_t *out, size_t max, int wait_ms);
// Unread bytes in the ring.
uint32_t Uart_RingPending(UART_INFO *uart);
