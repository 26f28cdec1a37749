// Not yet built: DevTypeNum keeps its initial value.
#include "device/dev_detect.h"

void dev_detect() {}
