// The buffer an update channel assembles a package in (UPDATE_IMAGE_SIZE
// bytes).  It is made when the channel's first transfer starts and kept for
// the next one; it remembers which pages were written since it was last
// cleared, so that starting a transfer clears only those.  The rest was never
// touched: it reads as zeros and takes no memory until written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update/update_frame.h"

constexpr size_t UPDATE_IMAGE_PAGE = 4096;
constexpr size_t UPDATE_IMAGE_PAGES = UPDATE_IMAGE_SIZE / UPDATE_IMAGE_PAGE;

struct UpdateImage {
    uint8_t *bytes = nullptr;  // UPDATE_IMAGE_SIZE bytes once made
    bool open = false;         // a transfer is filling it
    uint64_t dirty[UPDATE_IMAGE_PAGES / 64] = {};  // pages written since the last clearing
};

// Opens a transfer: the buffer is made, or the pages the last transfers wrote
// are cleared; every byte reads 0 afterwards.  False (not open) when there is
// no memory for it.
bool UpdateImage_Start(UpdateImage *image);
// Copies `length` bytes to `offset`; false, and nothing copied, when the
// transfer is not open or the bytes do not fit.
bool UpdateImage_Write(UpdateImage *image, size_t offset, const uint8_t *data, size_t length);
// Ends the transfer; the buffer is kept for the next.
void UpdateImage_Close(UpdateImage *image);
// Ends the transfer and gives the memory back (a package that arrived whole).
void UpdateImage_Release(UpdateImage *image);
