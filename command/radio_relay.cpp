// The relay state of a radio command waiting for the radio's answer.
#include "command/radio_link.h"

#include "core/log.h"
#include "core/runtime.h"

std::atomic<int> Radio_RelayState{0};
void (*Radio_KeepAnswer)(const char *text) = nullptr;

namespace {

std::atomic<uint32_t> g_relay_stamp{0};
// The device loop's one-shot timer for an unanswered radio command.
EventLoop *g_relay_loop = nullptr;
std::atomic<int> g_relay_timer{-1};

void RelayTimeout(void *)
{
    Display_RelayTimeout();
}

}  // namespace

void Display_RelayTimeout()
{
    uint32_t stamp = g_relay_stamp;
    if (Radio_RelayState != 0 && stamp != 0 && ec20_timer.load() - stamp >= RADIO_RELAY_TIMEOUT_MS) {
        LOG_ERROR("radio command unanswered: relay state %d cleared", Radio_RelayState.load());
        Radio_SetRelayState(0);
    }
}

void Radio_SetRelayState(int state)
{
    uint32_t now = ec20_timer.load();
    g_relay_stamp = state ? (now == 0 ? 1 : now) : 0;
    Radio_RelayState = state;
    int timer = g_relay_timer;
    if (timer >= 0 && state != 0)
        EventLoop_SetTimer(g_relay_loop, timer, RADIO_RELAY_TIMEOUT_MS);
}

void Radio_AttachRelayTimer(EventLoop *loop)
{
    g_relay_loop = loop;
    g_relay_timer = EventLoop_AddTimer(loop, 0, 0, RelayTimeout, nullptr);
    EventLoop_DisarmTimer(loop, g_relay_timer);
}
