// Not yet built.
#include "gnss/work_mode.h"

int GNSS_AutoStationMode()
{
    return 0;
}
