/*
 * Maps module pad numbers to Linux GPIO numbers through a fixed table and drives the pins through
 * the sysfs GPIO files, with every path resolved by Platform_Path. Each public call first converts
 * the pin with Ql_GPIO_Number and returns -2 when that fails. When Platform_Root is non-empty, the
 * sysfs tree is plain files: Export creates them and Uninit deletes them. In that case the pad
 * pull bits live in a register image file instead of /dev/mem. Ql_GPIO_Init or Ql_GPIO_ExportInput
 * must run before SetLevel or GetLevel, because only Export makes a pin's folder exist.
 */
#include "platform/ql_gpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/host_open_files.h"
#include "platform/platform.h"

namespace {

struct PinEntry {
    int pin;
    int gpio;
};

// Searched linearly in this order.
constexpr PinEntry kPins[] = {
    {1, 25},   {2, 10},   {3, 74},   {4, 11},   {5, 24},   {13, 34},  {23, 26},  {24, 76},
    {25, 77},  {26, 79},  {27, 78},  {37, 22},  {38, 20},  {39, 21},  {40, 23},  {41, 7},
    {42, 6},   {62, 75},  {63, 4},   {64, 3},   {65, 2},   {66, 5},   {67, 0},   {68, 1},
    {73, 49},  {119, 29}, {120, 30}, {121, 28}, {122, 27}, {129, 12}, {130, 13}, {131, 14},
    {132, 15}, {133, 16}, {134, 17}, {135, 59}, {136, 38}, {137, 37}, {138, 36}, {141, 19},
    {142, 18}, {143, 53}, {144, 52}, {6, 1018}, {139, 1019}, {127, 1020}, {61, 1021}, {118, 1023},
};
// Keeps the table at the 48 pins the header promises, so adding or removing a row must also change
// this count.
static_assert(sizeof kPins / sizeof kPins[0] == 48);

// Pad-configuration registers on a PC: one 32-bit word per GPIO number.
constexpr const char *kHostPadImage = "/var/gpio-pads";
// HostPullSelection fails with -3 for a GPIO number at or above this, so the image never grows
// past 4096 bytes.
constexpr int kPadWords = 1024;
// Serializes the read-modify-write of one pad word between threads.
std::mutex g_pad_image_mutex;

bool OnHost()
{
    return !Platform_Root().empty();
}

std::string GpioPath(const std::string &name)
{
    return Platform_Path("/sys/class/gpio/" + name);
}

// On a PC the text replaces the file's in place: truncating it to nothing
// first would free and allocate a block at every write (with the disk's
// discard, an I/O each time), and a reader could see it empty.
bool WriteText(const std::string &path, const std::string &text)
{
    // O_CREAT is used on a PC only; on the module the sysfs file must already exist, so writing an
    // unexported pin fails.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (OnHost() ? O_CREAT : 0), 0644);
    if (fd < 0)
        return false;
    bool ok = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    struct stat st {};
    // Only a longer old file is cut back. Writing "1" over "0\n" leaves 2 bytes, and ftruncate
    // cuts them to 1. The module's sysfs files are never truncated.
    if (ok && OnHost() && ::fstat(fd, &st) == 0 && st.st_size != static_cast<off_t>(text.size()))
        ok = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// On a PC the device loop reads a few inputs several times a second: their
// value files stay open and are read from the start again.
HostOpenFiles g_values;

// On a PC the sysfs tree is plain files: exporting creates the pin's folder
// with the files the kernel would show.  An input reads low until someone
// writes its value file.
bool Export(int gpio)
{
    std::string dir = GpioPath("gpio" + std::to_string(gpio));
    std::error_code ec;
    // An existing folder counts as already exported on either platform, so a second export changes
    // nothing and keeps a PC pin's current value.
    if (std::filesystem::is_directory(dir, ec))
        return true;
    if (OnHost()) {
        std::filesystem::create_directories(dir, ec);
        // Writes the defaults a freshly exported kernel pin shows: level 0, input, no edge.
        return !ec && WriteText(dir + "/value", "0\n") && WriteText(dir + "/direction", "in\n") &&
               WriteText(dir + "/edge", "none\n");
    }
    // On the module, writing the GPIO number to the export file makes the kernel create the
    // folder.
    return WriteText(GpioPath("export"), std::to_string(gpio));
}

int HostPullSelection(int gpio, int pull)
{
    std::lock_guard<std::mutex> lock(g_pad_image_mutex);
    std::string path = Platform_Path(kHostPadImage);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // A missing image is created empty; its words are filled in as pins are written.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::printf("cannot open /dev/mem\r\n");
        return -3;
    }
    uint32_t reg = 0;
    off_t offset = static_cast<off_t>(gpio) * 4;
    bool ok = gpio < kPadWords;
    // A read past the end of a new or short image leaves reg at 0, so an untouched pad starts with
    // all bits clear. The pwrite then extends the file. For example, GPIO 59 uses bytes 236 to
    // 239.
    if (ok && ::pread(fd, &reg, sizeof reg, offset) != static_cast<ssize_t>(sizeof reg))
        reg = 0;
    // Only the two low bits change: pull 3 written over the word 0x10 gives 0x13, and pull values
    // above 3 are masked to their low bits.
    reg = (reg & ~3u) | (static_cast<uint32_t>(pull) & 3u);
    ok = ok && ::pwrite(fd, &reg, sizeof reg, offset) == static_cast<ssize_t>(sizeof reg);
    ::close(fd);
    if (!ok) {
        std::printf("cannot mmap region\r\n");
        return -3;
    }
    return 0;
}

}  // namespace

int Ql_GPIO_Number(int pin)
{
    // Pins outside 0..144 return -2 silently; pins inside the range but missing from the table
    // print a message.
    if (pin < 0 || pin > 144)
        return -2;
    for (const auto &e : kPins)
        if (e.pin == pin)
            return e.gpio;
    std::printf("Not support Pin %d\r\n", pin);
    return -2;
}

std::string Ql_GPIO_Folder(int pin)
{
    int gpio = Ql_GPIO_Number(pin);
    // An empty string means the pin is not in the table, so callers must check it before appending
    // a file name.
    return gpio < 0 ? std::string() : GpioPath("gpio" + std::to_string(gpio));
}

int Ql_GPIO_SetPullSelection(int pin, int pull)
{
    int gpio = Ql_GPIO_Number(pin);
    if (gpio < 0)
        return -2;
    if (OnHost())
        return HostPullSelection(gpio, pull);
    int fd = ::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        std::printf("cannot open /dev/mem\r\n");
        return -3;
    }
    // Picks one 4096-byte page from the GPIO number. GPIO 10 gives the offset (10 + 4096) * 4096 =
    // 16818176, and the register is the page's first word.
    off_t base = static_cast<off_t>(gpio + 4096) * 4096;
    void *map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
    ::close(fd);
    if (map == MAP_FAILED) {
        std::printf("cannot mmap region\r\n");
        return -3;
    }
    volatile uint32_t *reg = static_cast<volatile uint32_t *>(map);
    *reg = (*reg & ~3u) | (static_cast<uint32_t>(pull) & 3u);
    ::munmap(map, 4096);
    return 0;
}

int Ql_GPIO_Init(int pin, int direction, int level, int pull)
{
    int gpio = Ql_GPIO_Number(pin);
    if (gpio < 0)
        return -2;
    // Skips the pull register for the five pins whose table GPIO numbers are 1018 and above, so
    // their pull argument is ignored. A failing pull step is not reported either.
    if (pin != 6 && pin != 139 && pin != 118 && pin != 127 && pin != 61)
        Ql_GPIO_SetPullSelection(pin, pull);
    if (!Export(gpio)) {
        std::printf("GpioSysfs_ExportGpio, PIN:%d, ret: %d\r\n", pin, -3);
        return -3;
    }
    std::string dir = GpioPath("gpio" + std::to_string(gpio));
    if (!WriteText(dir + "/direction", direction == PINDIRECTION_OUT ? "out" : "in"))
        return -3;
    // The level is written only for outputs, and only after the direction; an input ignores the
    // level argument.
    if (direction == PINDIRECTION_OUT && !WriteText(dir + "/value", std::to_string(level)))
        return -3;
    return 0;
}

int Ql_GPIO_ExportInput(int pin)
{
    int gpio = Ql_GPIO_Number(pin);
    if (gpio < 0)
        return -2;
    if (!Export(gpio)) {
        std::printf("GpioSysfs_ExportGpio, PIN:%d, ret: %d\r\n", pin, -3);
        return -3;
    }
    return WriteText(GpioPath("gpio" + std::to_string(gpio) + "/direction"), "in") ? 0 : -3;
}

int Ql_GPIO_SetLevel(int pin, int level)
{
    int gpio = Ql_GPIO_Number(pin);
    if (gpio < 0)
        return -2;
    return WriteText(GpioPath("gpio" + std::to_string(gpio) + "/value"), std::to_string(level)) ? 0 : -3;
}

int Ql_GPIO_GetLevel(int pin)
{
    int gpio = Ql_GPIO_Number(pin);
    if (gpio < 0)
        return -2;
    auto open_value = [gpio] {
        return ::open(GpioPath("gpio" + std::to_string(gpio) + "/value").c_str(), O_RDONLY | O_CLOEXEC);
    };
    char text[8] = {};
    ssize_t n = -1;
    if (OnHost()) {
        // On a PC the value file stays open in g_values, keyed by GPIO number, and each call reads
        // it again from offset 0.
        n = HostOpenFiles_Use(&g_values, static_cast<uint32_t>(gpio), 0, open_value,
                              [&text](int fd) { return ::pread(fd, text, sizeof text - 1, 0); });
    } else {
        int fd = open_value();
        if (fd < 0)
            return -3;
        n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
    }
    // Only the first character counts, so "1\n" gives 1. An empty read or a non-digit gives -3.
    if (n <= 0 || text[0] < '0' || text[0] > '9')
        return -3;
    return text[0] - '0';
}

int Ql_GPIO_Uninit(int pin)
{
    int gpio = Ql_GPIO_Number(pin);
    if (gpio < 0)
        return -2;
    if (OnHost()) {
        std::error_code ec;
        // Removes the whole folder, so the next Export recreates the pin reading 0.
        std::filesystem::remove_all(GpioPath("gpio" + std::to_string(gpio)), ec);
        return ec ? -3 : 0;
    }
    return WriteText(GpioPath("unexport"), std::to_string(gpio)) ? 0 : -3;
}
