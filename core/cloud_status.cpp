#include "core/cloud_status.h"

std::atomic<int> Err_Code{0};
std::atomic<int> Last_Err_code{0};
