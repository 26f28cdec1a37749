// The Bluetooth operation: the local name from the settings.
#pragma once

void BT_RegisterOperations();
