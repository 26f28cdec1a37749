// Download of a recorded file.  The path comes from the browser: it is
// checked by name, then opened one component at a time below the card folder
// without following symbolic links, so nothing outside the folder is served.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "tools/console/console_form.h"
#include "tools/console/console_page.h"
#include "tools/console/console_status.h"

namespace {

bool WriteAll(const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Opens the file below the card folder; -1 when any component is missing,
// a link, or not the kind expected.
int OpenBelowCard(const std::string &relative)
{
    int dir = ::open(Platform_Path("/mnt/mmc/mmcblk0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = 0;
    while (dir >= 0) {
        size_t slash = relative.find('/', at);
        std::string part = relative.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        bool last = slash == std::string::npos;
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        int next = ::openat(dir, part.c_str(), flags);
        ::close(dir);
        if (last) {
            struct stat st {};
            if (next >= 0 && (::fstat(next, &st) != 0 || !S_ISREG(st.st_mode))) {
                ::close(next);
                return -1;
            }
            return next;
        }
        dir = next;
        at = slash + 1;
    }
    return -1;
}

}  // namespace

void Console_Download(const std::string &relative_path)
{
    if (!Console_CardPathValid(relative_path)) {
        Console_ErrorPage(400, "Download refused",
                          "The file name is not one of the card's recording files (names of letters, digits, '.', "
                          "'_' and '-' in at most two folders).");
        return;
    }
    int fd = OpenBelowCard(relative_path);
    if (fd < 0) {
        Console_ErrorPage(404, "No such file", "There is no recorded file " + relative_path + " on the card.");
        return;
    }
    struct stat st {};
    ::fstat(fd, &st);
    // A file still being recorded grows: serve the bytes it had when asked.
    long long size = st.st_size;
    std::string name = relative_path.substr(relative_path.rfind('/') + 1);
    std::string head = "Status: 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                       "filename=\"" + name + "\"\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!WriteAll(head.data(), head.size())) {
        ::close(fd);
        return;
    }
    char buffer[65536];
    while (size > 0) {
        ssize_t n = ::read(fd, buffer, size < static_cast<long long>(sizeof buffer) ? static_cast<size_t>(size)
                                                                                   : sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!WriteAll(buffer, static_cast<size_t>(n)))
            break;
        size -= n;
    }
    ::close(fd);
}
