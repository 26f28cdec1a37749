#include "net/network_run.h"

#include <cstdio>

#include "core/log.h"
#include "platform/platform_ops.h"

static int debug = 1;

bool Network_Run(const std::vector<std::string> &argv, bool background)
{
    if (argv.empty() || Platform_RunProgram(argv, background) != 0)
        return false;
    LOG_INFO("%s success!", argv[0].c_str());
    return true;
}

std::string Network_AddressText(const int *parts)
{
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    return text;
}
