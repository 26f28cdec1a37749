// The two implementations behind platform/nfbt.h: the module's adapter to
// the BlueGate middleware and the PC's socket stand-in.
#pragma once

#include "platform/nfbt.h"

struct NfbtOps {
    int (*init)(const NFBT_Callbacks *callbacks);
    int (*get_version)(char *text, int size);
    int (*set_paired_num)(int count);
    int (*enable)(int on);
    int (*get_addr)(uint8_t address[6]);
    int (*set_scan_mode)(int mode);
    int (*set_name)(int length, const char *name);
    int (*get_name)(char *name, int size);
    int (*read)(uint32_t service, uint8_t *buffer, int size, int timeout_ms);
    int (*write)(uint32_t service, const uint8_t *data, int length);
    void (*deinit)();
};

const NfbtOps *NfbtHost_Ops();
const NfbtOps *NfbtModule_Ops();
// Where the module's adapter loads the middleware from (tests: a library of
// their own); before the first NFBT_Init only.
void NfbtModule_SetLibrary(const std::string &path);
std::string NfbtHost_ServiceSocket(uint32_t service);
