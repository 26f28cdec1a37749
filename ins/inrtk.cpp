// Not yet built.
#include "ins/inrtk.h"

void *INRTK_Manage_Thread(void *) { return nullptr; }
