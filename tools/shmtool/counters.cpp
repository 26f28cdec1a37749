// The controller's counters file, as it last wrote it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "tools/shmtool/shmtool.h"

int Shmtool_Counters()
{
    std::string path = Platform_Path("/var/run/j6.counters");
    std::ifstream file(path);
    if (!file) {
        std::fprintf(stderr,
                     "no counters at %s (%s): the controller writes this file every few seconds while it runs; "
                     "is it running with this RECEIVER_ROOT?\n",
                     path.c_str(), std::strerror(errno));
        return 1;
    }
    std::ostringstream text;
    text << file.rdbuf();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        long age = static_cast<long>(std::time(nullptr) - st.st_mtime);
        std::printf("# %s, written %ld s ago\n", path.c_str(), age < 0 ? 0 : age);
    }
    std::fputs(text.str().c_str(), stdout);
    return 0;
}
