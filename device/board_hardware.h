// The board's switches: two TCA6424A I/O expanders on I2C bus 2 and a few
// module pins.  This is the one place that knows the pin map; the board
// family (device types 0, 106, 107, 111 are the new family) picks the variant.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/share_memory.h"

// Expanders and their registers.
constexpr uint8_t TCA6424_A = 0x22, TCA6424_B = 0x23;
constexpr uint8_t TCA_INPUT0 = 0x00, TCA_OUTPUT0 = 0x04, TCA_CONFIG0 = 0x0c;  // + port 0..2

// Module pins of the board.
constexpr int BOARD_KEY1_PIN = 3, BOARD_KEY2_PIN = 4, BOARD_POWER_PATH_PIN = 5, BOARD_SIM_PIN = 13,
              BOARD_CHARGING_PIN = 25, BOARD_BUZZER_PIN = 26, BOARD_COM1_ROUTE_PIN = 27, BOARD_BAT_MUX_A_PIN = 37,
              BOARD_BAT_MUX_B_PIN = 40, BOARD_EXT_POWER_PIN = 62;

// Register access on the descriptor of the bus: 0 on success, 1 on failure.
int set_i2c_register(int fd, uint8_t address, uint8_t reg, uint8_t value);
int get_i2c_register(int fd, uint8_t address, uint8_t reg, uint8_t *out);

// Generic pins: 0-7 port 0, 10-17 port 1, 20-27 port 2 (others do nothing).
void tca6424a_pin_config(uint8_t address, int pin, int input);
void tca6424a_pin_output(uint8_t address, int pin, int level);
// The pin's input bit (0/1), or -1 when it cannot be read.
int get_tca6424a_pin(uint8_t address, int pin);

// True for the new board family (on-board charger chip).
bool Board_IsNewFamily();
// Whether a SIM card sits in its holder (the detect line's active level is
// the device type's); false when the line cannot be read.
bool Board_SimPresent();

// Controls.
void J61_RadioCtrl(int on);
void J61_Uart1Ctrl(int route);  // 0 display panel, 1 UHF radio, 2 third route
void J61_USB_SelectCtrl(int select);
void J61_QC_Ctrl(int on);
void J61_AutoStartDev(int enable);
void J61_OEM_Reset(int run);
void SYS_HWRESET();
void J61_Bat1_Ctrl(int on);
void J61_Bat2_Ctrl(int on);
void J61_ChargeCtrl(int on);
void J61_WatchDog();
void J61_DevClose();
void set_bata_low();
void J61_set_bat_charge();
void J61_set_bat_input();
// External-power state from input port 1 bits 1-2: 4 none, 3 bit 1, 1 bit 2,
// 2 both; -1 when the register cannot be read.
int J61_AC_Read();
void Boost_en_output();
void Boost_en_level(int level);
void lcd_power_ctrl(int on);
int oled_lemo_recover_check();
void oled_lemo_recover();

// LEDs (1 on, 0 off).
void download_led_control(int on);
void network_led_control(int on);
void oem_led_ctrl(int on);
void bata_led_control(int on);
void batb_led_control(int on);

// "Radio on" as last switched by J61_RadioCtrl.
extern std::atomic<int> radio_power_on;

// 1 after the factory-reset key combination; forces the LEDs on.
extern std::atomic<int> flag_double_key_reboot;
// Called on both edges of the key pins (the key handling of the panel layer,
// set at start-up).
extern void (*Board_KeyEdge)(int pin, int level);

// The watchdog kick every twelfth call.
void timer_watch_dog();
int timer_watch_dog_divider();
// The radio's power as the power-flags item asks.
void RadioOperate(ShareMemory *config);
// The radio as configured, then the WLAN operation when the WLAN is enabled.
void SystemLastExe(ShareMemory *config);

// Start-up configuration, in the order start-up calls them.
void J61_gpio_init();
void init_i2c_tca6424L();
void J61_I2c_Init();
void Dev_interrupt_init();
