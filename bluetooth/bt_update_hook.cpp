// Stand-ins for the Bluetooth update channel until update/ provides it: a
// definition there replaces these (they are weak).
#include "update/update_bt.h"

__attribute__((weak)) std::atomic<int> EC20_upflag_bt{0};
__attribute__((weak)) std::atomic<int> ss_flag{0};

__attribute__((weak)) int update_bt(uint8_t *, int)
{
    return 0;
}
