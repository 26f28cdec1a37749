// The operations that reach the OEM board: work mode, outputs, tracking.
#pragma once

void GNSS_RegisterOperations();
