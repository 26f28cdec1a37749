// The far end of the display panel line (/dev/ttyHSL2) on a PC: a display
// panel and a UHF radio behind the board's UART1 switch.  Which of the two
// hears the controller follows the route pins in the expander image.
//
//   panelsim --root ROOT [--radio K37|K31|none] [--no-panel] [--quiet]
//
// The panel answers "log lcd version", the radio "$$01log radioinfo" and
// radio configuration frames ("$$0000..." with a "$$SR" status).  Lines
// typed on standard input or written to ROOT/var/run/panel-keys go to the
// controller as if the panel sent them ("set static on", "tst wifi up",
// "set datalink radio on", ...; CR LF is added).  Every status message
// (binary message 904) is decoded into ROOT/var/run/panel.state, the text a
// person would read on the panel; a changed text is also printed.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "gnss/checksum.h"
#include "platform/platform.h"

namespace {

struct Options {
    std::string root;
    std::string radio = "K37";
    bool panel = true;
    bool quiet = false;
};

int g_master = -1;
std::string g_input;
std::string g_last_state;
int g_messages = 0;

void Usage()
{
    std::fprintf(stderr, "usage: panelsim --root ROOT [--radio K37|K31|none] [--no-panel] [--quiet]\n");
}

bool ParseOptions(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc)
            o->root = argv[++i];
        else if (a == "--radio" && i + 1 < argc)
            o->radio = argv[++i];
        else if (a == "--no-panel")
            o->panel = false;
        else if (a == "--quiet")
            o->quiet = true;
        else
            return false;
    }
    return !o->root.empty();
}

void Send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(g_master, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        else
            ::usleep(1000);
    }
}

// Route of the switch from output port 0 of expander 0x22: P0.5 radio, P0.6 panel.
enum Route { ROUTE_NONE, ROUTE_PANEL, ROUTE_RADIO };
Route CurrentRoute()
{
    int fd = ::open(Platform_I2cImagePath(2, 0x22).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ROUTE_PANEL;  // no board image yet: the switch's rest position
    uint8_t out = 0;
    ssize_t n = ::pread(fd, &out, 1, 0x04);
    ::close(fd);
    if (n != 1)
        return ROUTE_PANEL;
    if (out & 0x20)
        return ROUTE_RADIO;
    if (out & 0x40)
        return ROUTE_PANEL;
    return ROUTE_NONE;
}

std::string RadioFrame(const char *kind, const std::string &payload)
{
    std::string f = std::string("$$") + kind + payload;
    uint8_t x = 0;
    for (size_t i = 2; i < f.size(); ++i)
        x ^= static_cast<uint8_t>(f[i]);
    f += static_cast<char>(x);
    return f + "\r\n";
}

uint32_t Le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

float LeFloat(const uint8_t *p)
{
    uint32_t v = Le32(p);
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
}

std::string Percent(int p)
{
    return p == 101 ? std::string("absent") : std::to_string(p) + "%";
}

void ShowStatus(const Options &o, const uint8_t *m)
{
    const uint8_t *b = m + 28;
    static const char *const kSources[] = {"?", "battery A", "battery B", "external"};
    static const char *const kCharge[] = {"?",           "charging A", "charging B", "finished", "not charging",
                                          "no battery", "A full",     "B full"};
    static const char *const kLinks[] = {"none", "radio", "network (client)", "network (server)", "relay"};
    char text[1024];
    char radio[8] = {};
    std::memcpy(radio, b + 96, 7);
    char server[21] = {};
    std::memcpy(server, b + 60, 20);
    std::snprintf(text, sizeof text,
                  "time %02u:%02u:%02u UTC  solution %u\n"
                  "battery A %s  battery B %s  power %s  charge %s\n"
                  "data link %s  server %s:%u  signal %u  SIM %s  Wi-Fi %s\n"
                  "static recording %s  interval %u s  circular %u  card %.1f/%.1f GB\n"
                  "radio %s %c%c%c  radio %s  relay %u  GNSS auto start %u  DizovEded %u\n"
                  "update mask 0x%02x  web update %u  restart %u\n",
                  b[0], b[1], b[2], b[4], Percent(b[89]).c_str(), Percent(b[90]).c_str(),
                  kSources[b[92] < 4 ? b[92] : 0], kCharge[b[108] < 8 ? b[108] : 0], kLinks[b[91] < 5 ? b[91] : 0],
                  server, b[84] | (b[85] << 8), b[86], b[110] ? "yes" : "no", b[93] ? "on" : "off",
                  b[7] ? "on" : "off", b[116], b[117], LeFloat(b + 20), LeFloat(b + 16), radio, b[104] ? b[104] : '-',
                  b[105] ? b[105] : '-', b[106] ? b[106] : '-', b[123] ? "on" : "off", b[111], b[107], b[94], b[124],
                  b[125], b[122]);
    ++g_messages;
    std::string state = text;
    std::string path = o.root + "/var/run/panel.state";
    std::string tmp = path + ".tmp";
    if (FILE *f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "status messages: %d\n%s", g_messages, text);
        std::fclose(f);
        std::rename(tmp.c_str(), path.c_str());
    }
    // The clock changes every second; print when anything else does.
    std::string shown = state.substr(state.find('\n') + 1);
    if (shown != g_last_state && !o.quiet) {
        std::printf("--- panel ---\n%s", text);
        std::fflush(stdout);
    }
    g_last_state = shown;
}

// Takes the status messages out of the input and answers the texts.
void Process(const Options &o)
{
    for (;;) {
        size_t sync = g_input.find("\xAA\x44\x12");
        if (sync == std::string::npos || g_input.size() - sync < 168)
            break;
        const uint8_t *m = reinterpret_cast<const uint8_t *>(g_input.data()) + sync;
        if ((m[4] | (m[5] << 8)) == 904 && (m[8] | (m[9] << 8)) == 136 && CalCRC(m, 164) == Le32(m + 164)) {
            ShowStatus(o, m);
            g_input.erase(0, sync + 168);
        } else {
            g_input.erase(0, sync + 1);
        }
    }
    Route route = CurrentRoute();
    auto take = [](const char *text) {
        size_t at = g_input.find(text);
        if (at == std::string::npos)
            return std::string::npos;
        g_input.erase(at, std::strlen(text));
        return at;
    };
    if (take("log lcd version\r\n") != std::string::npos && o.panel && route == ROUTE_PANEL) {
        Send("VERSION:V2.1.3\r\n");
        if (!o.quiet)
            std::printf("panel: asked for its version\n");
    }
    bool radio = o.radio != "none" && route == ROUTE_RADIO;
    if (take("$$01log radioinfo\r\n") != std::string::npos && radio) {
        Send("Version:V1.0.5 " + o.radio + "\r\n");
        if (!o.quiet)
            std::printf("radio: asked for its version\n");
    }
    take("$$01SET COM3 OUTPUT\r\n");
    size_t config = g_input.find("$$0000");
    if (config != std::string::npos && g_input.size() - config >= 20) {
        std::string frame = g_input.substr(config, 20);
        g_input.erase(0, config + 20);
        if (radio) {
            Send(RadioFrame("SR", "OK\x01"));
            if (!o.quiet)
                std::printf("radio: configured with %s\n", frame.c_str());
        }
    }
    // Whatever is left is not for us; keep only a tail that may begin a text.
    if (g_input.size() > 4096)
        g_input.erase(0, g_input.size() - 256);
}

int OpenPair(const std::string &link)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return -1;
    const char *slave = ::ptsname(master);
    int hold = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (hold >= 0) {
        termios t{};
        ::tcgetattr(hold, &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(hold, TCSANOW, &t);
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ec);
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(slave, link, ec);
    if (ec)
        return -1;
    return master;  // the held slave stays open so the master never reads EIO
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        Usage();
        return 2;
    }
    Platform_InitWithRoot(o.root);
    std::string link = Platform_Path("/dev/ttyHSL2");
    g_master = OpenPair(link);
    if (g_master < 0) {
        std::fprintf(stderr, "panelsim: cannot make %s\n", link.c_str());
        return 1;
    }
    std::string fifo = o.root + "/var/run/panel-keys";
    std::filesystem::create_directories(o.root + "/var/run");
    ::unlink(fifo.c_str());
    ::mkfifo(fifo.c_str(), 0600);
    int keys = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::printf("ready: panel line %s, keys %s, state %s/var/run/panel.state\n", link.c_str(), fifo.c_str(),
                o.root.c_str());
    std::fflush(stdout);
    std::string key_line;
    bool stdin_open = true;
    for (;;) {
        pollfd p[3] = {{g_master, POLLIN, 0}, {keys, POLLIN, 0}, {0, static_cast<short>(stdin_open ? POLLIN : 0), 0}};
        if (::poll(p, 3, -1) < 0 && errno != EINTR)
            return 1;
        if (p[0].revents & POLLIN) {
            char buffer[4096];
            ssize_t n = ::read(g_master, buffer, sizeof buffer);
            if (n > 0) {
                g_input.append(buffer, static_cast<size_t>(n));
                Process(o);
            }
        }
        for (int i = 1; i < 3; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            int fd = i == 1 ? keys : 0;
            char buffer[512];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (i == 2)
                    stdin_open = false;
                continue;
            }
            key_line.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = key_line.find('\n')) != std::string::npos) {
                std::string line = key_line.substr(0, end);
                key_line.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line.empty())
                    continue;
                Send(line + "\r\n");
                if (!o.quiet)
                    std::printf("panel sent: %s\n", line.c_str());
                std::fflush(stdout);
            }
        }
    }
}
