// Not yet built.
#include "command/otg_send.h"

int SendMsg2Otg(const void *, int)
{
    return 0;
}

int Otg_HostConnected()
{
    return 0;
}
