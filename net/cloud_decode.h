// What the cloud platform sends, taken out of a frame's JSON body into plain
// records.  Pure: nothing here acts on a message, so the parser can be fuzzed
// and tested on its own.
#pragma once

#include <cstdint>

constexpr int CLOUD_DOMAIN_SIZE = 52;
constexpr int CLOUD_TEXT_SIZE = 33;
constexpr int CLOUD_UPDATE_TEXT_SIZE = 32;

// Differential account of message 23 ("f26").
struct CloudAccount {
    char host[CLOUD_DOMAIN_SIZE];  // f64
    int port;                      // f65
    char mount[CLOUD_TEXT_SIZE];   // f66
    char user[CLOUD_TEXT_SIZE];    // f67
    char password[CLOUD_TEXT_SIZE];  // f68
};

// Smart-base set-up of command 10 ("f26").
struct CloudSmartBase {
    char host[64];                   // f76
    int port;                        // f77 (0 when absent)
    char user[CLOUD_TEXT_SIZE];      // f78
    char password[CLOUD_TEXT_SIZE];  // f79
    char mount[CLOUD_TEXT_SIZE];     // f80
    bool has_latitude, has_longitude, has_height;
    double latitude, longitude, height;  // f73, f74, f75 (signed degrees, metres)
};

// Firmware update order of command 8 ("f26"), in the order the update
// record takes them; their meaning belongs to the update side.
struct CloudUpdateOrder {
    char f19[CLOUD_UPDATE_TEXT_SIZE];
    char f20[CLOUD_UPDATE_TEXT_SIZE];
    char f21[64];  // host name
    int f22;
    char f23[CLOUD_UPDATE_TEXT_SIZE];
    char f24[CLOUD_UPDATE_TEXT_SIZE];
    char f25[CLOUD_UPDATE_TEXT_SIZE];
    int f37;
    uint8_t f63;
};

enum CloudMessageKind {
    CLOUD_MSG_UNKNOWN = 0,
    CLOUD_MSG_RESPONSE = 1,  // 1, 2, 15, 20, 24, 25
    CLOUD_MSG_ACCOUNT = 2,   // 23
    CLOUD_MSG_COMMAND = 3,   // 19, 21, 22, 26, 27
};

enum CloudCommand {
    CLOUD_CMD_RESTART = 5,
    CLOUD_CMD_UPLOAD_INTERVAL = 7,
    CLOUD_CMD_FIRMWARE_UPDATE = 8,
    CLOUD_CMD_SMART_BASE = 10,
};

struct CloudMessage {
    int id;
    int kind;          // CloudMessageKind
    int result;        // f0 (responses and account answers)
    int command;       // f27 (commands)
    bool has_settings; // commands: "f26" is an object
    bool has_account;  // account answer 0 with its "f26"
    CloudAccount account;
    bool has_upload_mode;
    int upload_mode;   // command 7: f26.f47
    CloudSmartBase base;    // command 10
    CloudUpdateOrder update;  // command 8
};

int CloudMessage_Kind(int message_id);

// Parses the body of message `message_id`.  A body that is not a JSON object
// is tried as Base64 of one.  0 when parsed; -1 for an unknown message, a
// malformed body or a missing "f0" (responses, accounts) or "f27" (commands).
int Cloud_DecodeMessage(int message_id, const char *body, int length, CloudMessage *out);

// Base64 (RFC 4648, "=" padding) of length bytes into out (NUL-terminated);
// the text length, or -1 when it does not fit.
int Cloud_Base64Encode(const void *data, int length, char *out, int size);
// Decodes Base64 text; the byte count, or -1 for bad text or no room.
int Cloud_Base64Decode(const char *text, int length, uint8_t *out, int size);
