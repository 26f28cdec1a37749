#include "command/radio_link.h"

#include <chrono>
#include <thread>

#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "serial/uart.h"

static int debug = 0;

namespace {


void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int SendConfig2Radio()
{
    RadioBlock radio{};
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    char frame[40];
    int length = Radio_BuildConfigFrame(&radio, frame, sizeof frame);
    if (length <= 0)
        return -1;
    J61_Uart1Ctrl(1);
    bool was_on = radio_power_on.load() != 0;
    J61_RadioCtrl(1);
    SleepMs(was_on ? 10 : 3000);
    int result = Write_Msg_To_Uart(&Uart2Info, frame, length);
    LOG_INFO("radio configuration %s: %d", frame, result);
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &Radio_Info);
    SleepMs(100);
    J61_Uart1Ctrl(0);
    return result;
}
