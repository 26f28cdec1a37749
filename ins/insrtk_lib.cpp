#include "ins/insrtk_lib.h"

InsLibState InsLib = {0, 2, 2, 1.0, 1.0, 0, 0, 0};

int insrtk_reset()
{
    ++InsLib.resets;
    return 0;
}

int InsRtk_Init()
{
    ++InsLib.inits;
    return 0;
}

int CenteringRodConfigure(int millimetres)
{
    InsLib.rod_mm = millimetres;
    return 0;
}

int RTKConfigforINSRTK(int rate_index, int dynamics)
{
    InsLib.rate_index = rate_index;
    InsLib.dynamics = dynamics;
    return 0;
}

int SPAttitudeTHConfigure(double heading, double attitude)
{
    InsLib.heading_threshold = heading;
    InsLib.attitude_threshold = attitude;
    return 0;
}

void GetInitFastConfig(int *fast_init, double *heading, double *attitude)
{
    if (fast_init)
        *fast_init = InsLib.fast_init;
    if (heading)
        *heading = InsLib.heading_threshold;
    if (attitude)
        *attitude = InsLib.attitude_threshold;
}

int INSRTKInitFast(int on)
{
    InsLib.fast_init = on ? 1 : 0;
    return 0;
}

const char *GetDRRevision()
{
    return "host-standin";
}

uint32_t InsRtk_SampleCount()
{
    return 0;
}
