// The transfer manager's supervision of the network threads: TCP link
// clients, the NTRIP client and server, and the smart base with its cloud
// connection.
#pragma once

#include <atomic>

// 1 while the smart base supervision has started the base.
extern std::atomic<int> flag_base_started;

// One-time set-up of the manager (feed ring, link client records).
void NetworkTrans_ManageInit();
// One pass of the manager; NetworkTrans_Manage_Thread runs one every 10 ms.
void NetworkTrans_ManagePass();
// Smart base supervision step of a pass, given the configured work mode.
void NetworkTrans_SuperviseBase(int work_mode);
