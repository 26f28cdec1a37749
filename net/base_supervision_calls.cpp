// Not yet built: the work-mode handler provides these.
#include "net/base_supervision_calls.h"

int Set_DizovEded_station()
{
    return 0;
}

int Shutdown_DizovEded_station()
{
    return 0;
}
