// Sending is not yet built.
#include "bluetooth/bt_send.h"

uint8_t BT_VersionBMsg[BT_VERSIONB_SIZE];
char BT_VersionAMsg[BT_VERSIONA_SIZE];

int SendMsg2BT(const void *, int)
{
    return 0;
}

pthread_mutex_t NFBT_mutex_t = PTHREAD_MUTEX_INITIALIZER;

int BT_ControllerConnected()
{
    return 0;
}

int BT_ForwardCom1()
{
    return 0;
}
