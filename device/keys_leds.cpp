#include "device/keys_leds.h"

#include "core/log.h"
#include "core/runtime.h"
#include "device/board_hardware.h"
#include "platform/ql_gpio.h"

// Key edges are rare and worth seeing in the log.
static int debug = 2;

std::atomic<uint32_t> Power_Key_Holdon_Timer{0};
std::atomic<uint32_t> Static_Key_Holdon_Timer{0};
std::atomic<uint32_t> Double_Key_Holdon_Timer{0};
std::atomic<int> flag_double_key_reboot{0};

namespace {

// A stamp of 0 means "not running", so a press at tick 0 is stamped 1.
uint32_t Now()
{
    uint32_t now = ec20_timer.load();
    return now == 0 ? 1 : now;
}

}  // namespace

void eint_callback(int pin, int level)
{
    bool power = Ql_GPIO_GetLevel(BOARD_KEY1_PIN) == 0;
    bool stat = Ql_GPIO_GetLevel(BOARD_KEY2_PIN) == 0;
    LOG_INFO("key edge: pin %d level %d (power key %s, static key %s)", pin, level, power ? "down" : "up",
             stat ? "down" : "up");
    uint32_t now = Now();
    Double_Key_Holdon_Timer = power && stat ? now : 0;
    Power_Key_Holdon_Timer = power && !stat ? now : 0;
    Static_Key_Holdon_Timer = stat && !power ? now : 0;
}

// The indication loop is built with the keys and LEDs work; until then the
// thread ends at once and the key stamps are only recorded.
void *LED_KEY_Control_Thread(void *)
{
    return nullptr;
}
