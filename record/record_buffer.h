// The double buffer of every recorded file: the message producer fills the
// half selected by w_flag, the record thread flips w_flag and writes the
// other half to the card.  Only whole messages and whole records go in.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "record/record_config.h"
#include "record/record_file.h"

// Held around every write to the card and around the card format.  Lock
// order: a buffer half's mutex, then this one.
extern pthread_mutex_t mut_SDUSB;

struct RecordDoubleBuf {
    RecordBuf *half[2];
    pthread_mutex_t *mutex[2];
    uint8_t *w_flag;
    RecordFileState *file;
    const char *name;  // the file's system path
    bool create;       // created at its first write (RINEX files)
};

RecordDoubleBuf Record_DoubleBuf(TVBRecInfoBlock *file);
RecordDoubleBuf Record_DoubleBuf(RinexRecInfo *file);

// Appends `length` bytes to the producers' half, whole or not at all.  With
// w_flag 1 the producer try-locks Buf1 and, when the writer holds it, takes
// Buf2 (the writer flips w_flag before it locks the half it writes); the
// half taken must still be the producers' half once locked.  0 when
// appended, else -1 for a full Buf1 or -2 for a full Buf2.
int Record_BufferAppend(const RecordDoubleBuf &buf, const void *data, size_t length);

// Bytes waiting in the producers' half.
uint32_t Record_BufferFill(const RecordDoubleBuf &buf);

// Flips w_flag, waits for an append in progress on the half that was the
// producers', and writes that half to the file under mut_SDUSB (when data
// was added and the file is open, or is created now), then empties it.
// Adds the bytes that reached the card to *written.  0, or -errno after a
// failed write: the file then ends with its last whole item and the rest of
// the half is lost (logged).
int Record_BufferWrite(const RecordDoubleBuf &buf, size_t *written);

// Writes both halves, older data first (at a close or a split, with the
// producers kept out).  0 or -errno as above.
int Record_BufferDrain(const RecordDoubleBuf &buf, size_t *written);
