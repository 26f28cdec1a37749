// The calls of the closed inertial RTK library that the command set makes.
// The library is not on a PC; this is a deterministic stand-in that accepts
// every call and remembers the values (tests read them back).
#pragma once

#include <cstdint>

int insrtk_reset();
int InsRtk_Init();
// Pole (centering rod) length in millimetres.
int CenteringRodConfigure(int millimetres);
// RTK output rate index (0..4 for 1, 2, 5, 10, 20 Hz) and dynamics (2 foot, 4 air).
int RTKConfigforINSRTK(int rate_index, int dynamics);
// Heading and attitude thresholds of the fast initialisation, degrees.
int SPAttitudeTHConfigure(double heading, double attitude);
void GetInitFastConfig(int *fast_init, double *heading, double *attitude);
int INSRTKInitFast(int on);
const char *GetDRRevision();
// Inertial samples taken so far.
uint32_t InsRtk_SampleCount();

// What the stand-in was last told.
struct InsLibState {
    int rod_mm;
    int rate_index;
    int dynamics;
    double heading_threshold;
    double attitude_threshold;
    int fast_init;
    int resets;
    int inits;
};
extern InsLibState InsLib;
