/*
 * Forwards each public Bluetooth call to one of two operation tables, chosen again on every call
 * by whether a platform root is set: the module's middleware adapter when it is empty, the host
 * socket stack otherwise. Read and Write reject null or empty buffers here before either table
 * sees them. The service-name table is shared by both back ends.
 */
#include "platform/nfbt.h"

#include "platform/nfbt_ops.h"
#include "platform/platform.h"

namespace {

const NfbtOps *Ops()
{
    return Platform_Root().empty() ? NfbtModule_Ops() : NfbtHost_Ops();
}

struct ServiceName {
    uint32_t bit;
    const char *name;
};
// Holds the same bits as the header's service constants; the lookup needs an exact match, so a
// value with two bits set has no name.
constexpr ServiceName kNames[] = {
    {0x20, "SPP"},          {0x40, "iAP"},          {0x20000, "RFCOMM_1"},  {0x40000, "RFCOMM_2"},
    {0x80000, "RFCOMM_3"},  {0x100000, "RFCOMM_4"}, {0x200000, "RFCOMM_5"}, {0x400000, "RFCOMM_6"},
    {0x800000, "RFCOMM_7"}, {0x1000000, "RFCOMM_8"}, {0x2000000, "RFCOMM_9"},
};

}  // namespace

const char *NFBT_ServiceName(uint32_t service)
{
    for (const ServiceName &s : kNames)
        if (s.bit == service)
            return s.name;
    return nullptr;
}

int NFBT_Init(const NFBT_Callbacks *callbacks) { return Ops()->init(callbacks); }
int NFBT_GetBtVersion(char *text, int size) { return Ops()->get_version(text, size); }
int NFBT_SetPairedDeviceNum(int count) { return Ops()->set_paired_num(count); }
int NFBT_Enable(int on) { return Ops()->enable(on); }
int NFBT_GetAddr(uint8_t address[6]) { return Ops()->get_addr(address); }
int NFBT_SetScanMode(int mode) { return Ops()->set_scan_mode(mode); }
int NFBT_SetLocalDeviceName(int length, const char *name) { return Ops()->set_name(length, name); }
int NFBT_GetLocalDeviceName(char *name, int size) { return Ops()->get_name(name, size); }

int NFBT_RFCOMM_Read(uint32_t service, uint8_t *buffer, int size, int timeout_ms)
{
    // A null buffer or a size of zero or less reads nothing and returns 0, the same as no data.
    if (!buffer || size <= 0)
        return 0;
    return Ops()->read(service, buffer, size, timeout_ms);
}

int NFBT_RFCOMM_Write(uint32_t service, const uint8_t *data, int length)
{
    // Here an empty write is a failure (-1), unlike the 0 of an empty read.
    if (!data || length <= 0)
        return -1;
    return Ops()->write(service, data, length);
}

void NFBT_Deinit() { Ops()->deinit(); }

std::string NFBT_ServiceSocket(uint32_t service)
{
    // Only the host has socket paths; the module gives an empty string.
    return Platform_Root().empty() ? std::string() : NfbtHost_ServiceSocket(service);
}
