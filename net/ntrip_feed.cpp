#include "net/ntrip_feed.h"

#include <cstring>

NtripServerTransInfo NtripServerInfo = {{}, 0, 0, PTHREAD_MUTEX_INITIALIZER};

void NetworkTrans_InitNtripServerTransInfo()
{
    pthread_mutex_lock(&NtripServerInfo.mutex);
    std::memset(NtripServerInfo.ring, 0, sizeof NtripServerInfo.ring);
    NtripServerInfo.write_index = 0;
    NtripServerInfo.read_index = 0;
    pthread_mutex_unlock(&NtripServerInfo.mutex);
}
