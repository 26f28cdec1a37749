#include "device/power.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "device/board_hardware.h"
#include "device/device_loop.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "platform/ql_adc.h"
#include "platform/ql_gpio.h"
#include "platform/ql_usb_event.h"

static int debug = 1;

PowerCtlState PowerCtl = {0, 0, 0, -1};
ChargeOnlyState ChargeOnly = {0, 0};
std::atomic<int> QcFlag{0};
std::atomic<int> QcNegotiated{0};
UsbDetState UsbDet;

namespace {

constexpr int ADC_EXTERNAL = 2;
constexpr char kHostChange[] = "change@/devices/virtual/android_usb/android0";

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Console(const char *text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

bool BatteryLow(int percent, int threshold)
{
    return percent < threshold || percent == BAT_ABSENT;
}

void SelectSourceOld(PowerCtlState *state)
{
    switch (J61_AC_Read()) {
    case 1:
    case 2: bat_msg[BAT_SOURCE] = BAT_SOURCE_EXTERNAL; break;
    case 3: bat_msg[BAT_SOURCE] = BAT_SOURCE_A; break;
    case 4: bat_msg[BAT_SOURCE] = BAT_SOURCE_B; break;
    default: break;  // register not readable: the source stays
    }
    int external = ql_adc_show(ADC_EXTERNAL);
    if (external < 0)
        return;
    int level = external < 530 ? 1 : 0;
    if (level != state->power_path) {
        Ql_GPIO_SetLevel(BOARD_POWER_PATH_PIN, level);
        state->power_path = level;
    }
}

void SelectSourceNew()
{
    uint8_t inputs = 0;
    if (get_i2c_register(i2c_file, TCA6424_A, TCA_INPUT0 + 1, &inputs) != 0)
        return;
    int external = ql_adc_show(ADC_EXTERNAL);
    if (external > 400) {
        if (bat_msg[BAT_SOURCE] != BAT_SOURCE_EXTERNAL) {
            Boost_en_output();
            Boost_en_level(0);
            Platform_FixedWait(1000);
            Boost_en_level(1);
        }
        bat_msg[BAT_SOURCE] = BAT_SOURCE_EXTERNAL;
        return;
    }
    bool a_absent = bat_msg[BAT_A_PERCENT] == BAT_ABSENT, b_absent = bat_msg[BAT_B_PERCENT] == BAT_ABSENT;
    switch ((inputs >> 3) & 3) {
    case 0: bat_msg[BAT_SOURCE] = b_absent && !a_absent ? BAT_SOURCE_A : BAT_SOURCE_B; break;
    case 2: bat_msg[BAT_SOURCE] = a_absent && !b_absent ? BAT_SOURCE_B : BAT_SOURCE_A; break;
    default: break;
    }
}

void LowBatteryWarning(bool new_family)
{
    SystemBeep(2);
    if (!new_family) {
        bata_led_control(0);
        batb_led_control(0);
    }
    Platform_FixedWait(600);
    SystemBeep(2);
    Console("low power!!!\r");
    if (!new_family) {
        bata_led_control(1);
        batb_led_control(1);
    }
}

// A register of the charger (BQ25890H on bus 2).  The periodic work writes
// them again on its next pass, so a failure is logged and nothing waits.
LogRepeat g_charger_write_failures;

void ChargerWrite(int reg, int value)
{
    if (Platform_I2cSet(2, 0x6a, reg, value) == 0) {
        LOG_REPEAT_END(g_charger_write_failures);
        return;
    }
    LOG_ERROR_REPEAT(g_charger_write_failures, "charger register 0x%02x not written", reg);
}

void LowBatteryShutdown()
{
    Console("\r\nlow power warning!!!!!!\r");
    J61_OEM_Reset(0);
    Platform_FixedWait(100);
    J61_DevClose();
    Platform_FixedWait(100);
    if (Platform_PowerOff() != 0)
        LOG_ERROR("low battery: power-off failed");
}

}  // namespace

int charge_status_det()
{
    if (Ql_GPIO_GetLevel(BOARD_EXT_POWER_PIN) != 1)
        return 0;
    SleepMs(10);
    return Ql_GPIO_GetLevel(BOARD_EXT_POWER_PIN) == 1 ? 1 : 0;
}

int get_bat_charge_status()
{
    return Ql_GPIO_GetLevel(BOARD_CHARGING_PIN) == 1 ? 1 : 0;
}

void Power_CtlReset(PowerCtlState *state)
{
    *state = PowerCtlState{0, 0, 0, -1};
}

void Power_CtlStep(PowerCtlState *state, uint32_t now)
{
    bool new_family = Board_IsNewFamily();
    ++state->pass;
    if (!new_family)
        SelectSourceOld(state);
    else if (state->pass % POWER_SOURCE_PASSES == 0)
        SelectSourceNew();

    int threshold = new_family ? POWER_LOW_PERCENT_NEW : POWER_LOW_PERCENT_OLD;
    int source = bat_msg[BAT_SOURCE];
    // Nothing is known of a battery the ADC never read: no warning on no data.
    bool low = (source == BAT_SOURCE_A || source == BAT_SOURCE_B) && Battery_Known[0] && Battery_Known[1] &&
               BatteryLow(bat_msg[BAT_A_PERCENT], threshold) && BatteryLow(bat_msg[BAT_B_PERCENT], threshold);
    if (!low) {
        state->low_since = 0;
        state->warnings = 0;
        return;
    }
    if (state->low_since == 0) {
        state->low_since = now == 0 ? 1 : now;
        LOG_ERROR("battery low: A %d %%, B %d %%", bat_msg[BAT_A_PERCENT].load(), bat_msg[BAT_B_PERCENT].load());
    }
    int32_t since = static_cast<int32_t>(now - state->low_since);
    uint32_t low_for = since > 0 ? static_cast<uint32_t>(since) : 0;
    if (low_for >= (state->warnings + 1) * POWER_LOW_WARNING_MS) {
        ++state->warnings;
        LowBatteryWarning(new_family);
    }
    if (new_family && low_for > POWER_LOW_SHUTDOWN_MS)
        LowBatteryShutdown();
}

namespace {

std::atomic<int> g_power_timer{-1};

// The new family reads its inputs once a second; the passes in between only
// compared the battery record (measured every 2 s) with the low-battery
// marks (20 s apart), so one pass a second, each a source pass, does the
// same.  The old family's power path follows the external input every pass.
void PowerTimer(void *arg)
{
    auto *loop = static_cast<EventLoop *>(arg);
    bool new_family = Board_IsNewFamily();
    if (new_family)
        PowerCtl.pass += POWER_SOURCE_PASSES - 1 - PowerCtl.pass % POWER_SOURCE_PASSES;
    Power_CtlStep(&PowerCtl, ec20_timer.load());
    if (!new_family)
        EventLoop_SetTimer(loop, g_power_timer, POWER_PASS_MS);
}

}  // namespace

void Power_Attach(EventLoop *loop)
{
    Battery_StartMeasurement();
    if (g_power_timer < 0)
        g_power_timer = DeviceLoop_Every(1000, PowerTimer, loop);
}

void charging_config_BQ25890H()
{
    static std::once_flag done;
    std::call_once(done, [] {
        Console("charging status");
        static const struct {
            int reg, value;
        } kSetup[] = {{0x00, 0x7f}, {0x02, 0x50}, {0x05, 0x22}, {0x06, 0x66}, {0x07, 0x88}, {0x09, 0x54}};
        for (const auto &w : kSetup)
            ChargerWrite(w.reg, w.value);
    });
}

void handle_charging_status()
{
    if (!Board_IsNewFamily())
        return;
    int external = ql_adc_show(ADC_EXTERNAL);
    if (external >= 0 && external < 400)
        set_bata_low();
    uint8_t port1 = 0, port2 = 0, current = 0;
    get_i2c_register(i2c_file, TCA6424_A, TCA_INPUT0 + 1, &port1);
    get_i2c_register(i2c_file, TCA6424_A, TCA_INPUT0 + 2, &port2);
    bool current_read = get_i2c_register(i2c_file, BQ25890H_ADDRESS, 0x12, &current) == 0;
    bool a_fitted = ((port1 >> 7) & 1) == 0, b_fitted = (port2 & 1) == 0;
    ChargeOnlyState *s = &ChargeOnly;

    if (a_fitted && b_fitted) {
        ChargerWrite(0x03, 0x1a);
        if (get_bat_charge_status() == 0) {
            s->charging_b = !s->charging_b;
        } else if (current_read && current < 32 && !s->switched_once) {
            s->switched_once = 1;
            s->charging_b = !s->charging_b;
        }
    } else if (a_fitted || b_fitted) {
        s->switched_once = 0;
        s->charging_b = b_fitted;
        ChargerWrite(0x03, 0x1a);
    } else {
        s->switched_once = 0;
        bat_msg[BAT_CHARGE] = 4;
        ChargerWrite(0x03, 0x0a);
        tca6424a_pin_output(TCA6424_A, 22, 1);
        return;
    }
    if (s->charging_b) {
        bat_msg[BAT_CHARGE] = 2;
        tca6424a_pin_output(TCA6424_A, 14, 0);
        tca6424a_pin_output(TCA6424_A, 13, 1);
    } else {
        bat_msg[BAT_CHARGE] = 1;
        tca6424a_pin_output(TCA6424_A, 13, 0);
        tca6424a_pin_output(TCA6424_A, 14, 1);
    }
    tca6424a_pin_output(TCA6424_A, 22, 0);
    uint8_t status = 0;
    if (get_i2c_register(i2c_file, BQ25890H_ADDRESS, 0x0b, &status) == 0 && ((status >> 3) & 3) == 3)
        bat_msg[BAT_CHARGE] = a_fitted && b_fitted ? 3 : a_fitted ? 6 : 7;
}

// Fast charge: the USB input sits between 401 and 500 mV on a host or a plain
// charger; a fast-charge adapter raises it once negotiated.
void Qc_Step(QcState *state, uint32_t now)
{
    bool new_family = Board_IsNewFamily();
    int external = ql_adc_show(ADC_EXTERNAL);
    uint32_t waited = now - state->since;
    switch (state->phase) {
    case QC_IDLE:
        if (external >= 401 && external < 500 && !QcNegotiated) {
            state->phase = QC_SETTLE;
            state->since = now;
        } else if (external >= 0 && external < 300 && QcNegotiated) {
            J61_USB_SelectCtrl(0);
            QcNegotiated = 0;
            LOG_INFO("USB input unplugged");
        }
        break;
    case QC_SETTLE:
        if (waited < 1200)
            break;
        if (QcFlag) {  // a USB host is there: no negotiation on its data lines
            state->phase = QC_IDLE;
            break;
        }
        if (new_family)
            ChargerWrite(0x01, 0x61);
        J61_USB_SelectCtrl(1);
        state->phase = QC_REQUEST;
        state->since = now;
        break;
    case QC_REQUEST:
        if (waited < 2000)
            break;
        if (!new_family) {
            J61_QC_Ctrl(0);
            SleepMs(20);
            J61_QC_Ctrl(1);
        } else {
            ChargerWrite(0x01, 0xcd);
        }
        state->phase = QC_CHECK;
        state->since = now;
        break;
    default:
        if (waited < 2000)
            break;
        if (external >= 0 && external < 500) {
            ChargerWrite(0x04, 0x0d);
            J61_USB_SelectCtrl(0);
            QcNegotiated = 1;
        } else {
            ChargerWrite(0x04, 0x19);
        }
        state->phase = QC_IDLE;
        break;
    }
}

namespace {

QcState g_qc{};
std::atomic<int> g_qc_timer{-1};

// An analogue input without interrupt: while idle it is read once a second
// with the other device work (plugging is slow, and the negotiation waits
// 1.2 s anyway).  A negotiation in progress runs its next step when its wait
// ends.
void QcTimer(void *arg)
{
    auto *loop = static_cast<EventLoop *>(arg);
    uint32_t now = ec20_timer.load();
    Qc_Step(&g_qc, now);
    if (g_qc.phase == QC_IDLE) {
        EventLoop_SetTimer(loop, g_qc_timer, DeviceLoop_ToGrid(1000));
        return;
    }
    uint32_t wait = g_qc.phase == QC_SETTLE ? 1200 : 2000;
    uint32_t waited = now - g_qc.since;
    EventLoop_SetTimer(loop, g_qc_timer, waited >= wait ? 1 : wait - waited);
}

}  // namespace

void Qc_Attach(EventLoop *loop)
{
    if (g_qc_timer < 0)
        g_qc_timer = DeviceLoop_Every(1000, QcTimer, loop);
}

void UsbDet_Event(UsbDetState *state, const char *text, size_t length, uint32_t now)
{
    length = length < sizeof state->event - 1 ? length : sizeof state->event - 1;
    std::memcpy(state->event, text, length);
    state->event[length] = '\0';
    state->length = length;
    if (state->timer == 0)
        state->timer = now == 0 ? 1 : now;
}

void timer_expire_cb(UsbDetState *state, uint32_t now)
{
    state->timer = 0;
    // Kernel events are NUL-separated fields: search the whole buffer.
    if (memmem(state->event, state->length, kHostChange, sizeof kHostChange - 1) != nullptr) {
        QcFlag = 1;
        state->qc_until = now + 3000 == 0 ? 1 : now + 3000;
        LOG_INFO("USB host attached: fast charging held off for 3 s");
    }
    std::memset(state->event, 0, sizeof state->event);
    state->length = 0;
}

int UsbDet_Due(UsbDetState *state, uint32_t now)
{
    if (state->timer != 0 && now - state->timer >= 1000)
        timer_expire_cb(state, now);
    if (state->qc_until != 0 && static_cast<int32_t>(now - state->qc_until) >= 0) {
        QcFlag = 0;
        state->qc_until = 0;
    }
    int wait = -1;
    if (state->timer != 0)
        wait = static_cast<int>(1000 - (now - state->timer));
    if (state->qc_until != 0) {
        int until = static_cast<int>(state->qc_until - now);
        wait = wait < 0 || until < wait ? until : wait;
    }
    return wait;
}

namespace {

std::atomic<int> g_usb_timer{-1};

void UsbDetArm(EventLoop *loop)
{
    int wait = UsbDet_Due(&UsbDet, ec20_timer.load());
    if (wait < 0)
        EventLoop_DisarmTimer(loop, g_usb_timer);
    else
        EventLoop_SetTimer(loop, g_usb_timer, wait);
}

void UsbDetTimer(void *arg)
{
    UsbDetArm(static_cast<EventLoop *>(arg));
}

void UsbDetReadable(int fd, short, void *arg)
{
    char buffer[1024];
    auto *loop = static_cast<EventLoop *>(arg);
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        UsbDet_Event(&UsbDet, buffer, static_cast<size_t>(n), ec20_timer.load());
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != ENOBUFS)) {
        LOG_ERROR("USB event socket: %s; USB hosts are no longer detected", n == 0 ? "closed" : std::strerror(errno));
        EventLoop_RemoveFd(loop, fd);
    }
    UsbDetArm(loop);
}

}  // namespace

void UsbDet_Attach(EventLoop *loop)
{
    if (g_usb_timer >= 0)
        return;
    int fd = init_hotplug_sock();
    if (fd < 0)
        return;
    g_usb_timer = EventLoop_AddTimer(loop, 0, 0, UsbDetTimer, loop);
    EventLoop_DisarmTimer(loop, g_usb_timer);
    EventLoop_AddFd(loop, fd, POLLIN, UsbDetReadable, loop);
}
