// Device detection: the device type and the facts that follow from the
// hardware version, and the provisioning mode of a receiver without one.
#pragma once

#include <chrono>
#include <cstdint>

// Product id reported by the component versions and to the cloud platform.
extern int pid;
// [1] 1 = no inertial unit, [2] 1 = no UHF radio.
extern uint8_t Dev_Info[3];

// Runs once at start-up, after the I2C device is opened.  An unknown
// hardware version ends in provisioning mode, which ends in a reboot.
void dev_detect();

// Waits of detection and provisioning; tests shorten them.
struct DevDetectTiming {
    void (*sleep_ms)(int milliseconds);
    std::chrono::milliseconds prompt_period;  // prompt and watchdog kick while waiting
};
extern DevDetectTiming dev_detect_timing;

// Opens COM1 and starts its command channel for provisioning; the command
// layer is above this one, so start-up sets it.
extern void (*DevDetect_StartCom1)();

// Provisioning step 1: "All_dev_watchdog_func".
void All_dev_watchdog_func();
