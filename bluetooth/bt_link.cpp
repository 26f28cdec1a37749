// Not yet built.
#include "bluetooth/bt_link.h"

void *BT_MessageHandle_Thread(void *) { return nullptr; }
int BT_GetLocalName(char *name, int size)
{
    if (size > 0)
        name[0] = '\0';
    return 0;
}
int NFBT_SetLocalDeviceName(int, const char *) { return 0; }
