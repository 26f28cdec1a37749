/*
 * Sets and reads IPv4 addresses, masks, MAC addresses and the up flag of a named interface. Each
 * call picks one of two back ends by whether a platform root is set. With no root, each call
 * builds an ifreq, sends one ioctl on a fresh datagram socket and converts the result. With a
 * root, the interface is a key=value text file that is read whole and rewritten whole, under one
 * mutex so two edits never interleave. NetIf_HostDhcp copies a lease file's values into the
 * bridge0 and eth0 files and writes the route file.
 */
#include "platform/net_if.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/platform.h"
#include "platform/ql_modem_text.h"

namespace {

// Guards every read and rewrite of the host interface files; the ioctl path takes no lock.
std::mutex g_host_mutex;

// An empty root means the module; any root means the text files under it.
bool OnHost()
{
    return !Platform_Root().empty();
}

std::string PartsText(const int32_t parts[4])
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", parts[0] & 0xff, parts[1] & 0xff, parts[2] & 0xff, parts[3] & 0xff);
    return text;
}

bool TextParts(const std::string &text, int32_t parts[4])
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    uint32_t value = ntohl(address.s_addr);
    for (int i = 0; i < 4; ++i)
        parts[i] = static_cast<int32_t>((value >> (24 - 8 * i)) & 0xff);
    return true;
}

// Reads the whole interface file; false when it cannot be opened, which callers treat as the
// interface not existing.
bool ReadHost(const std::string &name, std::string *text)
{
    std::ifstream in(NetIf_HostPath(name), std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// Replaces (or adds) one key of an existing interface file.
bool SetHostValue(const std::string &name, const char *key, const std::string &value)
{
    std::string text;
    if (!ReadHost(name, &text))
        return false;
    std::istringstream lines(text);
    std::string line, out;
    bool done = false;
    std::string prefix = std::string(key) + "=";
    // Keeps the other lines in order, drops blank lines and every later copy of the key: "ip=1",
    // "", "mask=2", "ip=3" with ip set to 9 becomes "ip=9", "mask=2".
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            if (!done)
                out += prefix + value + "\n";
            done = true;
        } else if (!line.empty()) {
            out += line + "\n";
        }
    }
    // A key absent from the file is appended at the end.
    if (!done)
        out += prefix + value + "\n";
    // Rewrites the file in full; the result only reflects whether the stream is still good after
    // writing.
    std::ofstream o(NetIf_HostPath(name), std::ios::binary | std::ios::trunc);
    o << out;
    return static_cast<bool>(o);
}

// Runs one interface ioctl on a short-lived socket and returns NETIF_NO_SOCKET when no socket can
// be made, else the ioctl's own return value.
int Request(unsigned long request, ifreq *req)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NETIF_NO_SOCKET;
    int rc = ::ioctl(fd, request, req);
    // close may change errno, so the ioctl's errno is kept across it for the caller.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

// Zeroes the request, then copies the name, truncated to the field's size and NUL-terminated by
// snprintf.
void Name(ifreq *req, const char *name)
{
    std::memset(req, 0, sizeof *req);
    std::snprintf(req->ifr_name, sizeof req->ifr_name, "%s", name);
}

}  // namespace

std::string NetIf_HostPath(const std::string &name)
{
    return Platform_Path("/var/net/" + name);
}

// On the module the parts go through dotted text and back into the sockaddr, so parts outside
// 0..255 are cut to their low byte rather than rejected.
int NetIf_SetAddress(const char *name, int kind, const int32_t parts[4])
{
    if (OnHost()) {
        std::lock_guard<std::mutex> hold(g_host_mutex);
        return SetHostValue(name, kind == NETIF_NETMASK ? "mask" : "ip", PartsText(parts)) ? NETIF_OK
                                                                                             : NETIF_SET_FAILED;
    }
    ifreq req;
    Name(&req, name);
    // ifr_addr and ifr_netmask share storage in ifreq's union; the cast picks the one matching the
    // request sent below.
    auto *in = reinterpret_cast<sockaddr_in *>(kind == NETIF_NETMASK ? &req.ifr_netmask : &req.ifr_addr);
    in->sin_family = AF_INET;
    if (::inet_pton(AF_INET, PartsText(parts).c_str(), &in->sin_addr) != 1)
        return NETIF_SET_FAILED;
    int rc = Request(kind == NETIF_NETMASK ? SIOCSIFNETMASK : SIOCSIFADDR, &req);
    // NETIF_NO_SOCKET (-1) passes through; any other negative ioctl result becomes
    // NETIF_SET_FAILED.
    return rc == NETIF_NO_SOCKET ? rc : rc < 0 ? NETIF_SET_FAILED : NETIF_OK;
}

// On the host the flag is just up=1 in the file. On the module the current flags are read first,
// so that up and running are added to the existing flags instead of replacing them.
int NetIf_Up(const char *name)
{
    if (OnHost()) {
        std::lock_guard<std::mutex> hold(g_host_mutex);
        return SetHostValue(name, "up", "1") ? NETIF_OK : NETIF_FLAGS_FAILED;
    }
    ifreq req;
    Name(&req, name);
    int rc = Request(SIOCGIFFLAGS, &req);
    if (rc == NETIF_NO_SOCKET)
        return rc;
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    rc = Request(SIOCSIFFLAGS, &req);
    return rc == NETIF_NO_SOCKET ? rc : rc < 0 ? NETIF_FLAGS_FAILED : NETIF_OK;
}

// On the host, a missing file, a missing key or a value that is not dotted IPv4 all give
// NETIF_GET_FAILED.
int NetIf_GetAddress(const char *name, int kind, int32_t parts[4])
{
    if (OnHost()) {
        std::lock_guard<std::mutex> hold(g_host_mutex);
        std::string text, value;
        if (!ReadHost(name, &text) || !ModemText_Value(text, kind == NETIF_NETMASK ? "mask" : "ip", &value) ||
            !TextParts(value, parts))
            return NETIF_GET_FAILED;
        return NETIF_OK;
    }
    ifreq req;
    Name(&req, name);
    int rc = Request(kind == NETIF_NETMASK ? SIOCGIFNETMASK : SIOCGIFADDR, &req);
    if (rc < 0)
        return rc == NETIF_NO_SOCKET ? rc : NETIF_GET_FAILED;
    // The kernel's binary address is turned into text and parsed again, so both back ends fill
    // parts through TextParts in the same order.
    const auto *in = reinterpret_cast<const sockaddr_in *>(kind == NETIF_NETMASK ? &req.ifr_netmask : &req.ifr_addr);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return TextParts(text, parts) ? NETIF_OK : NETIF_GET_FAILED;
}

int NetIf_GetMac(const char *name, uint8_t mac[6])
{
    if (OnHost()) {
        std::lock_guard<std::mutex> hold(g_host_mutex);
        std::string text, value;
        unsigned b[6];
        // The value must be six colon-separated hex fields; each is narrowed to one byte, so a
        // field above ff keeps only its low byte.
        if (!ReadHost(name, &text) || !ModemText_Value(text, "mac", &value) ||
            std::sscanf(value.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
            return NETIF_GET_FAILED;
        for (int i = 0; i < 6; ++i)
            mac[i] = static_cast<uint8_t>(b[i]);
        return NETIF_OK;
    }
    ifreq req;
    Name(&req, name);
    int rc = Request(SIOCGIFHWADDR, &req);
    if (rc < 0)
        return rc == NETIF_NO_SOCKET ? rc : NETIF_GET_FAILED;
    // The first six bytes of sa_data are taken as the MAC.
    std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return NETIF_OK;
}

int NetIf_SetMac(const char *name, const uint8_t mac[6])
{
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    // Only the host writes a MAC; on the module this always returns NETIF_SET_FAILED without an
    // ioctl.
    if (OnHost()) {
        std::lock_guard<std::mutex> hold(g_host_mutex);
        return SetHostValue(name, "mac", text) ? NETIF_OK : NETIF_SET_FAILED;
    }
    return NETIF_SET_FAILED;  // the module sets it with ifconfig
}

// A missing lease file counts as granted with no change, and result=fail as refused. Otherwise ip
// and mask, when present, go into both bridge0 and eth0, and a gateway replaces the route file
// with one default route through bridge0.
int NetIf_HostDhcp()
{
    std::lock_guard<std::mutex> hold(g_host_mutex);
    std::string lease, value;
    if (!ReadHost("dhcp", &lease))
        return 0;  // granted, nothing changes
    if (ModemText_Value(lease, "result", &value) && value == "fail")
        return 1;
    const char *interfaces[] = {"bridge0", "eth0"};
    for (const char *name : interfaces) {
        // SetHostValue only edits an existing file, so a lease never creates bridge0 or eth0.
        if (ModemText_Value(lease, "ip", &value))
            SetHostValue(name, "ip", value);
        if (ModemText_Value(lease, "mask", &value))
            SetHostValue(name, "mask", value);
    }
    if (ModemText_Value(lease, "gateway", &value)) {
        std::ofstream route(NetIf_HostPath("route"), std::ios::trunc);
        route << "default via " << value << " dev bridge0\n";
    }
    return 0;
}
