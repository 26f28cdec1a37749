// Not yet built.
#include "net/ntrip_server.h"

pthread_t NtripServer_Thread = 0;

void *NtripServerTrans_Thread(void *) { return nullptr; }
void DestroyNtripServerThread() {}
int GetNtripServerTransData(NtripServerTransInfo *, uint8_t *) { return 0; }
