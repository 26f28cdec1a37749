#include "platform/ql_adc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace {

// The first "qpnp-vadc-*" folder under /sys/devices in name order (the module
// has one); empty when there is none.
std::string VadcFolder()
{
    std::string devices = Platform_Path("/sys/devices");
    DIR *dir = ::opendir(devices.c_str());
    if (!dir)
        return {};
    std::string best;
    while (struct dirent *entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "qpnp-vadc-", 10) != 0)
            continue;
        std::string path = devices + "/" + entry->d_name;
        DIR *sub = ::opendir(path.c_str());
        if (!sub)
            continue;
        ::closedir(sub);
        if (best.empty() || path < best)
            best = path;
    }
    ::closedir(dir);
    return best;
}

// The folder found the last time, kept while the root stays the same and
// its files open: the battery is read every second and the folder does not
// move.  `rescan` looks again.
std::string CachedVadcFolder(bool rescan = false)
{
    static std::mutex mutex;
    static std::string devices, folder;
    std::lock_guard<std::mutex> hold(mutex);
    std::string now = Platform_Path("/sys/devices");
    if (rescan || now != devices || folder.empty()) {
        devices = now;
        folder = VadcFolder();
    }
    return folder;
}

}  // namespace

int Ql_ADC_ParseMillivolts(const char *text, size_t length)
{
    if (!text)
        return -1;
    size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    char token[32];
    size_t n = 0;
    while (i < length && n < sizeof token - 1 && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
           text[i] != '\r' && text[i] != '\0')
        token[n++] = text[i++];
    token[n] = '\0';
    if (n == 0)
        return -1;
    errno = 0;
    char *end = nullptr;
    long long microvolts = std::strtoll(token, &end, 10);
    if (end == token || *end != '\0' || errno == ERANGE)
        return -1;
    long long millivolts = microvolts / 1000;
    if (millivolts > INT_MAX || millivolts < 0)
        return -1;  // a negative result would read as a failure
    return static_cast<int>(millivolts);
}

int ql_adc_show(int channel)
{
    static const char *const kFiles[] = {"mpp4_vadc", "mpp6_vadc", "vbat_sns", "pa_therm1"};
    if (channel < 1 || channel > 4)
        return -1;
    std::string folder = CachedVadcFolder();
    if (folder.empty())
        return -1;
    int fd = ::open((folder + "/" + kFiles[channel - 1]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (folder = CachedVadcFolder(true)).size())
        fd = ::open((folder + "/" + kFiles[channel - 1]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[25] = {};
    ssize_t n = ::pread(fd, text, 24, 7);
    ::close(fd);
    if (n <= 0)
        return -1;
    return Ql_ADC_ParseMillivolts(text, static_cast<size_t>(n));
}
