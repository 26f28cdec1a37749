// Update packages and self-update.
#pragma once

int update_ec20_web();
int Update_GnssFirmwareHandle();
// True while an update ordered over Bluetooth is being installed.
bool Update_BluetoothOrdered();
