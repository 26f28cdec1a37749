// The Bluetooth Classic stack as this system uses it: module power, local
// name and address, and RFCOMM services (SPP first) that a controller
// connects to.  On the module the calls go to the BlueGate middleware
// (libbluegate.so, loaded when the stack is initialised); on a PC each
// service is a local stream socket under the host root
// ("var/run/bluetooth/SPP", "iAP", "RFCOMM_1" .. "RFCOMM_9"): a connection
// to it is the service connecting, its end the service disconnecting.
#pragma once

#include <cstdint>
#include <string>

// Service bits of the connection callback and of the read and write calls.
constexpr uint32_t NFBT_SERVICE_SPP = 0x20;
constexpr uint32_t NFBT_SERVICE_IAP = 0x40;
constexpr uint32_t NFBT_SERVICE_RFCOMM_1 = 0x20000;  // RFCOMM_n = RFCOMM_1 << (n - 1), n = 1..9
constexpr uint32_t NFBT_SERVICE_RFCOMM_9 = 0x2000000;

// Stack callbacks.  They run on the stack's own thread, one at a time; the
// stack holds none of its locks while it calls them.
struct NFBT_Callbacks {
    // state 1 = the service connected, 0 = it disconnected.
    void (*rfcomm_connect_states)(const uint8_t address[6], uint32_t service, int state);
};

// All return 0 (or a count) on success and a negative value on failure.
int NFBT_Init(const NFBT_Callbacks *callbacks);
int NFBT_GetBtVersion(char *text, int size);
int NFBT_SetPairedDeviceNum(int count);
// Switches the radio on (1) or off (0).  Services take connections while on
// and connectable (scan mode 1 or more); on a PC their sockets exist only then.
int NFBT_Enable(int on);
int NFBT_GetAddr(uint8_t address[6]);
// 2 = connectable and discoverable.
int NFBT_SetScanMode(int mode);
int NFBT_SetLocalDeviceName(int length, const char *name);
// The name last set in the stack (NUL-terminated, at most size - 1 bytes).
int NFBT_GetLocalDeviceName(char *name, int size);
// Reads what a connected service received, waiting up to timeout_ms.  The
// count read; 0 when nothing arrived, the service is not connected or the
// peer went away (the disconnect is then reported through the callback).
int NFBT_RFCOMM_Read(uint32_t service, uint8_t *buffer, int size, int timeout_ms);
// Writes all bytes to a connected service; the count written or -1.
int NFBT_RFCOMM_Write(uint32_t service, const uint8_t *data, int length);

// Ends every connection (each reported through the callback), stops the
// stack's thread and forgets the callbacks.  Used at process end and by tests.
void NFBT_Deinit();
// PC only: the socket a controller connects to for a service; "" on the module.
std::string NFBT_ServiceSocket(uint32_t service);
// Name of a service bit ("SPP", "iAP", "RFCOMM_1" .. "RFCOMM_9"), else null.
const char *NFBT_ServiceName(uint32_t service);
