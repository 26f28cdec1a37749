#include "gnss/outputs.h"

uint8_t BT_VersionBMsg[BT_VERSIONB_SIZE];
char BT_VersionAMsg[BT_VERSIONA_SIZE];

GnssOutputs GnssOut;

int Gnss_SendToController(const void *data, int length)
{
    if (GnssOut.otg_connected && GnssOut.otg_connected())
        return GnssOut.otg_send ? GnssOut.otg_send(data, length) : 0;
    return GnssOut.bluetooth_send ? GnssOut.bluetooth_send(data, length) : 0;
}

int Gnss_BluetoothConnected()
{
    return GnssOut.bluetooth_connected ? GnssOut.bluetooth_connected() : 0;
}
