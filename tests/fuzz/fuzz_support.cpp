#include "tests/fuzz/fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/wiring.h"
#include "core/share_memory.h"
#include "platform/platform.h"

// The layers' hooks as start-up fills them.
static const bool g_wired = (App_Wire(), true);

namespace {

std::string root;

void TearDown()
{
    RemoveShareMemory(&TolvanConfig);
    RemoveShareMemory(&TolvanMonitor);
    RemoveShareMemory(&TolvanGNSS);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace

void FuzzSetUpSegments()
{
    char pattern[] = "/tmp/receiver-fuzz-XXXXXX";
    if (!::mkdtemp(pattern))
        std::abort();
    root = pattern;
    std::filesystem::create_directories(root + "/mnt/mmc/mmcblk0");
    Platform_InitWithRoot(root);
    InitShareMemory();
    std::atexit(TearDown);
}
