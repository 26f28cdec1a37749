// Error state shared with the cloud platform link: the code the NTRIP threads
// and the base-station handling set, and the last one the link reported.
#pragma once

#include <atomic>

extern std::atomic<int> Err_Code;
extern std::atomic<int> Last_Err_code;

// Cloud error codes used outside the cloud link itself.
constexpr int CLOUD_ERR_NONE = 0;
constexpr int CLOUD_ERR_FEW_SATELLITES = -2;
constexpr int CLOUD_ERR_FIXED = 101;
constexpr int CLOUD_ERR_NO_LOGIN = -101;
constexpr int CLOUD_ERR_CASTER_UNREACHABLE = -211;
constexpr int CLOUD_ERR_SERVER_RECONNECTS = -220;
constexpr int CLOUD_ERR_RESPONSE_NOT_OK = -301;
constexpr int CLOUD_ERR_INTERNAL_RADIO = -996;
