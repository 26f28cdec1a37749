// Network worker threads.
#pragma once

void *NetworkTrans_Manage_Thread(void *);
void *TCPServer_Thread_main(void *);
