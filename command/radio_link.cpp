// Not yet built.
#include "command/radio_link.h"

int SendConfig2Radio() { return 0; }
