#include "record/record_buffer.h"

#include <atomic>
#include <cstring>

#include "core/log.h"

static int debug = 1;

pthread_mutex_t mut_SDUSB = PTHREAD_MUTEX_INITIALIZER;

namespace {

int ProducerHalf(uint8_t *w_flag)
{
    return std::atomic_ref<uint8_t>(*w_flag).load(std::memory_order_acquire) == 2 ? 1 : 0;
}

}  // namespace

RecordDoubleBuf Record_DoubleBuf(TVBRecInfoBlock *file)
{
    return {{&file->Buf1, &file->Buf2}, {&file->Buf1Mutex, &file->Buf2Mutex}, &file->w_flag, &file->fp};
}

RecordDoubleBuf Record_DoubleBuf(RinexRecInfo *file)
{
    return {{&file->Buf1, &file->Buf2}, {&file->Buf1Mutex, &file->Buf2Mutex}, &file->w_flag, &file->fp};
}

int Record_BufferAppend(const RecordDoubleBuf &buf, const void *data, size_t length)
{
    for (;;) {
        int active = ProducerHalf(buf.w_flag);
        int taken = active;
        if (pthread_mutex_trylock(buf.mutex[active]) != 0) {
            taken = 1 - active;
            pthread_mutex_lock(buf.mutex[taken]);
        }
        if (ProducerHalf(buf.w_flag) != taken) {
            // The writer flipped in between: the half taken is its now.
            pthread_mutex_unlock(buf.mutex[taken]);
            continue;
        }
        RecordBuf *half = buf.half[taken];
        std::atomic_ref<uint32_t> fill(half->WriteIndex);
        uint32_t used = fill.load(std::memory_order_relaxed);
        if (length > static_cast<size_t>(RECORD_BUF_SIZE) - used) {
            pthread_mutex_unlock(buf.mutex[taken]);
            return -(taken + 1);
        }
        std::memcpy(half->Buffer + used, data, length);
        half->IsRenew = 1;
        fill.store(used + static_cast<uint32_t>(length), std::memory_order_release);
        pthread_mutex_unlock(buf.mutex[taken]);
        return 0;
    }
}

uint32_t Record_BufferFill(const RecordDoubleBuf &buf)
{
    RecordBuf *half = buf.half[ProducerHalf(buf.w_flag)];
    return std::atomic_ref<uint32_t>(half->WriteIndex).load(std::memory_order_acquire);
}

size_t Record_BufferWrite(const RecordDoubleBuf &buf, const char *name)
{
    int old = ProducerHalf(buf.w_flag);
    std::atomic_ref<uint8_t>(*buf.w_flag).store(old == 0 ? 2 : 1, std::memory_order_release);
    pthread_mutex_lock(buf.mutex[old]);
    RecordBuf *half = buf.half[old];
    uint32_t length = half->WriteIndex;
    size_t written = 0;
    if (half->IsRenew && length > 0 && *buf.fp) {
        pthread_mutex_lock(&mut_SDUSB);
        written = std::fwrite(half->Buffer, 1, length, *buf.fp);
        bool flushed = std::fflush(*buf.fp) == 0;
        pthread_mutex_unlock(&mut_SDUSB);
        if (written != length || !flushed)
            LOG_ERROR("write %s failed: %zu of %u bytes", name ? name : "", written, length);
    }
    std::atomic_ref<uint32_t>(half->WriteIndex).store(0, std::memory_order_release);
    half->IsRenew = 0;
    pthread_mutex_unlock(buf.mutex[old]);
    return written;
}

size_t Record_BufferDrain(const RecordDoubleBuf &buf, const char *name)
{
    // Producers only ever fill their half, so the other one is empty; two
    // writes cover both whichever way w_flag stands.
    size_t written = Record_BufferWrite(buf, name);
    written += Record_BufferWrite(buf, name);
    return written;
}
