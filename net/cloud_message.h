// Bodies of the messages the receiver sends to the cloud platform: one JSON
// object each (messages 23 and 24 as Base64 of it), with short keys "f0" ...
// "f83" and fixed decimals ("%.9f" for latitude and longitude, "%.4f" for
// heights and ECEF coordinates).
#pragma once

#include <cstddef>

enum CloudMessageId {
    CLOUD_MSG_LOGIN = 1,
    CLOUD_MSG_VERSION = 2,
    CLOUD_MSG_POSITION = 15,
    CLOUD_MSG_ACK_RESTART = 19,
    CLOUD_MSG_ACK_INTERVAL = 21,
    CLOUD_MSG_ACK_UPDATE = 22,
    CLOUD_MSG_ACCOUNT_ASK = 23,
    CLOUD_MSG_ACCOUNT_RELEASE = 24,
    CLOUD_MSG_BASE_REPORT = 25,
    CLOUD_MSG_ACK_SMART_BASE = 26,
    CLOUD_MSG_ACK_27 = 27,
    CLOUD_MSG_STATUS = 28,
};

// The last GGA fix in the units the messages use.
struct CloudFix {
    double latitude, longitude;  // signed degrees
    double altitude;             // GGA altitude (m)
    double ecef[3];              // of (latitude, longitude, altitude)
    int quality;
    int satellites;
    int age;                     // age of corrections (s)
};
void Cloud_CurrentFix(CloudFix *fix);
// ddmm.mmmm (as GGA carries it) to degrees, negative for "S" and "W".
double Cloud_NmeaToDegrees(double value, char hemisphere);

// Serial number S: configuration item 0 without a leading double quote, at
// most 9 characters.
void Cloud_SerialNumber(char out[10]);

// Upload mode (0, 1 or 2; kept in the configuration's spare word) and the
// position upload period in passes: 60, 10 or 5.
int Cloud_UploadMode();
void Cloud_SetUploadMode(int mode);
int Cloud_UploadPeriod(int mode);

// "f2" of the login: the first 18 characters of md5hex(md5hex("qk904317")).
void Cloud_LoginKey(char out[19]);

// Builds the body of a message into buffer (NUL-terminated); its length, 0
// for IDs without a body, -1 when it would not fit (at most 1024 bytes).
int vireoyun_rebuild_data(int message_id, char *buffer, size_t size);

int GetLoginMsg(char *buffer, size_t size);
int GetVersionMsg(char *buffer, size_t size);
int GetPositionUpMsg(char *buffer, size_t size);
int ResponseUpMsg(int result, char *buffer, size_t size);
int GetDifCountAsk(char *buffer, size_t size);
int RecycleDifCount(char *buffer, size_t size);
int GetBaseUpMsg(char *buffer, size_t size);
int Up_Dif_StatusCode(char *buffer, size_t size);
