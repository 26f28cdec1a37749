// The operation table is not built yet: pending requests stay pending.
#include "core/operate.h"

int Tolvan_OperateHandle(ShareMemory *config) { return config ? 0 : -1; }
