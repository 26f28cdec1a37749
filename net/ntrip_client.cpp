// Not yet built.
#include "net/ntrip_client.h"

void DestroyNtripClientThread() {}
