// Raw-data recording of the OEM board's binary messages.
#pragma once

#include "gnss/oem_msg.h"

// Hands one complete binary message to every active record user.
int Record_RawDataHandle(const DecodedOEMMsg *msg);
