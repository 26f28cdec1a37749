// Not yet built.
#include "net/workers.h"

void *NetworkTrans_Manage_Thread(void *) { return nullptr; }
void *TCPServer_Thread_main(void *) { return nullptr; }
