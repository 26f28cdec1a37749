/*
 * Registers the network manager thread and the TCP servers' thread with the thread registry, each
 * with a 256 KiB stack.
 */
#include "net/workers.h"

#include "core/thread_registry.h"

bool NetworkTrans_StartManager()
{
    return Thread_Register("net-manage", NetworkTrans_Manage_Thread, nullptr, 256 * 1024);
}

bool TCPServer_Start()
{
    return Thread_Register("tcp-servers", TCPServer_Thread_main, nullptr, 256 * 1024);
}
