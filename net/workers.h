// The network's long-lived threads.
#pragma once

// Starts the network manager ("net-manage": links, NTRIP, cloud).
bool NetworkTrans_StartManager();
// Starts both TCP servers on one thread ("tcp-servers").
bool TCPServer_Start();
void *NetworkTrans_Manage_Thread(void *);
void *TCPServer_Thread_main(void *);
