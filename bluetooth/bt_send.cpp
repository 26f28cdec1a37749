/*
 * Passes every SPP write through NFBT_mutex_t and layers send conditions on top: SendMsg2BT adds
 * the board-time gate to SendReply2BT's connection and update checks.
 */
#include "bluetooth/bt_send.h"

#include "bluetooth/bt_link.h"
#include "gnss/frame_handlers.h"
#include "platform/nfbt.h"
#include "update/bt_update.h"

pthread_mutex_t NFBT_mutex_t = PTHREAD_MUTEX_INITIALIZER;

int BT_WriteUpdateFrame(const void *data, int length)
{
    int n = BT_WriteSpp(data, length);
    // Any non-positive result, including -1 for no data, is reported as 0.
    return n > 0 ? n : 0;
}

int BT_WriteSpp(const void *data, int length)
{
    if (!data || length < 1)
        return -1;
    pthread_mutex_lock(&NFBT_mutex_t);
    int n = NFBT_RFCOMM_Write(NFBT_SERVICE_SPP, static_cast<const uint8_t *>(data), length);
    pthread_mutex_unlock(&NFBT_mutex_t);
    return n;
}

int SendReply2BT(const void *data, int length)
{
    // ss_flag 1 or EC20_upflag_bt 2 hold back replies as well as messages.
    if (!nf3303_app.connected || ss_flag == 1 || EC20_upflag_bt == 2 || length < 1 || !data)
        return 0;
    int n = BT_WriteSpp(data, length);
    return n > 0 ? n : 0;
}

int SendMsg2BT(const void *data, int length)
{
    if (!flag_get_timea)
        return 0;
    return SendReply2BT(data, length);
}

int BT_ControllerConnected()
{
    return nf3303_app.connected ? 1 : 0;
}

int BT_ForwardCom1()
{
    return nf3303_app.serial_passthrough ? 1 : 0;
}
