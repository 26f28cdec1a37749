#include "ins/insrtk_load.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#include "ins/insrtk_lib.h"
#include "platform/platform.h"

namespace {

std::mutex g_mutex;
void *g_handle = nullptr;
InsLibOps g_library{};

// The library's C entry points by name, in the form the table holds them.
template <typename F>
bool Bind(void *handle, F *fn, const char *name, std::string *missing)
{
    *fn = reinterpret_cast<F>(::dlsym(handle, name));
    if (!*fn)
        *missing += std::string(missing->empty() ? "" : ", ") + name;
    return *fn != nullptr;
}

// Which implementation answers is said once per load, whatever the debug level.
template <typename... Args>
void Say(const char *format, Args... args)
{
    std::printf(format, args...);
    std::fflush(stdout);
}

}  // namespace

bool InsLib_Load(const std::string &file)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    void *handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        InsLib_Use(nullptr);
        const char *why = ::dlerror();
        Say("inertial library %s not loaded (%s): using the stand-in\r\n", file.c_str(), why ? why : "?");
        return false;
    }
    InsLibOps ops{};
    std::string missing;
    Bind(handle, &ops.centering_rod, "CenteringRodConfigure", &missing);
    Bind(handle, &ops.rtk_config, "RTKConfigforINSRTK", &missing);
    Bind(handle, &ops.attitude_thresholds, "SPAttitudeTHConfigure", &missing);
    Bind(handle, &ops.pole_xy, "Pole_XYConfig", &missing);
    Bind(handle, &ops.init_fast, "INSRTKInitFast", &missing);
    Bind(handle, &ops.configure, "INSRTKConfigure", &missing);
    Bind(handle, &ops.sins_main, "SINSMain", &missing);
    Bind(handle, &ops.get_init_fast, "GetInitFastConfig", &missing);
    Bind(handle, &ops.get_pole_xy, "GetPole_XYforSave", &missing);
    Bind(handle, &ops.reset, "InsRtk_Reset", &missing);
    Bind(handle, &ops.revision, "GetDRRevision", &missing);
    if (!missing.empty()) {
        ::dlclose(handle);
        InsLib_Use(nullptr);
        Say("inertial library %s lacks %s: using the stand-in\r\n", file.c_str(), missing.c_str());
        return false;
    }
    // The table is swapped before the old library goes: a call in flight on
    // another thread finishes in the library it started in only if that one
    // stays, so a loaded library is never unloaded.
    g_library = ops;
    InsLib_Use(&g_library);
    g_handle = handle;
    const char *revision = ops.revision();
    Say("inertial library %s loaded, revision %s\r\n", file.c_str(), revision ? revision : "?");
    return true;
}

bool InsLib_LoadInstalled()
{
    return InsLib_Load(Platform_Path(INSLIB_PATH));
}
