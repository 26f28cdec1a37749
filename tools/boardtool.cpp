// The receiver's board on a PC: shows the expanders' and module pins' state
// from the host root, presses keys, and picks the device type a host run
// starts as.
//   boardtool state                 LEDs, power and route lines, keys
//   boardtool key power|static down|up
//   boardtool set-type TYPE         HWVersion of the root's configuration, its factory copies
//                                   and the identity file
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config_check.h"
#include "core/config_file.h"
#include "core/device_table.h"
#include "platform/platform.h"
#include "platform/ql_gpio.h"

namespace {

int Usage()
{
    // Returns 2 so every caller can hand it straight back as the exit status for a bad command
    // line.
    std::fprintf(stderr,
                 "usage: boardtool state | key power|static down|up | set-type TYPE\n"
                 "RECEIVER_ROOT selects the host root.\n"
                 "device types: 0 100 101 102 103 104 105 106 107 108 109 110 111 114\n");
    return 2;
}

// Returns line line_no, counted from 1, of the file at system_path mapped under the host root,
// with trailing CR and LF removed; empty when the file cannot be opened or has fewer lines.
std::string FileLine(const char *system_path, int line_no)
{
    FILE *f = std::fopen(Platform_Path(system_path).c_str(), "r");
    if (!f)
        return {};
    char line[256];
    std::string out;
    for (int n = 1; std::fgets(line, sizeof line, f); ++n)
        if (n == line_no) {
            out = line;
            break;
        }
    std::fclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The hardware version the controller will see: the identity file wins
// when it has content.
std::string HwVersion()
{
    std::string line = FileLine("/app/shadow.txt", 2);
    if (line.rfind("HWVersion:", 0) != 0)
        line = FileLine("/app/ConfigFile.txt", 2);
    // Strips the 10-character "HWVersion:" prefix, so "HWVersion:ABC" gives "ABC"; empty when
    // neither file's second line carries the prefix.
    return line.rfind("HWVersion:", 0) == 0 ? line.substr(10) : std::string();
}

// Register images of expanders A and B, zeroed so that registers which are not read stay 0.
struct Images {
    uint8_t a[256] = {}, b[256] = {};
};

// Reads registers 0 to 15 of both expanders from the I2C bus; true only when both reads succeed,
// and the bus descriptor is closed either way.
bool ReadImages(Images *images)
{
    int fd = Ql_I2C_Init("/dev/i2c-2");
    if (fd < 0)
        return false;
    bool ok = Ql_I2C_Read(fd, 0x22, 0, images->a, 16) == 0 && Ql_I2C_Read(fd, 0x23, 0, images->b, 16) == 0;
    ::close(fd);
    return ok;
}

// Returns bit `bit` of register `reg` as 0 or 1.
int Bit(const uint8_t *image, int reg, int bit)
{
    return (image[reg] >> bit) & 1;
}

const char *OnOff(int v)
{
    return v ? "on" : "off";
}

// "-" when the pin's level cannot be read, else the level as text.
std::string Pin(int pin)
{
    int level = Ql_GPIO_GetLevel(pin);
    return level < 0 ? std::string("-") : std::to_string(level);
}

int State()
{
    std::string hw = HwVersion();
    const DeviceModel *model = DevTable_Find(hw.c_str());
    // An unknown hardware version gives type -1 and the old-family layout.
    int type = model ? model->type : -1;
    bool new_family = model && Dev_IsChargerVariant(type);
    // A version containing "P18" selects the other battery LED wiring below.
    bool p18 = hw.find("P18") != std::string::npos;
    Images img;
    if (!ReadImages(&img)) {
        std::printf("no I2C bus under %s\n", Platform_Root().c_str());
        return 1;
    }
    const uint8_t *a = img.a, *b = img.b;
    std::printf("hardware %s: device type %d, %s board family\n", hw.c_str(), type, new_family ? "new" : "old");
    // Register layout used throughout: 0 to 2 are input ports 0 to 2, 4 to 6 outputs, 12 to 14
    // configuration, so port p of a kind sits at its base plus p.
    std::printf("expander A 0x22  output %02x %02x %02x  config %02x %02x %02x  input %02x %02x %02x\n", a[4], a[5],
                a[6], a[12], a[13], a[14], a[0], a[1], a[2]);
    std::printf("expander B 0x23  output %02x %02x %02x  config %02x %02x %02x  input %02x %02x %02x\n", b[4], b[5],
                b[6], b[12], b[13], b[14], b[0], b[1], b[2]);
    // The reset line: new family P0.2, old family P2.6.  Configured as an
    // input the expander lets go of it and the board's pull-up keeps the
    // board running; only an output driven low holds it in reset.
    int reset_port = new_family ? 0 : 2, reset_bit = new_family ? 2 : 6;
    // For the old family the configuration bit is register 14 bit 6 and the output bit is register
    // 6 bit 6; a set configuration bit means input, the line released.
    bool reset_released = Bit(a, 12 + reset_port, reset_bit) == 1;
    // The line counts as running when released or when driven high; only a low output shows as
    // held.
    int reset = reset_released || Bit(a, 4 + reset_port, reset_bit);
    // The display-connector sense: new family A P2.4, old family B P2.2; low = asserted.
    int sense = new_family ? Bit(a, 2, 4) : Bit(b, 2, 2);
    static const char *const kRoutes[8] = {"none", "radio", "display", "?", "route 2", "?", "?", "?"};
    // The route is bits 7..5 of expander A's output port 0: a[4] of 0x40 gives 2, "display"; each
    // of the eight values has an entry in the table.
    int route = (a[4] >> 5) & 7;
    std::printf("power\n");
    std::printf("  OEM board power      %s\n", OnOff(Bit(a, 6, 1)));
    std::printf("  OEM board reset      %s\n", reset ? (reset_released ? "running (line released)" : "running") : "held");
    std::printf("  UHF radio power      %s\n", OnOff(Bit(a, 4, 3)));
    std::printf("  display panel power  %s\n", OnOff(Bit(b, 4, new_family ? 4 : 7)));
    std::printf("  battery 1 / 2 switch %s / %s, charge switch %s\n", OnOff(Bit(a, 5, 3)), OnOff(Bit(a, 5, 4)),
                OnOff(Bit(a, 5, 5)));
    if (new_family)
        std::printf("  5 V boost            %s\n", OnOff(Bit(a, 6, 6)));
    std::printf("  UART1 route          %s\n", kRoutes[route]);
    std::printf("  display connector    %s\n", sense ? "not asserted" : "asserted (forces the panel route)");
    std::printf("  USB data switch      %s\n", Bit(a, 4, 4) ? "fast-charge path" : "module");
    std::printf("LEDs\n");
    // The OEM LED shows on only when both bits 6 and 7 of B's output port 2 are set.
    std::printf("  OEM                  %s\n", OnOff(Bit(b, 6, 6) && Bit(b, 6, 7)));
    std::printf("  download             %s\n", OnOff(Bit(a, 5, 0)));
    std::printf("  network              %s\n", OnOff(Bit(a, 6, 2)));
    if (p18) {
        // On P18 boards each battery LED shows on when either of its two output bits is low.
        std::printf("  battery A            %s\n", OnOff(!Bit(b, 4, 3) || !Bit(b, 4, 1)));
        std::printf("  battery B            %s\n", OnOff(!Bit(b, 6, 7) || !Bit(b, 6, 6)));
    } else {
        std::printf("  battery A            %s\n", OnOff(Bit(a, 6, 0)));
        std::printf("  battery B            %s\n", OnOff(Bit(a, 5, 7)));
    }
    std::printf("module pins\n");
    // A key reads "down" only when its pin level is exactly 0.
    std::printf("  buzzer (26) %s, COM1 route (27) %s, power key (3) %s, static key (4) %s, external power (62) %s\n",
                Pin(26).c_str(), Pin(27).c_str(), Pin(3) == "0" ? "down" : "up", Pin(4) == "0" ? "down" : "up",
                Pin(62).c_str());
    return 0;
}

// Maps "power" to pin 3 and "static" to pin 4 and writes 0 for down, 1 for up to the pin's value
// file; any other word gives the usage error.
int Key(const std::string &which, const std::string &action)
{
    int pin = which == "power" ? 3 : which == "static" ? 4 : -1;
    if (pin < 0 || (action != "down" && action != "up"))
        return Usage();
    std::string folder = Ql_GPIO_Folder(pin);
    FILE *f = std::fopen((folder + "/value").c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "pin %d is not exported (is the controller running?)\n", pin);
        return 1;
    }
    std::fputs(action == "down" ? "0\n" : "1\n", f);
    // The write is buffered, so a failure may show only at fclose, which decides the exit status.
    return std::fclose(f) == 0 ? 0 : 1;
}

int SetType(const char *text)
{
    char *end = nullptr;
    // Only text that strtol consumes entirely counts: "105x" stops at 'x' and is refused.
    long type = std::strtol(text, &end, 10);
    const DeviceModel *model = *end == '\0' ? DevTable_ByType(static_cast<int>(type)) : nullptr;
    if (!model) {
        std::fprintf(stderr, "unknown device type %s\n", text);
        return Usage();
    }
    std::string line = std::string("HWVersion:") + model->code;
    // The main configuration is rewritten first; failing there stops before any copy is touched.
    if (Config_ReplaceLine(CONFIG_FILE_PATH, 2, line) != 0) {
        std::fprintf(stderr, "no configuration file under %s\n", Platform_Root().c_str());
        return 1;
    }
    // The factory copies too: restoring the factory settings must not turn
    // the receiver into another type.
    for (const char *copy : {CONFIG_BACKUP_PATH, CONFIG_BACKUP_COPY_PATH})
        if (check_file_exist(copy) == 2 && Config_ReplaceLine(copy, 2, line) != 0) {
            // Reached only for a copy that check_file_exist reports as 2 and whose rewrite fails;
            // copies reported otherwise are skipped.
            std::fprintf(stderr, "cannot set the hardware version in %s\n", copy);
            return 1;
        }
    // The identity file is rewritten only when present, and its result is not checked, so the
    // command still reports success.
    if (check_file_exist(SHADOW_FILE_PATH) == 2)
        Config_ReplaceLine(SHADOW_FILE_PATH, 2, line);
    std::printf("device type %ld: hardware %s (%s)\n", type, model->code, model->name);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Platform_Init();
    // The tool works only against a host root; without one it exits with 2 before touching
    // anything.
    if (Platform_Root().empty()) {
        std::fprintf(stderr, "boardtool works on a host root: set RECEIVER_ROOT\n");
        return 2;
    }
    // Each command needs its exact argument count; anything else prints the usage.
    if (argc == 2 && std::strcmp(argv[1], "state") == 0)
        return State();
    if (argc == 4 && std::strcmp(argv[1], "key") == 0)
        return Key(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "set-type") == 0)
        return SetType(argv[2]);
    return Usage();
}
