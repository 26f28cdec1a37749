#include "net/domain_ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

const char *domain_to_ip(const char *name)
{
    static thread_local char text[INET_ADDRSTRLEN + 64];
    if (!name || name[0] == '\0')
        return nullptr;
    if (name[0] >= '1' && name[0] <= '9') {
        std::strncpy(text, name, sizeof text - 1);
        text[sizeof text - 1] = '\0';
        return text;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return nullptr;
    const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    const char *ok = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return ok ? text : nullptr;
}
