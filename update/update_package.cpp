// Not yet built.
#include "update/update_package.h"

int update_ec20_web() { return 0; }
int Update_GnssFirmwareHandle() { return -1; }
bool Update_BluetoothOrdered() { return false; }
