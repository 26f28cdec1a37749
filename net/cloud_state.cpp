#include "net/cloud_state.h"

std::atomic<int> Err_Code{0};
std::atomic<int> Last_Err_code{0};

// The cloud connection is not built yet: there is nobody to report to.
int Cloud_ReportStatusCode() { return 0; }
