#include "update/serial_update.h"

std::atomic<int> EC20_Updata{0};
