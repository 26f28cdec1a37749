/*
 * Opens the descriptor on which USB hot-plug events arrive. With a platform root set it binds a
 * datagram Unix socket under the root; otherwise it binds the kernel's object-event netlink
 * socket. Both paths log and return -1 on failure, closing any socket already made.
 */
#include "platform/ql_usb_event.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/platform.h"

namespace {

bool OnHost()
{
    return !Platform_Root().empty();
}

int HostSocket()
{
    std::string path = UsbEvent_HostPath();
    sockaddr_un address{};
    // sun_path must also hold the terminating NUL, hence the >= test.
    if (path.size() >= sizeof address.sun_path) {
        std::printf("bind failed: %s\n", "path too long");
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("error getting socket: %s\n", std::strerror(errno));
        return -1;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    ::unlink(path.c_str());
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        std::printf("bind failed: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string UsbEvent_HostPath()
{
    return OnHost() ? Platform_Path("/var/run/usb-events") : std::string();
}

int init_hotplug_sock()
{
    if (OnHost())
        return HostSocket();
    int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        std::printf("error getting socket: %s\n", std::strerror(errno));
        return -1;
    }
    int size = 16 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = static_cast<__u32>(::getpid());
    // Group 1 is the kernel's broadcast group for object events.
    address.nl_groups = 1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        std::printf("bind failed: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}
