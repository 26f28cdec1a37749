#include "core/config_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

bool ConfigLine_Read(FILE *file, char *line, size_t size)
{
    if (!file || !line || size < 2)
        return false;
    std::memset(line, 0, size);
    if (!std::fgets(line, static_cast<int>(size), file))
        return false;
    size_t length = std::strlen(line);
    if (length == size - 1 && line[length - 1] != '\n') {
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
        }
    }
    return true;
}

void ConfigLine_CopyText(char *field, size_t field_size, const char *line, size_t column, size_t width)
{
    if (field_size == 0)
        return;
    size_t keep = (width < field_size ? width : field_size) - 1;
    std::memset(field, 0, field_size);
    size_t length = std::strlen(line);
    if (column >= length)
        return;
    const char *text = line + column;
    size_t n = 0;
    while (n < keep && text[n] && text[n] != '\r' && text[n] != '\n')
        ++n;
    std::memcpy(field, text, n);
}

int ConfigLine_Write(int fd, const char *format, ...)
{
    char buffer[CONFIG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return -1;
    size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
    size_t done = 0;
    while (done < length) {
        ssize_t w = ::write(fd, buffer + done, length - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    return static_cast<int>(done);
}
