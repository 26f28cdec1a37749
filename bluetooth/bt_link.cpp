// Not yet built.
#include "bluetooth/bt_link.h"

void *BT_MessageHandle_Thread(void *) { return nullptr; }
