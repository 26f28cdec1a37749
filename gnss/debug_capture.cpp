#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"
#include "core/runtime.h"
#include "gnss/frame_handlers.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"

std::atomic<int> flag_save_open{0};

namespace {

LogRepeat g_capture_failures;

constexpr const char *kCaptureFile = "/mnt/mmc/mmcblk0/log_918_919.txt";
constexpr int kSyncEvery = 22;

int capture_fd = -1;
int frames_written = 0;

}  // namespace

int GNSS_DebugCapture(const DecodedOEMMsg *msg)
{
    if (!msg || flag_save_open.load() != 1)
        return 0;
    if (capture_fd < 0) {
        capture_fd = ::open(Platform_Path(kCaptureFile).c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
        if (capture_fd < 0) {
            LOG_ERROR_REPEAT(g_capture_failures, "open %s failed", kCaptureFile);
            return -1;
        }
    }
    size_t done = 0;
    while (done < msg->frame_length) {
        ssize_t n = ::write(capture_fd, msg->frame + done, msg->frame_length - done);
        if (n <= 0) {
            LOG_ERROR_REPEAT(g_capture_failures, "write %s failed", kCaptureFile);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    LOG_REPEAT_END(g_capture_failures);
    if (++frames_written % kSyncEvery == 0 && Platform_Sync() != 0)
        LOG_ERROR_REPEAT(g_capture_failures, "sync of %s failed", kCaptureFile);
    return 1;
}

void GNSS_DebugCaptureClose()
{
    if (capture_fd >= 0)
        ::close(capture_fd);
    capture_fd = -1;
    frames_written = 0;
}
