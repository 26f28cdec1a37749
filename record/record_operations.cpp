/*
 * Registers four recording operations with the operate table: the two record-channel toggles, card
 * formatting and file deletion. Each channel toggle reads both channels' settings from shared
 * memory and sends the board one log-record command that reflects both channels together.
 */
#include "record/record_operations.h"

#include "core/items.h"
#include "core/operate_table.h"
#include "core/share_memory.h"
#include "gnss/oem_command.h"
#include "record/record_manager.h"

namespace {

// The record logs serve both channels: switching one channel off must not
// take them from the other.
void RecordChannelChanged(int item)
{
    RecordChannelBlock rec;
    GetReceiverConfigParaFromShareMemory(item, &rec);
    RecordChannelBlock other;
    GetReceiverConfigParaFromShareMemory(item == ITEM_REC1 ? ITEM_REC2 : ITEM_REC1, &other);
    // Sends 0 when either channel is enabled and 1 only when both are off.
    SendLogRecordCommandToOEMBoard(rec.DS.hdr.Enable == 1 || other.DS.hdr.Enable == 1 ? 0 : 1);
}

int Record1(ShareMemory *) { RecordChannelChanged(ITEM_REC1); return 0; }
int Record2(ShareMemory *) { RecordChannelChanged(ITEM_REC2); return 0; }
int FormatCard(ShareMemory *) { return Storage_DeviceFormat(); }
// Any nonzero result from the delete handler becomes -1.
int DeleteFile(ShareMemory *) { return Record_DeleteFileHandle() == 0 ? 0 : -1; }

constexpr OperateAction kActions[] = {
    {OP_RECORD1, Record1, true},
    {OP_RECORD2, Record2, true},
    {OP_FORMAT_CARD, FormatCard, false},
    {OP_DELETE_FILE, DeleteFile, false},
};

}  // namespace

void Record_RegisterOperations()
{
    Operate_Register(kActions);
}
