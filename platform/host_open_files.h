// Files under a PC's root that a loop reads many times a second (GPIO
// values, I2C register images), kept open instead of opened at every access.
// A kept file that was removed or replaced since, or one smaller than asked
// for, is opened afresh, and a new root starts the set over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct HostOpenFiles {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, int>> files;  // key, descriptor
    std::string root;
};

// Runs `use` on the descriptor kept for `key` (opened with `open_file()`
// when needed) while no other access can close it; -1 when the file cannot
// be opened.
ssize_t HostOpenFiles_Use(HostOpenFiles *files, uint32_t key, off_t min_size, const std::function<int()> &open_file,
                          const std::function<ssize_t(int fd)> &use);
