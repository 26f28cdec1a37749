#include "net/cloud_state.h"

std::atomic<int> Err_Code{0};
std::atomic<int> Last_Err_code{0};
