// A stand-in for the BlueGate Bluetooth middleware with the calls the
// receiver makes, built as libbluegate.so so that the module's loader, its
// symbol look-up and the callback table handed to NFBT_Init are exercised.
// Written bytes come back on the same service; BlueGateTest_Connect makes the
// stack report a connection change through the callback table.
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Callbacks {
    void (*rfcomm_connect_states)(const uint8_t address[6], uint32_t service, int state);
};

const Callbacks *g_table;
int g_enabled;
int g_scan_mode;
int g_paired;
char g_name[64];
uint8_t g_echo[512];
int g_echo_length;
uint32_t g_echo_service;
const uint8_t kAddress[6] = {0x00, 0x1b, 0xdc, 0x0a, 0x0b, 0x0c};

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int NFBT_Init(const void *table)
{
    g_table = static_cast<const Callbacks *>(table);
    return g_table ? 0 : -1;
}
EXPORT int NFBT_GetBtVersion(char *text)
{
    std::strcpy(text, "BlueGate test 1.0");
    return 0;
}
EXPORT int NFBT_SetPairedDeviceNum(int count)
{
    g_paired = count;
    return 0;
}
EXPORT int NFBT_Enable(int on)
{
    g_enabled = on;
    return 0;
}
EXPORT int NFBT_GetAddr(uint8_t *address)
{
    std::memcpy(address, kAddress, sizeof kAddress);
    return 0;
}
EXPORT int NFBT_SetScanMode(int mode)
{
    g_scan_mode = mode;
    return 0;
}
EXPORT int NFBT_SetLocalDeviceName(int length, const char *name)
{
    if (length < 0 || length >= static_cast<int>(sizeof g_name))
        return -1;
    std::memcpy(g_name, name, static_cast<size_t>(length));
    g_name[length] = '\0';
    return 0;
}
EXPORT int NFBT_GetLocalDeviceName(char *name)
{
    std::strcpy(name, g_name);
    return 0;
}
EXPORT int NFBT_RFCOMM_Write(uint32_t service, const uint8_t *data, int length)
{
    if (!g_enabled || length <= 0 || length > static_cast<int>(sizeof g_echo))
        return -1;
    std::memcpy(g_echo, data, static_cast<size_t>(length));
    g_echo_length = length;
    g_echo_service = service;
    return length;
}
EXPORT int NFBT_RFCOMM_Read(uint32_t service, uint8_t *buffer, int size, int)
{
    if (service != g_echo_service || g_echo_length == 0)
        return 0;
    int n = g_echo_length < size ? g_echo_length : size;
    std::memcpy(buffer, g_echo, static_cast<size_t>(n));
    g_echo_length = 0;
    return n;
}

// Test hooks: what the stack was told, and a connection change reported the
// way the stack reports it, from the callback table.
EXPORT int BlueGateTest_State(int *enabled, int *scan_mode, int *paired)
{
    *enabled = g_enabled;
    *scan_mode = g_scan_mode;
    *paired = g_paired;
    return 0;
}
EXPORT void BlueGateTest_Connect(uint32_t service, int state)
{
    if (g_table && g_table->rfcomm_connect_states)
        g_table->rfcomm_connect_states(kAddress, service, state);
}
