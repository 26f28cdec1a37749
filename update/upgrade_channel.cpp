// Not yet built.
#include "update/upgrade_channel.h"

void *server_upgrade(void *) { return nullptr; }
void *server_upgrade_test_heartbeat(void *) { return nullptr; }
