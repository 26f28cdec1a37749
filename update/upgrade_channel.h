// Network upgrade channel.
#pragma once

void *server_upgrade(void *);
void *server_upgrade_test_heartbeat(void *);
