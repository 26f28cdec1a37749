#include "net/network_run.h"

#include <sys/wait.h>

#include <cstdio>

#include "core/log.h"
#include "platform/platform.h"

static int debug = 1;

bool Network_Run(const std::vector<std::string> &argv, bool background)
{
    if (argv.empty())
        return false;
    int status = Platform_Exec(argv, background);
    if (status == -1) {
        LOG_ERROR("could not run %s", argv[0].c_str());
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        LOG_INFO("%s success!", argv[0].c_str());
        return true;
    }
    LOG_ERROR("%s failed, status %d", argv[0].c_str(), status);
    return false;
}

std::string Network_AddressText(const int *parts)
{
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    return text;
}
