// The controller process serves its TCP links on the ports the host
// platform gives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "core/share_memory.h"
#include "tests/net_support.h"
#include "tests/test_support.h"

using namespace nettest;

TEST(ControllerTcpServers, ServeTheSourceTableOnTheOverriddenPorts)
{
    HostRoot root;
    root.install_factory_config();
    root.write("/dev/i2c-2", "");
    root.write("/sys/class/gpio/gpio75/value", "0\n");
    std::filesystem::create_directories(root.at("/var/log"));
    int ports[2];
    {
        Listener a, b;
        ports[0] = a.port;
        ports[1] = b.port;
    }
    ::setenv("RECEIVER_PORT_TCP1", std::to_string(ports[0]).c_str(), 1);
    ::setenv("RECEIVER_PORT_TCP2", std::to_string(ports[1]).c_str(), 1);
    std::string log = root.at("/var/log/controller.log");
    pid_t pid = SpawnWithRoot(BinaryPath("j6"), {}, root.path(), log);
    ::unsetenv("RECEIVER_PORT_TCP1");
    ::unsetenv("RECEIVER_PORT_TCP2");
    ASSERT_GT(pid, 0);

    for (int port : ports) {
        int fd = -1;
        ASSERT_TRUE(WaitUntil([&] { return (fd = Connect(port)) >= 0; }, 60000)) << ReadFile(log);
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(::send(fd, request, sizeof request - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request - 1));
        std::string reply;
        EXPECT_TRUE(ReadAtLeast(fd, &reply, 150, 10000)) << reply;
        EXPECT_EQ(reply.rfind("SOURCETABLE 200 OK\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("STR;P14260001;P14260001;P14260001;"), std::string::npos) << reply;
        ::close(fd);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (AttachShareMemory() == 0)
        RemoveAllSegments();
}
