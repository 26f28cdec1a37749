#include "gnss/position_ring.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/log.h"
#include "gnss/status_decoders.h"

namespace {

std::mutex g_mutex;
int g_fd = -1;
PositionRingHeader g_header;

// The whole of size bytes at offset through pread or pwrite, resumed after
// a short transfer or a signal.
template <typename Transfer, typename Byte>
bool WholeAt(Transfer transfer, int fd, Byte *p, size_t size, off_t offset)
{
    while (size > 0) {
        ssize_t n = transfer(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool WriteAt(int fd, const void *data, size_t size, off_t offset)
{
    return WholeAt(::pwrite, fd, static_cast<const char *>(data), size, offset);
}

bool ReadAt(int fd, void *data, size_t size, off_t offset)
{
    return WholeAt(::pread, fd, static_cast<char *>(data), size, offset);
}

off_t SlotOffset(uint64_t sequence)
{
    return static_cast<off_t>(sizeof(PositionRingHeader) +
                              (sequence % POSITION_RING_CAPACITY) * sizeof(PositionRingEntry));
}

double Degrees(double ddmm, char hemisphere)
{
    double degrees = std::floor(ddmm / 100);
    double value = degrees + (ddmm - degrees * 100) / 60;
    return hemisphere == 'S' || hemisphere == 'W' ? -value : value;
}

}  // namespace

int64_t PositionRing_NowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int PositionRing_Open(const std::string &path, int64_t now_ms)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd >= 0)
        ::close(g_fd);
    // A new file each run: a reader never sees a previous run's entries
    // under this run's header.
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_ERROR("position ring %s: %s", path.c_str(), std::strerror(errno));
        g_fd = -1;
        return -1;
    }
    g_header = PositionRingHeader{};
    std::memcpy(g_header.magic, POSITION_RING_MAGIC, sizeof g_header.magic);
    g_header.capacity = POSITION_RING_CAPACITY;
    g_header.entry_size = sizeof(PositionRingEntry);
    g_header.heartbeat_ms = now_ms;
    g_header.pid = static_cast<int32_t>(::getpid());
    off_t size = SlotOffset(0) + static_cast<off_t>(POSITION_RING_CAPACITY * sizeof(PositionRingEntry));
    if (::ftruncate(fd, size) != 0 || !WriteAt(fd, &g_header, sizeof g_header, 0) ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        LOG_ERROR("position ring %s: %s", path.c_str(), std::strerror(errno));
        ::close(fd);
        ::unlink(temporary.c_str());
        g_fd = -1;
        return -1;
    }
    g_fd = fd;
    return 0;
}

void PositionRing_Close()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd >= 0)
        ::close(g_fd);
    g_fd = -1;
}

void PositionRing_Add(const GGAInfo &gga, int64_t now_ms)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd < 0)
        return;
    g_header.heartbeat_ms = now_ms;
    if (gga.quality > 0) {
        PositionRingEntry entry{};
        entry.mono_ms = now_ms;
        entry.latitude = Degrees(gga.latitude, gga.lat_hemisphere);
        entry.longitude = Degrees(gga.longitude, gga.lon_hemisphere);
        entry.height = gga.altitude;
        entry.sequence = g_header.written;
        double utc = static_cast<double>(gga.utc);  // hhmmss.ss
        int hms = static_cast<int>(utc);
        entry.utc_ms = static_cast<uint32_t>(
            std::lround(((hms / 10000) * 3600 + (hms / 100 % 100) * 60) * 1000.0 + std::fmod(utc, 100.0) * 1000.0));
        entry.quality = gga.quality;
        entry.satellites = static_cast<uint8_t>(gga.satellites > 255 ? 255 : gga.satellites);
        if (!WriteAt(g_fd, &entry, sizeof entry, SlotOffset(entry.sequence)))
            return;
        ++g_header.written;
    }
    WriteAt(g_fd, &g_header, sizeof g_header, 0);
}

int PositionRing_Read(const std::string &path, PositionRingView *view)
{
    view->entries.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    PositionRingHeader before{}, after{};
    std::vector<PositionRingEntry> slots(POSITION_RING_CAPACITY);
    bool ok = ReadAt(fd, &before, sizeof before, 0) &&
              std::memcmp(before.magic, POSITION_RING_MAGIC, sizeof before.magic) == 0 &&
              before.capacity == POSITION_RING_CAPACITY && before.entry_size == sizeof(PositionRingEntry) &&
              ReadAt(fd, slots.data(), slots.size() * sizeof(PositionRingEntry), SlotOffset(0)) &&
              ReadAt(fd, &after, sizeof after, 0) && after.written >= before.written;
    ::close(fd);
    if (!ok)
        return -1;
    // Entries below before.written were whole when the entries were read,
    // unless the writer reused their slot meanwhile: it may have written up
    // to after.written, and may be writing the one after that.
    uint64_t end = before.written;
    uint64_t begin = after.written + 1 > POSITION_RING_CAPACITY ? after.written + 1 - POSITION_RING_CAPACITY : 0;
    for (uint64_t s = begin; s < end; ++s) {
        const PositionRingEntry &e = slots[s % POSITION_RING_CAPACITY];
        if (e.sequence == s && e.quality > 0)
            view->entries.push_back(e);
    }
    view->header = after;
    return 0;
}
