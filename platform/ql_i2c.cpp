#include "platform/ql_i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host_open_files.h"
#include "platform/platform.h"

namespace {

constexpr int kImageSize = 256;

// The bus number of a descriptor opened on ".../i2c-N" (host platform).
int HostBusFromLink(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = '\0';
    const char *name = std::strrchr(target, '/');
    name = name ? name + 1 : target;
    if (std::strncmp(name, "i2c-", 4) != 0)
        return -1;
    char *end = nullptr;
    long bus = std::strtol(name + 4, &end, 10);
    if (end == name + 4 || *end != '\0' || bus < 0 || bus > 255)
        return -1;
    return static_cast<int>(bus);
}

// The device loop reads the expander several times a second: on a PC,
// resolving the bus's name and opening the register image at each access
// took a third of the loop's time.  Both are kept, and checked with one
// fstat each: a descriptor now naming another file, or an image that was
// deleted or replaced, is looked up again.
struct KnownBus {
    int fd;
    dev_t dev;
    ino_t ino;
    int bus;
};
std::mutex g_buses_mutex;
std::vector<KnownBus> g_buses;
HostOpenFiles g_images;

int HostBusOf(int fd)
{
    std::lock_guard<std::mutex> hold(g_buses_mutex);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return -1;
    for (const KnownBus &known : g_buses)
        if (known.fd == fd && known.dev == st.st_dev && known.ino == st.st_ino)
            return known.bus;
    int bus = HostBusFromLink(fd);
    if (bus < 0)
        return -1;
    g_buses.erase(std::remove_if(g_buses.begin(), g_buses.end(), [fd](const KnownBus &k) { return k.fd == fd; }),
                  g_buses.end());
    g_buses.push_back(KnownBus{fd, st.st_dev, st.st_ino, bus});
    return bus;
}

// Opens the register image of one device, creating it zeroed when missing.
int OpenImageFresh(const std::string &path)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int image = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (image < 0)
        return -1;
    struct stat st {};
    if (::fstat(image, &st) == 0 && st.st_size < kImageSize && ::ftruncate(image, kImageSize) != 0) {
        ::close(image);
        return -1;
    }
    return image;
}

// Reads or writes (`use`) the register image of one device, kept open.
ssize_t UseImage(int fd, uint16_t address, const std::function<ssize_t(int image)> &use)
{
    int bus = HostBusOf(fd);
    if (bus < 0 || address > 0x7f)
        return -1;
    auto open_image = [bus, address] { return OpenImageFresh(Platform_I2cImagePath(bus, address)); };
    return HostOpenFiles_Use(&g_images, static_cast<uint32_t>(bus) << 8 | address, kImageSize, open_image, use);
}

int HostRead(int fd, uint16_t address, uint8_t reg, uint8_t *buffer, uint16_t length)
{
    if (reg + length > kImageSize)
        return -1;
    ssize_t n = UseImage(fd, address, [&](int image) { return ::pread(image, buffer, length, reg); });
    return n == length ? 0 : -1;
}

int HostWrite(int fd, uint16_t address, uint8_t reg, const uint8_t *data, uint16_t length)
{
    if (reg + length > kImageSize)
        return -1;
    ssize_t n = UseImage(fd, address, [&](int image) { return ::pwrite(image, data, length, reg); });
    return n == length ? 0 : -1;
}

}  // namespace

int Ql_I2C_Init(const char *path)
{
    if (!path)
        return -1;
    return ::open(Platform_Path(path).c_str(), O_RDWR | O_CLOEXEC);
}

int Ql_I2C_Read(int fd, uint16_t address, uint8_t reg, uint8_t *buffer, uint16_t length)
{
    if (!buffer || length == 0)
        return -1;
    if (!Platform_Root().empty())
        return HostRead(fd, address, reg, buffer, length);
    uint8_t out = reg;
    struct i2c_msg messages[2] = {
        {address, 0, 1, &out},
        {address, I2C_M_RD, length, buffer},
    };
    struct i2c_rdwr_ioctl_data request = {messages, 2};
    return ::ioctl(fd, I2C_RDWR, &request) < 0 ? -1 : 0;
}

int Ql_I2C_Write(int fd, uint16_t address, uint8_t reg, const uint8_t *data, uint16_t length)
{
    if (!data || length == 0 || length > 255)
        return -1;
    if (!Platform_Root().empty())
        return HostWrite(fd, address, reg, data, length);
    uint8_t out[256];
    out[0] = reg;
    std::memcpy(out + 1, data, length);
    struct i2c_msg message = {address, 0, static_cast<uint16_t>(length + 1), out};
    struct i2c_rdwr_ioctl_data request = {&message, 1};
    return ::ioctl(fd, I2C_RDWR, &request) < 0 ? -1 : 0;
}
