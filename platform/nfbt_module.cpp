// The module's Bluetooth stack: the BlueGate middleware, loaded at run time
// so that the controller starts (with Bluetooth unavailable) on a module
// without it.  The calls are declared here as this system uses them; the
// callback table handed to NFBT_Init carries the RFCOMM connection callback.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/nfbt_ops.h"

namespace {

constexpr const char *kLibrary = "libbluegate.so";
std::string g_path = kLibrary;  // looked up the dynamic loader's way unless moved

// Entry points of the loaded library; a name dlsym cannot find stays null, and the matching
// wrapper then returns its failure value.
struct BlueGate {
    void *handle = nullptr;
    int (*init)(const void *table) = nullptr;
    int (*get_version)(char *text) = nullptr;
    int (*set_paired_num)(int count) = nullptr;
    int (*enable)(int on) = nullptr;
    int (*get_addr)(uint8_t *address) = nullptr;
    int (*set_scan_mode)(int mode) = nullptr;
    int (*set_name)(int length, const char *name) = nullptr;
    int (*get_name)(char *name) = nullptr;
    int (*read)(uint32_t service, uint8_t *buffer, int size, int timeout) = nullptr;
    int (*write)(uint32_t service, const uint8_t *data, int length) = nullptr;
};

// Guards loading and g_path only; calls through g_lib take no lock.
std::mutex g_mutex;
BlueGate g_lib;
NFBT_Callbacks g_callbacks{};

// Looks a symbol up in the opened library; a missing one is logged and left null rather than
// failing the whole load.
template <typename F>
void Bind(F &fn, const char *name)
{
    fn = reinterpret_cast<F>(::dlsym(g_lib.handle, name));
    if (!fn)
        std::printf("%s: %s missing\r\n", kLibrary, name);
}

// Opens the library once, and later calls return true at once. RTLD_NOW resolves the library's
// symbols at open, so an unresolvable library fails here instead of on first use.
bool Load()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_lib.handle)
        return true;
    g_lib.handle = ::dlopen(g_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g_lib.handle) {
        std::printf("%s not loaded: %s\r\n", g_path.c_str(), ::dlerror());
        return false;
    }
    Bind(g_lib.init, "NFBT_Init");
    Bind(g_lib.get_version, "NFBT_GetBtVersion");
    Bind(g_lib.set_paired_num, "NFBT_SetPairedDeviceNum");
    Bind(g_lib.enable, "NFBT_Enable");
    Bind(g_lib.get_addr, "NFBT_GetAddr");
    Bind(g_lib.set_scan_mode, "NFBT_SetScanMode");
    Bind(g_lib.set_name, "NFBT_SetLocalDeviceName");
    Bind(g_lib.get_name, "NFBT_GetLocalDeviceName");
    Bind(g_lib.read, "NFBT_RFCOMM_Read");
    Bind(g_lib.write, "NFBT_RFCOMM_Write");
    return true;
}

// The callbacks are copied into g_callbacks and that copy's address is handed on, so the caller's
// struct need not outlive the call.
int Init(const NFBT_Callbacks *callbacks)
{
    if (!callbacks || !Load() || !g_lib.init)
        return -1;
    g_callbacks = *callbacks;
    return g_lib.init(&g_callbacks) == 0 ? 0 : -1;
}

int GetVersion(char *text, int size)
{
    if (!g_lib.get_version || size <= 0)
        return -1;
    // The library writes into a fixed 128-byte buffer; the last byte is forced to NUL, and the
    // copy is cut to size - 1 bytes. The library's own result is returned.
    char version[128] = {};
    int r = g_lib.get_version(version);
    version[sizeof version - 1] = '\0';
    std::snprintf(text, static_cast<size_t>(size), "%s", version);
    return r;
}

int SetPairedNum(int count) { return g_lib.set_paired_num ? g_lib.set_paired_num(count) : -1; }
int Enable(int on) { return g_lib.enable ? g_lib.enable(on) : -1; }
int GetAddr(uint8_t address[6]) { return g_lib.get_addr ? g_lib.get_addr(address) : -1; }
int SetScanMode(int mode) { return g_lib.set_scan_mode ? g_lib.set_scan_mode(mode) : -1; }
int SetName(int length, const char *name) { return g_lib.set_name ? g_lib.set_name(length, name) : -1; }

int GetName(char *name, int size)
{
    if (size <= 0)
        return -1;
    // name is emptied first, so the caller sees "" even when the library function is missing.
    name[0] = '\0';
    if (!g_lib.get_name)
        return -1;
    char text[256] = {};
    int r = g_lib.get_name(text);
    text[sizeof text - 1] = '\0';
    std::snprintf(name, static_cast<size_t>(size), "%s", text);
    return r;
}

int Read(uint32_t service, uint8_t *buffer, int size, int timeout_ms)
{
    if (!g_lib.read)
        return 0;
    int n = g_lib.read(service, buffer, size, timeout_ms);
    // A count above size is clamped to size; zero and negative results pass through.
    return n > size ? size : n;
}

int Write(uint32_t service, const uint8_t *data, int length)
{
    return g_lib.write ? g_lib.write(service, data, length) : -1;
}

// Only switches the radio off; the library stays loaded and g_callbacks is kept.
void Deinit()
{
    if (g_lib.enable)
        g_lib.enable(0);
}

const NfbtOps kOps = {Init, GetVersion, SetPairedNum, Enable, GetAddr, SetScanMode,
                      SetName, GetName, Read, Write, Deinit};

}  // namespace

// Has no effect once the library is open, so the path never changes under a loaded handle.
void NfbtModule_SetLibrary(const std::string &path)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_lib.handle)
        g_path = path;
}

const NfbtOps *NfbtModule_Ops()
{
    return &kOps;
}
