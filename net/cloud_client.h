// The cloud platform connection as the transfer manager sees it: the
// connection thread, its stop routine, the cloud error code and the
// error-code timer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "net/cloud_state.h"

extern pthread_t TCPThread[2];              // cloud connection thread per slot, 0 = not running
extern std::atomic<uint32_t> ErrCode_Timer;  // 0 = stopped, else the tick at which it was started

constexpr uint32_t ERR_CODE_TIMER_PERIOD = 20000;  // ticks (ms) between error-code reports

// Thread body; the argument is the client record (TCPClientInfo).
void *TCPClient_Thread(void *record);
// Stops the cloud connection of slot 1 or 2.
void DestroyTCPClientThread(int slot);
// Reports an unanswered protocol step; called by the manager when the timer ran out.
void Err_code_timer();
// Starts (restarts) and stops the error-code timer.
void ErrCodeTimer_Start();
void ErrCodeTimer_Stop();
