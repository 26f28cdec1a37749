// One link's recent frames, shared by every client of the link, and each
// client's position in them.  A client only ever receives whole frames: what
// a send did not take of a frame is kept in the client's own tail and goes
// first next time; a client that falls more than the ring behind loses whole
// frames (the oldest), never part of one.  One thread owns a ring and its
// clients; nothing here locks.
#pragma once

#include <sys/types.h>

#include <cstdint>

constexpr int FANOUT_RING_SIZE = 128 * 1024;  // bytes of recent frames per link
constexpr int FANOUT_RING_FRAMES = 4096;      // frame starts remembered
constexpr int FANOUT_MAX_FRAME = 10240;       // the largest frame a link accepts
constexpr int FANOUT_TAIL_SIZE = FANOUT_MAX_FRAME + 1024;  // a frame's rest plus a request reply

struct FanoutRing {
    uint8_t data[FANOUT_RING_SIZE];
    uint64_t frame_start[FANOUT_RING_FRAMES];  // stream offset of frame n at [n % FANOUT_RING_FRAMES]
    uint64_t head;    // stream offset of the next byte written
    uint64_t frames;  // frames appended so far
};

struct FanoutClient {
    uint64_t next_frame;  // next ring frame this client gets
    uint32_t tail_length;
    uint32_t tail_sent;
    uint64_t dropped_frames;
    uint64_t frames_sent;  // whole frames whose last byte went out
    uint64_t bytes_sent;   // every byte that went out (replies included)
    bool tail_frame;       // the tail starts with the rest of a frame
    uint8_t tail[FANOUT_TAIL_SIZE];
};

// Outcome of a flush.
enum FanoutResult {
    FANOUT_DONE = 0,     // everything due was sent
    FANOUT_BLOCKED = 1,  // the socket took less than offered; wait until it is writable
    FANOUT_ERROR = -1,   // the connection failed
};

void FanoutRing_Reset(FanoutRing *ring);
// Appends one whole frame (1..FANOUT_MAX_FRAME bytes); -1 when it does not fit the rules.
int FanoutRing_Append(FanoutRing *ring, const uint8_t *frame, uint32_t length);
// The oldest frame still held whole.
uint64_t FanoutRing_Oldest(const FanoutRing *ring);

// A client that starts with the next frame appended.
void FanoutClient_Join(FanoutClient *client, const FanoutRing *ring);
// Queues bytes to go before any further frame (a reply to a request); -1 when
// the tail has no room for them.
int FanoutClient_QueueText(FanoutClient *client, const void *text, uint32_t length);
// Moves a client that fell more than the ring behind to the oldest whole
// frame; returns the number of frames it loses.
uint64_t FanoutClient_SkipLost(FanoutClient *client, const FanoutRing *ring);
// True while the client has a tail or frames it has not been sent.
bool FanoutClient_Pending(const FanoutClient *client, const FanoutRing *ring);
// Sends the client its tail and then its due frames without blocking.  A
// client too far behind first skips to the oldest whole frame; the count of
// skipped frames is added to *dropped when given.
FanoutResult FanoutClient_Flush(FanoutClient *client, const FanoutRing *ring, int fd, uint64_t *dropped = nullptr);
