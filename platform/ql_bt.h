// Power, wake and sleep lines of the Bluetooth module.
#pragma once

constexpr int BT_HOST_WAKE_PIN = 135;   // module -> host
constexpr int BT_DEVICE_WAKE_PIN = 2;   // host -> module

// Powers the module: regulator on, then the rfkill switch 0 and after
// 200 ms 1.
int ql_bt_module_enable();
int ql_bt_en_set_level(int level);
// Host-wake pin as input without pull, device-wake pin as output high.
int ql_bt_sleepwake_pin_init();
int ql_bt_wake_high();
int ql_bt_wake_low();
// Wake lock "low_power_bt" and the host-wake interrupt (both edges): a
// rising host-wake takes the lock, a low host-wake seen by
// ql_ble_sleep_check releases it.
int ql_ble_sleep_init();
void ql_ble_sleep_check();
int ql_bt_lock_wakelock();
int ql_bt_unlock_wakelock();
