// Error state shared with the cloud platform link (core/cloud_status.h) and
// its report to the platform.
#pragma once

#include "core/cloud_status.h"

// Reports the current error code to the cloud platform (status message 28).
// Returns the send result; 0 while no cloud connection exists.
int Cloud_ReportStatusCode();
