// The cloud protocol itself is not built yet: the connection thread ends at
// once and the error-code timer only restarts itself.
#include "net/cloud_client.h"

#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"

static int debug = 0;

pthread_t TCPThread[2] = {0, 0};
std::atomic<uint32_t> ErrCode_Timer{0};

void *TCPClient_Thread(void *)
{
    return nullptr;
}

void DestroyTCPClientThread(int slot)
{
    if (slot != 1 && slot != 2) {
        LOG_ERROR("no cloud client slot %d", slot);
        return;
    }
    pthread_t &thread = TCPThread[slot - 1];
    if (thread) {
        pthread_join(thread, nullptr);
        thread = 0;
    }
    uint8_t zero = 0;
    SetMonitorParaToShareMemory(slot == 1 ? 4 : 5, &zero);
}

void ErrCodeTimer_Start()
{
    uint32_t now = ec20_timer.load();
    ErrCode_Timer = now != 0 ? now : 1;
}

void ErrCodeTimer_Stop()
{
    ErrCode_Timer = 0;
}

void Err_code_timer()
{
    LOG_INFO("**********Err_code_timer *** ERR_CODE = %d*******", Err_Code.load());
    ErrCodeTimer_Start();
}
