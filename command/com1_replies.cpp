// Replies the COM1 command set writes: version and identity, features,
// component versions in text and binary, the factory tool's answer and the
// station information.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "command/com1.h"
#include "command/com1_actions.h"
#include "command/otg_send.h"
#include "command/radio_msg.h"
#include "core/items.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/dev_detect.h"
#include "core/device_table.h"
#include "gnss/checksum.h"
#include "ins/insrtk_lib.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "core/log.h"

namespace {

constexpr char kSoftwareDate[] = "20220125";
constexpr char kSoftwareFile[] = "V1.3.8.18.bin";
constexpr char kVersionText[] = "1.3.8.18";
constexpr char kVersionWithLetter[] = "v1.3.8.18";
constexpr char kWebVersionDefault[] = "v1.0.3";

// Reads into a zero-filled buffer one byte longer than size and forces that last byte to 0. The
// string therefore stops at the first NUL or after size characters.
std::string ConfigText(int item, size_t size)
{
    std::vector<char> buffer(size + 1, '\0');
    GetReceiverConfigParaFromShareMemory(item, buffer.data());
    buffer[size] = '\0';
    return std::string(buffer.data());
}

bool HasRadio()
{
    return !DevTable_Current().no_radio;
}

bool HasPanel()
{
    return Dev_Check_Lcd == 1;
}

// Reads at most 6 bytes, cuts at the first NUL and drops trailing CR or LF. A missing file or an
// empty result gives the default; "v1.2.3\n" gives "v1.2.3".
std::string WebVersion()
{
    std::ifstream in(Platform_Path("/WEBSERVER/www/web_version.txt"), std::ios::binary);
    if (!in)
        return kWebVersionDefault;
    char text[7] = {};
    in.read(text, 6);
    std::string s(text, static_cast<size_t>(in.gcount()));
    s = s.substr(0, s.find('\0'));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s.empty() ? kWebVersionDefault : s;
}

std::string ScreenVersion()
{
    // Only the first 6 characters of the display version item are used.
    return ConfigText(ITEM_DISPLAY_VERSION, 64).substr(0, 6);
}

struct Component {
    int id;
    std::string text;
    long code;
};

// Radio: 3003 for a K37 radio, 3002 for a K31, else 0 with no version.
Component RadioComponent()
{
    std::string radio = ConfigText(ITEM_RADIO_VERSION, 64);
    if (radio.find("K37") != std::string::npos)
        return {3003, radio, get_vercode_1(radio.c_str())};
    if (radio.find("K31") != std::string::npos)
        return {3002, radio, get_vercode_1(radio.c_str())};
    return {0, "-----", 0};
}

// Order: own product with pid, GNSS board 1040, OS 2002, then radio and panel when present, and
// web 5001 last, so the list holds 4 to 6 entries. The panel id comes from two flags: the new
// family gives 4005 with "GD" or 4003 without, and the older one gives 4004 or 4002.
std::vector<Component> Components()
{
    std::vector<Component> list;
    long own = get_vercode_1(kVersionWithLetter);
    std::string gnss = ConfigText(ITEM_OEM_VERSION, 64);
    list.push_back({pid, kVersionText, own});
    list.push_back({1040, gnss, get_vercode_1(gnss.c_str())});
    list.push_back({2002, kVersionText, own});
    if (HasRadio())
        list.push_back(RadioComponent());
    if (HasPanel()) {
        std::string screen = ScreenVersion();
        bool gd = screen.find("GD") != std::string::npos;
        bool new_family_panel = DevTable_Current().panel_keys;
        int id = new_family_panel ? (gd ? 4005 : 4003) : (gd ? 4004 : 4002);
        if (screen.empty())
            list.push_back({id, "-----", 0});
        else
            list.push_back({id, screen, get_vercode_1(screen.c_str())});
    }
    std::string web = WebVersion();
    list.push_back({5001, web, get_vercode_1(web.c_str())});
    return list;
}

// Appends the low `bytes` bytes of value, least significant first. For example, 0x1234 with 2
// bytes appends 0x34, then 0x12.
void Put(std::vector<uint8_t> &out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>((value >> (8 * i)) & 0xff));
}

}  // namespace

// An unknown device type gives "", which Com1_WriteVersionReply treats as nothing to send.
std::string Com1_VersionReplyText(int device_type)
{
    const DeviceModel *m = DevTable_ByType(device_type);
    if (!m)
        return "";
    char text[160];
    std::snprintf(text, sizeof text, "\r\nEG25_%s_%s_%s\r\nINSRTK_V:%s\r\n", m->version_word, kSoftwareDate,
                  kSoftwareFile, GetDRRevision());
    return text;
}

void Com1_WriteVersionReply()
{
    std::string text = Com1_VersionReplyText(DevTypeNum);
    if (!text.empty())
        Com1_Write(text.data(), static_cast<int>(text.size()));
}

void Com1_WriteIdentityReply()
{
    std::string first = "\r\nSN:" + ConfigText(ITEM_SERIAL_NUMBER, 15);
    std::string second = "*HWV:" + ConfigText(ITEM_HW_VERSION, 9);
    Com1_Write(first.data(), static_cast<int>(first.size()));
    Com1_Write(second.data(), static_cast<int>(second.size()));
}

void Com1_FinishToolSequence()
{
    // The route pin is raised and given 5 ms before the reply is written. A partitioning failure
    // stops before any sync or reboot.
    Com1_RoutePin(1);
    Com1_SleepMs(5);
    std::string reply = "RECEIVER " + ConfigText(ITEM_HW_VERSION, 9) + " " + ConfigText(ITEM_SERIAL_NUMBER, 15) + " END\r\n";
    Com1_Write(reply.data(), static_cast<int>(reply.size()));
    if (Platform_PartitionCard() != 0) {
        LOG_ERROR("set tool: partitioning the card failed; no reboot");
        return;
    }
    // Two syncs, one second apart, are counted together. Their failure is only logged, and the
    // reboot is still attempted.
    int failed = Platform_Sync() != 0;
    SystemBeep(3);
    Com1_SleepMs(1000);
    failed += Platform_Sync() != 0;
    if (failed)
        LOG_ERROR("set tool: sync after partitioning failed");
    SystemBeep(3);
    if (Platform_Reboot() != 0)
        LOG_ERROR("set tool: reboot failed");
}

int Com1Cmd_NewFeatures(const Com1Line &)
{
    char text[160];
    // Only the radio line varies: it reads "no support" when Dev_Info[2] is 1.
    int n = std::snprintf(text, sizeof text,
                          "\r\ncom1:support\r\nwifi:support\r\nradio:%s\r\nnet:support\r\nbase:support\r\n",
                          Dev_Info[2] == 1 ? "no support" : "support");
    Com1_Write(text, n);
    return CMD_RESULT_ACTION;
}

int Com1Cmd_CompVersionText(const Com1Line &)
{
    std::string gnss = ConfigText(ITEM_OEM_VERSION, 64);
    Com1_Console("------compversiona-------\n");
    Com1_Console("Project Pid : %d\n", pid);
    Com1_Console("Project Version : %s\n", kVersionWithLetter);
    Com1_Console("Product VersionCode : %ld\n", get_vercode_1(kVersionWithLetter));
    Com1_Console("Os Pid : 2002\n");
    Com1_Console("Os Version : %s\n", kVersionWithLetter);
    Com1_Console("Os VersionCode : %ld\n", get_vercode_1(kVersionWithLetter));
    Com1_Console("Gnss Pid : %d\n", 1040);
    Com1_Console("Gnss Version : %s\n", gnss.c_str());
    Com1_Console("Gnss VersionCode : %ld\n", get_vercode_1(gnss.c_str()));
    if (HasPanel()) {
        int id = DevTable_Current().screen_pid;
        std::string screen = ScreenVersion();
        Com1_Console("Screen Pid : %d\n", id);
        Com1_Console("Screen Version : %s\n", screen.empty() ? "-----" : screen.c_str());
        Com1_Console("Screen VersionCode : %ld\n", screen.empty() ? 0L : get_vercode_1(screen.c_str()));
    }
    if (HasRadio()) {
        Component radio = RadioComponent();
        Com1_Console("Uhf Pid : %d\n", radio.id);
        Com1_Console("Uhf Version : %s\n", radio.text.c_str());
        Com1_Console("Uhf VersionCode : %ld\n", radio.code);
    }
    Com1_Console("------compversion-------\n");
    return CMD_RESULT_COMP_VERSION;
}

// Builds a 28-byte header, then a body holding the 4-byte component count and, per component, id
// (2 bytes), code (4), text length (2) and text of up to 64 bytes. A 4-byte CRC over header and
// body follows, with all fields least significant byte first. The body length sits in bytes 8-9
// and 1501 in bytes 4-5. For example, 4 components with 8-character texts give a body of 4 + 4*16
// = 68 and a total of 100 bytes. It returns -1 without writing when the total exceeds size.
int Com1_BuildCompVersion(uint8_t *out, int size)
{
    std::vector<Component> list = Components();
    std::vector<uint8_t> body;
    Put(body, static_cast<uint32_t>(list.size()), 4);
    for (const Component &c : list) {
        std::string text = c.text.substr(0, 64);
        Put(body, static_cast<uint32_t>(c.id), 2);
        // The version code is cut to its low 32 bits.
        Put(body, static_cast<uint32_t>(c.code), 4);
        Put(body, static_cast<uint32_t>(text.size()), 2);
        body.insert(body.end(), text.begin(), text.end());
    }
    std::vector<uint8_t> message(28, 0);
    message[0] = 0xAA;
    message[1] = 0x44;
    message[2] = 0x12;
    message[4] = 1501 & 0xff;
    message[5] = 1501 >> 8;
    message[8] = static_cast<uint8_t>(body.size() & 0xff);
    message[9] = static_cast<uint8_t>(body.size() >> 8);
    message[26] = 1;
    message.insert(message.end(), body.begin(), body.end());
    Put(message, CalCRC(message.data(), message.size()), 4);
    if (static_cast<int>(message.size()) > size)
        return -1;
    std::memcpy(out, message.data(), message.size());
    return static_cast<int>(message.size());
}

int Com1Cmd_CompVersion(const Com1Line &)
{
    // With at most 6 components of 72 bytes each, the message is at most 28 + 436 + 4 = 468 bytes,
    // which fits in this buffer.
    uint8_t message[1024];
    int n = Com1_BuildCompVersion(message, sizeof message);
    if (n > 0)
        Com1_Write(message, n);
    return CMD_RESULT_COMP_VERSION;
}

int Com1Cmd_Otherwise(const Com1Line &line)
{
    // Once OTG mode is on, lines reaching this fallback are not acted on.
    if (OtgCom1.mode)
        return CMD_RESULT_NONE;
    // A controller on the OTG wire starts with one of its log requests:
    // recognised in the line itself, it moves COM1 to the OTG channel, which
    // gets the request too.
    if (line.Has("log loglista") || line.Has("log bestposb")) {
        Otg_SetMode(1);
        std::string request(line.original);
        request += "\r\n";
        Otg_ReceiveChunk(reinterpret_cast<const uint8_t *>(request.data()), static_cast<int>(request.size()));
        return CMD_RESULT_NONE;
    }
    // Requests may also have collected in the OTG line buffer. "$$SI" found there lowers the route
    // pin, flags the request, clears the buffer and writes the encoded station information.
    std::string_view buffer(reinterpret_cast<const char *>(OtgCom1.line), static_cast<size_t>(OtgCom1.line_length));
    if (buffer.find("log loglista") != std::string_view::npos || buffer.find("log bestposb") != std::string_view::npos) {
        Otg_SetMode(1);
    } else if (buffer.find("$$SI") != std::string_view::npos) {
        Com1_RoutePin(0);
        OtgCom1.si_request = 1;
        Otg_ClearLineBuffer();
        uint8_t info[SI_INFO_SIZE];
        Encode_SIInfo(ConfigText(ITEM_HW_VERSION, 9).c_str(), info);
        Com1_Write(info, SI_INFO_SIZE);
    }
    return CMD_RESULT_NONE;
}
