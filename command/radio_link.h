// The radio modem's configuration over UART2.
#pragma once

#include "command/radio_msg.h"
