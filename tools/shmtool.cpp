// shmtool: reads and writes the shared-memory items of a running controller
// and posts operation requests, the way the web server does.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/config_file.h"
#include "core/share_memory.h"
#include "platform/platform.h"

namespace {

enum class Segment { Config, Monitor, GNSS };

struct ItemName {
    int item;
    const char *name;
    bool text;
};

const ItemName kConfigNames[] = {
    {0, "SerialNumber", true},   {1, "HWVersion", true},      {2, "SWVersion", true},
    {3, "OEMVersion", true},     {4, "Version4", true},       {5, "Version5", true},
    {6, "RadioVersion", true},   {7, "DisplayVersion", true}, {8, "SWDate", true},
    {9, "MAC", false},           {10, "IP", false},           {11, "NetMask", false},
    {12, "Gateway", false},      {13, "DNS1", false},         {14, "DNS2", false},
    {15, "HttpPort", false},     {16, "FtpPort", false},      {17, "DeviceName", true},
    {18, "AutoGetIP", false},    {22, "StationID", true},     {23, "WorkMode", false},
    {24, "DataLink", false},     {25, "PPS", false},          {26, "Event", false},
    {27, "SpareWord", false},    {28, "MaskAngle", false},    {30, "MoothFun", false},
    {31, "GPSEnable", false},    {32, "BDEnable", false},     {33, "GLOEnable", false},
    {34, "GALEnable", false},    {35, "DataCall", false},     {36, "StationPos", false},
    {37, "RinexHeader", false},  {38, "Antenna", false},      {39, "REC1", false},
    {40, "REC2", false},         {41, "REC1-RecFolderName", true}, {42, "REC2-RecFolderName", true},
    {43, "COM1", false},         {44, "COM2", false},         {45, "TCP1", false},
    {46, "TCP2", false},         {47, "NtripClient", false},  {48, "NtripServer", false},
    {49, "FtpPush1", false},     {50, "FtpPush2", false},     {51, "MailService", false},
    {52, "Wlan", false},         {53, "Uart2-Radio-GNSS_Enable", false}, {54, "Radio", false},
    {55, "Bluetooth", false},    {56, "InsRTK", false},       {57, "Update", false},
    {58, "Relay_mode", false},   {59, "FreeBlock", false},
};

const ItemName kMonitorNames[] = {
    {2, "CardCapacity", false},      {3, "CardFreeSpace", false},     {6, "Rec1UserState", false},
    {7, "Rec2UserState", false},     {8, "CurrentPosition", false},   {9, "StationState", false},
    {11, "NtripClientState", false}, {12, "OperateValue", false},     {13, "SourceTable", true},
    {14, "NtripServerState", false}, {15, "CellularInfo", false},     {16, "DataCallState", false},
    {18, "DSUpdateFlag", false},     {22, "WebUpdateState", false},   {27, "DeleteFileName", true},
    {28, "OperateArgument", true},   {29, "UpdateMask", false},       {49, "OperateCode", false},
    {50, "OperateState", false},
};

const ItemName kGNSSNames[] = {
    {0, "GGA", true},       {1, "ReceiverStatus", true}, {2, "TIMEA", true},    {3, "BESTPOSA", true},
    {4, "PSRDOPA", true},   {5, "GGAValues", false},     {6, "ZDA", false},     {7, "StatusRecord", false},
    {8, "Spare", false},    {9, "XYZ", false},
};

void Usage()
{
    std::printf(
        "usage: shmtool COMMAND ...\n"
        "\n"
        "Reads and writes the shared memory of the controller running with the same\n"
        "RECEIVER_ROOT (or the module's fixed keys when it is not set), as the web\n"
        "server does.  Segments: config, monitor, gnss.  ITEM is a number or a name\n"
        "from 'shmtool list SEGMENT'.\n"
        "\n"
        "  shmtool list SEGMENT              item numbers, names, offsets and sizes\n"
        "  shmtool get SEGMENT ITEM          the item's bytes as hex, and its value or text\n"
        "  shmtool set SEGMENT ITEM HEX      overwrite the item from its first byte with the\n"
        "                                    given hex bytes (spaces and colons allowed)\n"
        "  shmtool set SEGMENT ITEM --text T store a text item\n"
        "  shmtool set SEGMENT ITEM --int N  store a 1- or 4-byte item as a number\n"
        "  shmtool op CODE [SECONDS]         post operation CODE (waits while another one is\n"
        "                                    pending), then wait up to SECONDS (default 30)\n"
        "                                    for the controller's result state\n"
        "  shmtool config-file               the configuration record in its file form\n"
        "  shmtool remove                    remove the three segments and their semaphores\n"
        "\n"
        "examples:\n"
        "  shmtool get config MaskAngle\n"
        "  shmtool set config MaskAngle --int 15 && shmtool op 16\n"
        "  shmtool get gnss GGA\n");
}

bool ParseSegment(const char *text, Segment &segment)
{
    if (!std::strcmp(text, "config"))
        segment = Segment::Config;
    else if (!std::strcmp(text, "monitor"))
        segment = Segment::Monitor;
    else if (!std::strcmp(text, "gnss"))
        segment = Segment::GNSS;
    else
        return false;
    return true;
}

template <size_t N>
const ItemName *FindName(const ItemName (&names)[N], const std::string &key, int number)
{
    for (const auto &n : names)
        if ((number >= 0 && n.item == number) || (number < 0 && strcasecmp(n.name, key.c_str()) == 0))
            return &n;
    return nullptr;
}

const ItemName *NameOf(Segment s, const std::string &key, int number)
{
    switch (s) {
    case Segment::Config: return FindName(kConfigNames, key, number);
    case Segment::Monitor: return FindName(kMonitorNames, key, number);
    default: return FindName(kGNSSNames, key, number);
    }
}

ShareMemoryItem Layout(Segment s, int item, int *access)
{
    *access = 3;
    switch (s) {
    case Segment::Config:
        if (item == 41 || item == 42)
            *access = 1;
        return ConfigItemLayout(item);
    case Segment::Monitor: return MonitorItemLayout(item, access);
    default: return GNSSInfoItemLayout(item);
    }
}

bool ParseItem(Segment s, const char *text, int &item)
{
    char *end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (*text && *end == '\0') {
        item = static_cast<int>(n);
        return true;
    }
    const ItemName *name = NameOf(s, text, -1);
    if (!name)
        return false;
    item = name->item;
    return true;
}

int Get(Segment s, int item, std::vector<uint8_t> &out)
{
    switch (s) {
    case Segment::Config: return GetReceiverConfigParaFromShareMemory(item, out.data());
    case Segment::Monitor: return GetMonitorParaFromShareMemory(item, out.data());
    default: return GetGNSSInfoFromShareMemory(item, out.data());
    }
}

int Set(Segment s, int item, const std::vector<uint8_t> &data)
{
    switch (s) {
    case Segment::Config: return SetReceiverConfigParaToShareMemory(item, data.data());
    case Segment::Monitor: return SetMonitorParaToShareMemory(item, data.data());
    default: return SetGNSSInfoToShareMemory(item, data.data());
    }
}

void PrintBytes(const std::vector<uint8_t> &bytes)
{
    size_t used = bytes.size();
    while (used > 0 && bytes[used - 1] == 0)
        --used;
    if (bytes.size() <= 64) {
        for (size_t i = 0; i < bytes.size(); ++i)
            std::printf("%02x", bytes[i]);
        std::printf("\n");
        return;
    }
    for (size_t row = 0; row < used; row += 32) {
        std::printf("%6zu  ", row);
        for (size_t i = row; i < row + 32 && i < used; ++i)
            std::printf("%02x", bytes[i]);
        std::printf("\n");
    }
    if (used < bytes.size())
        std::printf("%6zu  (%zu zero bytes to the end)\n", used, bytes.size() - used);
}

int CommandList(Segment s)
{
    std::printf("%5s  %-24s %7s %6s  %s\n", "item", "name", "offset", "size", "access");
    for (int item = 0; item < 64; ++item) {
        int access = 0;
        ShareMemoryItem where = Layout(s, item, &access);
        if (where.size == 0)
            continue;
        const ItemName *name = NameOf(s, "", item);
        std::printf("%5d  %-24s %7d %6d  %s%s\n", item, name ? name->name : "-", where.offset, where.size,
                    (access & 1) ? "r" : "", (access & 2) ? "w" : "");
    }
    return 0;
}

int CommandGet(Segment s, int item)
{
    int access = 0;
    ShareMemoryItem where = Layout(s, item, &access);
    if (where.size == 0 || !(access & 1)) {
        std::fprintf(stderr, "item %d cannot be read from this segment\n", item);
        return 2;
    }
    std::vector<uint8_t> bytes(where.size);
    Get(s, item, bytes);
    const ItemName *name = NameOf(s, "", item);
    std::printf("item %d%s%s: %d bytes at offset %d\n", item, name ? " " : "", name ? name->name : "", where.size,
                where.offset);
    PrintBytes(bytes);
    if (name && name->text) {
        std::string text(reinterpret_cast<const char *>(bytes.data()), strnlen(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
        std::printf("text: \"%s\"\n", text.c_str());
    } else if (where.size == 1) {
        std::printf("value: %d\n", bytes[0]);
    } else if (where.size == 4) {
        int32_t v;
        std::memcpy(&v, bytes.data(), 4);
        std::printf("value: %d\n", v);
    }
    return 0;
}

bool ParseHex(const std::string &text, std::vector<uint8_t> &out)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-')
            continue;
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits += c;
    }
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

int CommandSet(Segment s, int item, int argc, char **argv)
{
    int access = 0;
    ShareMemoryItem where = Layout(s, item, &access);
    if (where.size == 0 || !(access & 2)) {
        std::fprintf(stderr, "item %d cannot be written in this segment\n", item);
        return 2;
    }
    std::vector<uint8_t> bytes(where.size), given;
    if (access & 1)
        Get(s, item, bytes);
    if (argc >= 2 && !std::strcmp(argv[0], "--text")) {
        size_t n = std::strlen(argv[1]);
        if (n >= static_cast<size_t>(where.size) && s != Segment::GNSS) {
            std::fprintf(stderr, "text too long: item %d holds %d characters\n", item, where.size - 1);
            return 2;
        }
        std::fill(bytes.begin(), bytes.end(), 0);
        std::memcpy(bytes.data(), argv[1], std::min(n, bytes.size()));
    } else if (argc >= 2 && !std::strcmp(argv[0], "--int")) {
        long v = std::strtol(argv[1], nullptr, 0);
        if (where.size == 1) {
            bytes[0] = static_cast<uint8_t>(v);
        } else if (where.size == 4) {
            int32_t w = static_cast<int32_t>(v);
            std::memcpy(bytes.data(), &w, 4);
        } else {
            std::fprintf(stderr, "--int needs a 1- or 4-byte item (item %d has %d bytes)\n", item, where.size);
            return 2;
        }
    } else if (argc >= 1 && ParseHex(argv[0], given)) {
        if (given.size() > bytes.size()) {
            std::fprintf(stderr, "%zu bytes given, item %d has %d\n", given.size(), item, where.size);
            return 2;
        }
        std::copy(given.begin(), given.end(), bytes.begin());
    } else {
        std::fprintf(stderr, "set needs HEX, --text TEXT or --int N\n");
        return 2;
    }
    Set(s, item, bytes);
    return CommandGet(s, item) == 0 || !(access & 1) ? 0 : 1;
}

int CommandOperate(int code, int timeout_s)
{
    if (code < 1 || code > 255) {
        std::fprintf(stderr, "operation codes are 1..255\n");
        return 2;
    }
    PostMonitorOperate(static_cast<uint8_t>(code));
    std::printf("posted operation %d\n", code);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (GetMonitorOperateState() == OPERATE_STATE_PENDING) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("operation %d still pending after %d s\n", code, timeout_s);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint8_t pair[2];
    GetMonitorOperate(pair);
    std::printf("operation %d finished: state %d\n", code, static_cast<int8_t>(pair[1]));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
        Usage();
        return argc < 2 ? 2 : 0;
    }
    Platform_Init();
    if (AttachShareMemory() != 0) {
        std::fprintf(stderr, "no shared memory for root '%s': is the controller running with this RECEIVER_ROOT?\n",
                     Platform_Root().c_str());
        return 1;
    }
    std::string command = argv[1];
    if (command == "op" && argc >= 3)
        return CommandOperate(std::atoi(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 30);
    if (command == "remove") {
        int rc = RemoveShareMemory(&TolvanConfig) | RemoveShareMemory(&TolvanMonitor) | RemoveShareMemory(&TolvanGNSS);
        return rc == 0 ? 0 : 1;
    }
    if (command == "config-file") {
        static ConfigRecord record;
        semaphore_p(TolvanConfig.semid);
        std::memcpy(&record, TolvanConfig.data, sizeof record);
        semaphore_v(TolvanConfig.semid);
        return WriteConfigRecordLines(STDOUT_FILENO, &record) == 0 ? 0 : 1;
    }
    Segment segment;
    if (argc < 3 || !ParseSegment(argv[2], segment)) {
        Usage();
        return 2;
    }
    if (command == "list")
        return CommandList(segment);
    int item = 0;
    if (argc < 4 || !ParseItem(segment, argv[3], item)) {
        std::fprintf(stderr, "unknown item '%s'; see 'shmtool list %s'\n", argc >= 4 ? argv[3] : "", argv[2]);
        return 2;
    }
    if (command == "get")
        return CommandGet(segment, item);
    if (command == "set")
        return CommandSet(segment, item, argc - 4, argv + 4);
    Usage();
    return 2;
}
