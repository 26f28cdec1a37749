// Command channels of controllers on Bluetooth SPP and USB-OTG: line
// framing with word replacements, the interception table (the receiver's
// own commands), and the forward buffer of every other line, which goes on
// to the OEM board.
#pragma once

#include <atomic>
#include <cstdint>

#include "command/command_result.h"
#include "core/config_record.h"

constexpr int CHANNEL_LINES_MAX = 60;
constexpr int CHANNEL_LINE_MAX = 1348;  // bytes of a line with its CR LF
constexpr int CHANNEL_FORWARD_SIZE = 2048;
constexpr int CHANNEL_VD_FRAME_MAX = 2048;

enum ChannelKind { CHANNEL_BT = 0, CHANNEL_OTG = 1 };


// Lines of one chunk, each with its CR LF.
struct ChannelLines {
    int count;
    int length[CHANNEL_LINES_MAX];
    char text[CHANNEL_LINES_MAX][CHANNEL_LINE_MAX + 1];
};

// What goes on to the OEM board after a chunk.
struct ForwardBuffer {
    char text[CHANNEL_FORWARD_SIZE + 1];
    int length;
};

// Per-channel state set by the interpreter and read by the channel's
// follow-up (the Bluetooth reader, or the COM1 thread in OTG mode).
struct CommandChannel {
    int kind;
    std::atomic<int> selector{-1};  // 1 after "TCP Client", 0 after "TCP Server", -1 none yet
    std::atomic<int> tcp_client_request{0};
    std::atomic<int> default_output_request{0};
    std::atomic<int> message_list_request{0};
    std::atomic<int> model_features_request{0};
    std::atomic<int> version_request{0};
    std::atomic<int> si_requested{0};
    std::atomic<int> radio_switched_on{0};  // this channel switched the radio on
    // "TCP Server" fills this block; the following "cors srctable" stores it.
    NtripServerBlock pending_server{};
    // The last "$$VD" frame taken, and whether the last chunk took one.
    uint8_t vd_frame[CHANNEL_VD_FRAME_MAX] = {};
    int vd_length = 0;
    int vd_new = 0;
};
extern CommandChannel BtCommand;
extern CommandChannel OtgCommand;

// Switches of the controller outputs of the inertial link, set by these
// channels and read by the inertial output thread.
struct ControllerOutputSwitches {
    std::atomic<int> tilt_on{0};
    std::atomic<double> tilt_interval{1.0};   // seconds
    std::atomic<int> status_on{0};
    std::atomic<double> status_interval{1.0};
    std::atomic<int> unlog_all_ports{0};      // "unlogall" without "thisport"
};
extern ControllerOutputSwitches ControllerOutputs;

// TCP mode: "TCP Client" or "TCP Server" was seen.  (The external-COM mode
// of "set external com3 start" is the Bluetooth link's serial pass-through.)
extern std::atomic<int> Channel_TcpMode;

// Splits at CR LF: every line keeps its CR LF; bytes after the last CR LF
// are not a line; lines longer than CHANNEL_LINE_MAX and lines beyond the
// 60th are left out.  Returns the number of lines.
int mysplit_line(const char *text, int length, ChannelLines *lines);
// Replaces the first occurrence of word in text[0, *length) in place when the
// result fits `capacity` bytes (a NUL is kept behind it); 0 when absent or it
// does not fit, 1 when replaced.
int StrReplace(char *text, int *length, int capacity, const char *word, const char *replacement);
// The channel words: "gprs" -> "com2", else "bluetooth" -> "com2", else
// "radio" -> "com3", once.
void Channel_ReplaceWords(char *line, int *length, int capacity);
// Appends a whole line to the forward buffer; 0, or -1 (nothing appended)
// when it does not fit.
int Forward_Append(ForwardBuffer *forward, const char *line, int length);

// Split, rewrite and interpret one chunk; the last negative result of its
// lines, or the last line's result when none was negative (0 without lines).
int DecodeBtMessagePara(const char *bytes, int length, ForwardBuffer *forward);
int DecodeOtgMessagePara(const char *bytes, int length, ForwardBuffer *forward);

// Index of the interception row a line (with its CR LF) matches on a
// channel, -1 when it is forwarded untouched.
int Channel_FindRow(int kind, const char *line, int length);

// Waits of the follow-ups; tests shorten them.
struct ChannelTiming {
    int exchange_wait_ms = 3000;  // connection-information exchange, per try
    int reply_gap_ms = 5;         // between repeated Bluetooth replies
    int otg_reply_gap_ms = 100;   // between repeated OTG replies
    int settle_ms = 1000;         // the 1 s pauses of the interception table
};
extern ChannelTiming ChannelTimes;
