// The texts the display panel, the UHF radio and the firmware loaders send
// on UART2, recognised in one received chunk.  Recognition only: what each
// text does is in display.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

enum DisplayTextKind {
    DT_FORMAT_CARD,     // "FORMATNANDFLASH\r\n"
    DT_STATIC_ON,       // "set static on" [rate interval next]
    DT_STATIC_OFF,      // "set static off"
    DT_WIFI_UP,         // "tst wifi up\r\n"
    DT_WIFI_DOWN,       // "tst wifi down\r\n"
    DT_FRESET,          // "freset\r\n"
    DT_EXIT_AUTO_START, // "exit auto start\r\n"
    DT_SET_AUTO_START,  // "set auto start\r\n"
    DT_PANEL_VERSION,   // "VERSION:" + 6 characters
    DT_RADIO_VERSION,   // "Version:" + 6 characters
    DT_RELAY_ON,        // "set turn on relay"
    DT_RADIO_ON,        // "set datalink radio on"
    DT_RELAY_OFF,       // "set turn off relay"
    DT_RADIO_OFF,       // "set datalink radio off"
    DT_RADIO_CONFIG,    // "$$0000" frame from the panel
    DT_RADIO_SR,        // "$$SR" radio status
    DT_RADIO_RS,        // "$$RS"
    DT_RADIO_SW,        // "$$SW" radio information
    DT_RADIO_RI,        // "$$RI" radio information
    DT_LOADER_ID,       // "$$SS" with a loader identity
    DT_LOADER_ACK,      // "$$SX"
    DT_LOADER_DONE,     // "$$SC"
    DT_DIZOVEDED_ON,    // "dizoveded on"
    DT_DIZOVEDED_OFF,   // "dizoveded off"
};

struct DisplayText {
    int kind;
    size_t start;      // where the text begins in the chunk
    size_t length;     // the frame's bytes from start (frames), else the words'
    // "set static on" arguments (defaults 1.0, 1, 1); has_args = 0 without any.
    int has_args;
    float rate;
    int interval;
    int next;
    // Version texts (6 characters), radio channel text (7) or "$$RS" text (10),
    // NUL-terminated; params: the three radio parameter characters.
    char text[16];
    char params[4];
    // Loader identity: 714, 745, 583, 636 or 769.
    int loader;
    // "Version:" chunk names the radio type: 37 (K37), 31 (K31), 0 neither.
    int radio_type;
};

constexpr int DISPLAY_TEXT_MAX = 24;
// Recognises the texts of a chunk in the order they are acted on; radio
// frames count only when their check byte is right.  Returns the number
// stored (at most max).
int Display_ParseText(const uint8_t *chunk, size_t length, DisplayText *out, int max);
