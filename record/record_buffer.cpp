/*
 * Carries whole items from the message producers to the card through each file's two-half buffer.
 * Producers append to the half that w_flag selects: 1 selects Buf1 and 2 selects Buf2. The record
 * thread's Record_BufferWrite first flips w_flag, then locks the old half, writes it under
 * mut_SDUSB and empties it. Each append records where its item ends in Marks, so that a short
 * write can be cut back to a whole item. WriteIndex and w_flag are shared across threads through
 * acquire and release built-ins.
 */
#include "record/record_buffer.h"

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "platform/platform.h"

pthread_mutex_t mut_SDUSB = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The flag and the fill index live in plain structures shared with the writer
// thread; the compiler's atomic built-ins act on them in place (every C++
// runtime the controller is built with has them, not every one atomic_ref).
template <typename T> T LoadAcquire(T *at)
{
    return __atomic_load_n(at, __ATOMIC_ACQUIRE);
}

template <typename T> void StoreRelease(T *at, T value)
{
    __atomic_store_n(at, value, __ATOMIC_RELEASE);
}

int ProducerHalf(uint8_t *w_flag)
{
    // A w_flag of 2 maps to index 1 (Buf2); any other value maps to index 0 (Buf1).
    return LoadAcquire(w_flag) == 2 ? 1 : 0;
}

}  // namespace

RecordDoubleBuf Record_DoubleBuf(TVBRecInfoBlock *file)
{
    return {{&file->Buf1, &file->Buf2}, {&file->Buf1Mutex, &file->Buf2Mutex}, &file->w_flag, &file->File,
            file->FileName, false};
}

RecordDoubleBuf Record_DoubleBuf(RinexRecInfo *file)
{
    return {{&file->Buf1, &file->Buf2}, {&file->Buf1Mutex, &file->Buf2Mutex}, &file->w_flag, &file->File,
            file->FileName, true};
}

int Record_BufferAppend(const RecordDoubleBuf &buf, const void *data, size_t length)
{
    for (;;) {
        int active = ProducerHalf(buf.w_flag);
        int taken = active;
        // A failed try-lock means the writer flipped w_flag and now holds the old half, so the
        // producer takes the other half, which is the new producers' half.
        if (pthread_mutex_trylock(buf.mutex[active]) != 0) {
            taken = 1 - active;
            pthread_mutex_lock(buf.mutex[taken]);
        }
        // The flip can also land between reading w_flag and locking; then the half taken belongs
        // to the writer and the loop starts over.
        if (ProducerHalf(buf.w_flag) != taken) {
            // The writer flipped in between: the half taken is its now.
            pthread_mutex_unlock(buf.mutex[taken]);
            continue;
        }
        RecordBuf *half = buf.half[taken];
        uint32_t used = __atomic_load_n(&half->WriteIndex, __ATOMIC_RELAXED);
        // Room is computed as size minus used, so the check cannot wrap. For example, with used
        // 524000 and length 400 only 288 bytes are free, so the append is refused and half 0
        // returns -1.
        if (length > static_cast<size_t>(RECORD_BUF_SIZE) - used) {
            pthread_mutex_unlock(buf.mutex[taken]);
            return -(taken + 1);
        }
        std::memcpy(half->Buffer + used, data, length);
        half->IsRenew = 1;
        // With all 1024 marks used, Marks[1], Marks[3] and so on move down to slots 0..511 and the
        // count becomes 512; every mark kept is still an item boundary.
        if (half->MarkCount >= static_cast<uint32_t>(RECORD_BUF_MARKS)) {
            for (int i = 0; i < RECORD_BUF_MARKS / 2; ++i)
                half->Marks[i] = half->Marks[2 * i + 1];
            half->MarkCount = RECORD_BUF_MARKS / 2;
        }
        half->Marks[half->MarkCount++] = used + static_cast<uint32_t>(length);
        // The release store makes the copied bytes visible before Record_BufferFill or the writer
        // sees the new index.
        StoreRelease(&half->WriteIndex, used + static_cast<uint32_t>(length));
        pthread_mutex_unlock(buf.mutex[taken]);
        return 0;
    }
}

uint32_t Record_BufferFill(const RecordDoubleBuf &buf)
{
    RecordBuf *half = buf.half[ProducerHalf(buf.w_flag)];
    return LoadAcquire(&half->WriteIndex);
}

int Record_BufferWrite(const RecordDoubleBuf &buf, size_t *written)
{
    int old = ProducerHalf(buf.w_flag);
    // The flip comes before the lock, so appends that arrive during the write go to the other
    // half.
    StoreRelease(buf.w_flag, static_cast<uint8_t>(old == 0 ? 2 : 1));
    pthread_mutex_lock(buf.mutex[old]);
    RecordBuf *half = buf.half[old];
    uint32_t length = half->WriteIndex;
    const char *name = buf.name ? buf.name : "";
    int rc = 0;
    size_t kept = 0;
    if (half->IsRenew && length > 0) {
        pthread_mutex_lock(&mut_SDUSB);
        // Only RINEX buffers (create true) make their file here, at the first non-empty write.
        if (buf.file->fd < 0 && buf.create && name[0]) {
            buf.file->fd = RecordFile_Create(Platform_Path(name).c_str());
            buf.file->Size = 0;
            if (buf.file->fd < 0) {
                rc = -errno;
                LOG_ERROR("open file fail! %s: %s", name, std::strerror(errno));
            }
        }
        if (buf.file->fd >= 0)
            rc = RecordFile_WriteWhole(buf.file, half->Buffer, length, half->Marks, half->MarkCount, &kept);
        pthread_mutex_unlock(&mut_SDUSB);
        if (rc < 0)
            LOG_ERROR("write %s failed: %s; %zu of %u bytes kept, the file ends with a whole item", name,
                      std::strerror(-rc), kept, length);
    }
    // The half is emptied even after a failed write; bytes beyond what was kept are gone.
    StoreRelease(&half->WriteIndex, uint32_t{0});
    half->IsRenew = 0;
    half->MarkCount = 0;
    pthread_mutex_unlock(buf.mutex[old]);
    *written += kept;
    return rc;
}

int Record_BufferDrain(const RecordDoubleBuf &buf, size_t *written)
{
    // Producers only ever fill their half, so the other one is empty; two
    // writes cover both whichever way w_flag stands.
    int first = Record_BufferWrite(buf, written);
    int second = Record_BufferWrite(buf, written);
    // The first write's error takes precedence over the second's.
    return first < 0 ? first : second;
}
