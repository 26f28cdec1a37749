// The operations on the network: addresses, the data call, WLAN, NTRIP.
#pragma once

void Net_RegisterOperations();
