// Process-wide counters of what flowed where: frames per framer and per
// message, errors, frames sent and dropped per output, bytes per record user.
// Writers bump them with relaxed atomics from their own threads; the status
// line and the counters file read them.  Nothing here locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Framers, in the order of the dispatch (same values as GNSSFrameKind).
enum CounterFramer {
    COUNTER_FRAMER_BINARY = 0,
    COUNTER_FRAMER_RTCM3 = 1,
    COUNTER_FRAMER_RTCM2 = 2,
    COUNTER_FRAMER_CMR = 3,
    COUNTER_FRAMER_ASCII = 4,
    COUNTER_FRAMER_COUNT = 5,
};

// Outputs that hand frames to peers.
enum CounterOutput {
    COUNTER_OUTPUT_TCP_SERVER1 = 0,
    COUNTER_OUTPUT_TCP_SERVER2 = 1,
    COUNTER_OUTPUT_TCP_CLIENT1 = 2,
    COUNTER_OUTPUT_TCP_CLIENT2 = 3,
    COUNTER_OUTPUT_TCP_CLIENT3 = 4,
    COUNTER_OUTPUT_TCP_CLIENT4 = 5,
    COUNTER_OUTPUT_NTRIP_SERVER = 6,
    COUNTER_OUTPUT_NTRIP_CLIENT = 7,  // corrections passed to the board
    COUNTER_OUTPUT_COUNT = 8,
};

constexpr int COUNTER_RECORD_USERS = 2;
constexpr int COUNTER_MESSAGE_IDS = 4096;  // binary log IDs and RTCM 3 numbers below this are counted one by one

struct FramerCounters {
    std::atomic<uint64_t> frames;
    std::atomic<uint64_t> crc_errors;       // frames whose checksum or parity failed
    std::atomic<uint64_t> discarded_bytes;  // bytes that became part of no frame
};

struct OutputCounters {
    std::atomic<uint64_t> frames_sent;
    std::atomic<uint64_t> frames_dropped;
    std::atomic<uint64_t> bytes_sent;
    std::atomic<int32_t> clients;  // connected peers now
    std::atomic<int32_t> listen_port;  // TCP servers: the port listened on now, 0 when not listening
};

struct RecordCounters {
    std::atomic<uint64_t> frames;
    std::atomic<uint64_t> bytes_written;  // bytes that reached the card
    std::atomic<uint64_t> write_errors;
};

// What the board said besides its logs, and what it left out.
struct BoardCounters {
    std::atomic<uint64_t> replies;        // command replies ("<OK", "<ERROR:...")
    std::atomic<uint64_t> reply_bytes;    // their bytes, port prompts included
    std::atomic<uint64_t> skipped_slots;  // slots of a port-2 log at a known rate that never came
    std::atomic<uint64_t> bad_crc_not_recorded;  // binary frames kept off the card and the held set
};

struct RuntimeCounters {
    FramerCounters framer[COUNTER_FRAMER_COUNT];
    BoardCounters board;
    OutputCounters output[COUNTER_OUTPUT_COUNT];
    RecordCounters record[COUNTER_RECORD_USERS];
    std::atomic<uint32_t> binary_by_id[COUNTER_MESSAGE_IDS];  // complete binary frames per message ID
    std::atomic<uint32_t> rtcm3_by_type[COUNTER_MESSAGE_IDS]; // complete RTCM 3 frames per message number
};

extern RuntimeCounters g_counters;

inline void Counter_Add(std::atomic<uint64_t> &counter, uint64_t amount = 1)
{
    counter.fetch_add(amount, std::memory_order_relaxed);
}

// Zeroes every counter (tests, and nothing else).
void Counters_Reset();
// Short names for the status line and the counters file ("binary", "TCP1", ...).
const char *Counters_FramerName(int framer);
const char *Counters_OutputName(int output);
// Writes every counter (and the per-message counts that are not zero) as "name value" lines into buffer; returns the
// length written (always NUL-terminated, cut at a whole line when short).
size_t Counters_Format(char *buffer, size_t size);
