// The board on a PC for the power, key and panel tests: the factory
// configuration in shared memory, the expander and charger register images,
// the module's pin files and ADC files, the OEM board line on a
// pseudo-terminal, and no waits (time scale 0, pulses instant).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/config_file.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/battery.h"
#include "device/board_hardware.h"
#include "device/board_pause.h"
#include "core/device_table.h"
#include "platform/platform.h"
#include "platform/ql_gpio.h"
#include "tests/oem_line_fixture.h"

class DeviceTest : public OemLineTest {
protected:
    void SetUp() override
    {
        OemLineTest::SetUp();
        root_.install_factory_config();
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
        root_.write("/dev/i2c-2", "");
        i2c_file = ::open(root_.at("/dev/i2c-2").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(i2c_file, 0);
        saved_pause_ = Board_Pause;
        Board_Pause = [](long) {};
        saved_scale_ = Platform_TimeScale();
        Platform_SetTimeScale(0);
        DevTypeNum = 107;
        J61_gpio_init();
        Ql_GPIO_Init(BOARD_POWER_PATH_PIN, PINDIRECTION_OUT, PINLEVEL_LOW, PINPULLSEL_DISABLE);
        Pin(BOARD_KEY1_PIN, 1);
        Pin(BOARD_KEY2_PIN, 1);
        Pin(BOARD_EXT_POWER_PIN, 0);
        for (auto &v : bat_msg)
            v = 0;
        Last_batA_value = 0;
        Last_batB_value = 0;
        Battery_Known[0] = Battery_Known[1] = 1;
        ec20_timer = 0;
    }
    void TearDown() override
    {
        Board_Pause = saved_pause_;
        Platform_SetTimeScale(saved_scale_);
        ::close(i2c_file);
        i2c_file = -1;
        DevTypeNum = 0;
        ec20_timer = 0;
        OemLineTest::TearDown();
    }
    // A module pin's level as the hardware drives it.
    void Pin(int pin, int level)
    {
        root_.write("/sys/class/gpio/gpio" + std::to_string(Ql_GPIO_Number(pin)) + "/value",
                    std::to_string(level) + "\n");
    }
    int PinLevel(int pin) { return Ql_GPIO_GetLevel(pin); }
    // ADC channel 1 (battery) or 2 (external-power sense) in millivolts.
    void Adc(int channel, int millivolts)
    {
        root_.write(std::string("/sys/devices/qpnp-vadc-8/") + (channel == 1 ? "mpp4_vadc" : "mpp6_vadc"),
                    "Result:" + std::to_string(millivolts * 1000) + " Raw:0\n");
    }
    uint8_t Reg(uint8_t address, uint8_t reg)
    {
        uint8_t v = 0;
        EXPECT_EQ(get_i2c_register(i2c_file, address, reg, &v), 0);
        return v;
    }
    void Put(uint8_t address, uint8_t reg, uint8_t value)
    {
        ASSERT_EQ(set_i2c_register(i2c_file, address, reg, value), 0);
    }
    // Expander pin in the generic numbering (0-7, 10-17, 20-27).
    int OutputBit(uint8_t address, int pin) { return (Reg(address, TCA_OUTPUT0 + pin / 10) >> (pin % 10)) & 1; }
    void InputBit(uint8_t address, int pin, int level)
    {
        uint8_t reg = static_cast<uint8_t>(TCA_INPUT0 + pin / 10);
        uint8_t v = Reg(address, reg);
        v = static_cast<uint8_t>(level ? v | (1u << (pin % 10)) : v & ~(1u << (pin % 10)));
        Put(address, reg, v);
    }
    std::string Journal() { return ReadFile(root_.at("/var/log/commands.log")); }
    // Runs f in a child process (the way a reboot or power-off ends this
    // process on a PC); returns the child's exit status, -1 when it did not
    // exit normally.
    int ExitStatusOf(const std::function<void()> &f)
    {
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            f();
            std::fflush(stdout);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void (*saved_pause_)(long) = nullptr;
    double saved_scale_ = 1;
};
