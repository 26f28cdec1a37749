// Not yet built.
#include "net/ntrip_client.h"

pthread_t NtripClient_Thread = 0;
std::atomic<int> flag_reconnect_ntrip_client{0};

void *NtripClientTrans_Thread(void *) { return nullptr; }
void DestroyNtripClientThread() {}
