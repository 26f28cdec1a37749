/*
 * Registers one operation that pushes the stored Bluetooth name to the stack.
 */
#include "bluetooth/bt_operations.h"

#include <cstring>

#include "bluetooth/bt_link.h"
#include "core/items.h"
#include "core/operate_table.h"
#include "core/share_memory.h"
#include "platform/nfbt.h"

namespace {

int BluetoothName(ShareMemory *)
{
    BluetoothBlock bt;
    GetReceiverConfigParaFromShareMemory(ITEM_BLUETOOTH, &bt);
    char current[32] = {};
    BT_GetLocalName(current, sizeof current);
    // Compares nine characters, but sets the name from only the first eight stored characters,
    // NUL-terminated in a nine-byte buffer.
    if (std::strncmp(current, bt.Name, 9) != 0) {
        char name[9] = {};
        std::memcpy(name, bt.Name, 8);
        NFBT_SetLocalDeviceName(8, name);
    }
    return 0;
}

constexpr OperateAction kActions[] = {
    {OP_BLUETOOTH_NAME, BluetoothName, true},
};

}  // namespace

void BT_RegisterOperations()
{
    Operate_Register(kActions);
}
