#include "device/board_pause.h"

#include <chrono>
#include <thread>

namespace {

void RealPause(long microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

}  // namespace

void (*Board_Pause)(long microseconds) = RealPause;
