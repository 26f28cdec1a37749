// Errors print whatever a file's level, chatter only at its level, and an
// error that repeats on a hot path prints once per episode.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "gnss/oem_command.h"
#include "serial/uart.h"

static int debug = 0;

namespace {

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(LogLevels, ErrorsPrintAtLevelZeroAndChatterDoesNot)
{
    if (Log_Level(debug) > 1)
        GTEST_SKIP() << "RECEIVER_DEBUG raises the level";
    testing::internal::CaptureStdout();
    LOG_ERROR("an error at level %d", debug);
    LOG_INFO("some information");
    LOG_DETAIL("some detail");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("an error at level 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("some information"), std::string::npos) << out;
    EXPECT_EQ(out.find("some detail"), std::string::npos) << out;
}

TEST(LogRepeat, OneLinePerEpisodeWithTheCountWhenItEnds)
{
    LogRepeat repeat;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 1000; ++i)
        LOG_ERROR_REPEAT(repeat, "failure %d", i);
    LOG_REPEAT_END(repeat);
    LOG_REPEAT_END(repeat);  // nothing more to say
    LOG_ERROR_REPEAT(repeat, "failure %d", 1000);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(out, "failure "), 2u) << out;
    EXPECT_NE(out.find("failure 0"), std::string::npos) << out;
    EXPECT_NE(out.find("failure 1000"), std::string::npos) << "a new episode prints at once\n" << out;
    EXPECT_EQ(Count(out, "ended after 999 more"), 1u) << out;
}

// The board's line refuses every write (as a line that went away does): the
// commands fail loudly but the log gets one line for the whole run of them,
// and one more when the line takes a command again.
TEST(LogRepeat, OemCommandWriteFailuresPrintOncePerEpisode)
{
    UART_INFO *uart = new UART_INFO;
    Init_UartInfo(uart);
    uart->fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(uart->fd, 0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i)
        EXPECT_LT(GNSS_WriteCMDToOEM(uart, "log versiona\r\n", 14), 14);
    ::close(uart->fd);
    uart->fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GT(uart->fd, 0);
    EXPECT_EQ(GNSS_WriteCMDToOEM(uart, "log versiona\r\n", 14), 14);
    std::string out = testing::internal::GetCapturedStdout();
    ::close(uart->fd);
    delete uart;
    EXPECT_EQ(Count(out, "OEM command write failed"), 1u) << out;
    EXPECT_EQ(Count(out, "[GNSS_WriteCMDToOEM:"), 2u) << "the failure and its end\n" << out;
    EXPECT_NE(out.find("ended after 49 more"), std::string::npos) << out;
}
