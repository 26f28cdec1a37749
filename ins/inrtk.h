// Inertial RTK link: the worker that feeds the OEM board's inertial messages
// to the inertial library, the output thread that sends the tilt messages
// to the controller, and what the commands call.
#pragma once

#include <atomic>
#include <cstdint>

#include "ins/insrtk_lib.h"

// Inertial RTK settings and switches, set by the command set.
extern std::atomic<int> rtk_freq;  // 0..4: RTK output rate 1, 2, 5, 10, 20 Hz
extern std::atomic<int> rtk_dyn;   // 2 foot, 4 air
extern std::atomic<int> INSRTK_DEBUG_SW;
extern std::atomic<int> INSRTK_DebugOut;
extern std::atomic<int> INSFake;
extern std::atomic<int> ins_debug;
extern std::atomic<uint32_t> IMUUsingStat;
extern int insrtk_debug_fd;             // open inertial debug file, -1 when none

// At start-up: the switch off, the installed library loaded and set up.
void InsRtk_Prepare();
// Starts the worker thread ("inrtk", which starts the output thread) the
// first time the function is seen switched on, once InsRtk_Prepare ran; most
// receivers never tilt and never run them.  Any thread may call it.
void InsRtk_StartWhenSwitchedOn();
void *INRTK_Manage_Thread(void *);
void *Msg2BT(void *);

// Commands ("insrtk init", "insrtk reset").
int InsRtk_Init();
int insrtk_reset(int argument = 0);
// 1 once the library was configured at start (the producer may fill the ring).
int InsRtk_LibReady();
// 1 once a calibration completed (state 5) since the last init or reset.
int InsRtk_Initialised();
// The latest inertial sensor counter.
uint32_t InsRtk_SampleCount();

// Calibration state shown to the controller: 255 not available, 0 started,
// 2 shake in progress, 3 waiting / stepping, 4 ready.
uint8_t configColibState(int in_use, int state, int sub_state);
// [1] inertial switch, [2] calibration state (written by the worker and by
// "insrtk reset").
extern std::atomic<uint8_t> IMUSenSt[8];

// Start steps 2 to 5 (the library set-up from block 56, the device type and
// "/app/Pole_XY.ini"); the worker runs them once.  Returns 0.
int InsRtk_Start();
// One frame taken from the input ring: the decoding, the library call, the
// calibration state, the bodies and the queueing.  Returns 1 when the
// library was called.
int InsRtk_HandleFrame(const uint8_t *frame, int length);
// The loops of the worker (after its start) and of the output thread; they
// return when *running becomes 0 (the threads never clear it).
void InsRtk_WorkLoop(const volatile int *running);
void InsRtk_OutputLoop(const volatile int *running);
// One pass of the output thread: one frame from each output ring whose
// switch is on, sent; returns the frames sent.
int InsRtk_SendPass();
// Where the output thread sends (default: OTG when a host is connected,
// else Bluetooth); tests put their own.
using InsSendFunction = int (*)(const void *data, int length);
void InsRtk_SetSender(InsSendFunction send);
// Back to the state of a fresh process (tests).
void InsRtk_ResetForTest();

// Debug recording of every inertial and GNSS frame: the commands attach the
// open file and detach it before closing it.
void InsDebug_Attach(int fd);
void InsDebug_Detach();
