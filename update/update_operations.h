// The operations that install: uploaded web pages, OEM board firmware.
#pragma once

void Update_RegisterOperations();
