/*
 * Manages the reusable package buffer: Start allocates it with calloc once, or zeroes only the
 * pages the dirty bitmap marks; Write copies data in and marks every 4096-byte page it touches;
 * Close ends a transfer and keeps buffer and bitmap; Release frees the memory. Write succeeds only
 * between Start and Close or Release, so the bitmap covers every page written since the last
 * clearing.
 */
#include "update/update_image.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"

static int debug = 1;

bool UpdateImage_Start(UpdateImage *image)
{
    image->open = false;
    if (!image->bytes) {
        // calloc: fresh pages are zero already and stay untouched until written.
        image->bytes = static_cast<uint8_t *>(std::calloc(UPDATE_IMAGE_SIZE, 1));
        if (!image->bytes) {
            LOG_ERROR("update: no memory for the %zu-byte image", UPDATE_IMAGE_SIZE);
            return false;
        }
        // A new allocation has no written pages, so any earlier bits are dropped.
        std::memset(image->dirty, 0, sizeof image->dirty);
    }
    // Each run of written pages is cleared with one memset.
    size_t page = 0;
    while (page < UPDATE_IMAGE_PAGES) {
        // Example: bits 3 to 5 set in word 0: ctz moves page to 3, end stops at 6, and one memset
        // clears 12288 bytes from offset 12288; the shifted word is then zero and page jumps to
        // 64.
        uint64_t word = image->dirty[page / 64] >> (page % 64);
        if (word == 0) {
            page = (page / 64 + 1) * 64;
            continue;
        }
        page += static_cast<size_t>(__builtin_ctzll(word));
        size_t end = page;
        while (end < UPDATE_IMAGE_PAGES && (image->dirty[end / 64] >> (end % 64) & 1))
            ++end;
        std::memset(image->bytes + page * UPDATE_IMAGE_PAGE, 0, (end - page) * UPDATE_IMAGE_PAGE);
        page = end;
    }
    std::memset(image->dirty, 0, sizeof image->dirty);
    image->open = true;
    return true;
}

bool UpdateImage_Write(UpdateImage *image, size_t offset, const uint8_t *data, size_t length)
{
    // Written as length > SIZE - offset so offset + length cannot overflow; an offset equal to the
    // size passes only with length 0.
    if (!image->open || !image->bytes || offset > UPDATE_IMAGE_SIZE || length > UPDATE_IMAGE_SIZE - offset)
        return false;
    if (length == 0)
        return true;
    std::memcpy(image->bytes + offset, data, length);
    // Marks every page from the first byte's to the last byte's: 10 bytes at offset 4090 mark
    // pages 0 and 1.
    for (size_t page = offset / UPDATE_IMAGE_PAGE; page <= (offset + length - 1) / UPDATE_IMAGE_PAGE; ++page)
        image->dirty[page / 64] |= uint64_t{1} << (page % 64);
    return true;
}

void UpdateImage_Close(UpdateImage *image)
{
    image->open = false;
}

void UpdateImage_Release(UpdateImage *image)
{
    std::free(image->bytes);
    image->bytes = nullptr;
    image->open = false;
    // The next Start allocates afresh, so the bitmap is reset to match the freed buffer.
    std::memset(image->dirty, 0, sizeof image->dirty);
}
