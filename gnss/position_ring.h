// The last hour of positions, for the browser console: a fixed-size file in
// the run folder that the controller rewrites one entry at a time as each GGA
// arrives (about once a second) and that readers only read.  Nothing waits
// for a reader, so the console costs the controller nothing when nobody looks.
//
// Writer order: the entry, then the header with the new count.  A reader
// takes the header, the entries, then the header again, and keeps only the
// entries that the writer cannot have touched in between (see
// PositionRing_Read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char *POSITION_RING_FILE = "/var/run/j6.positions";
// One hour at 1 Hz, and the slot a reader leaves out because the next
// position is written there.
constexpr uint32_t POSITION_RING_CAPACITY = 3601;
constexpr char POSITION_RING_MAGIC[8] = {'J', '6', 'P', 'O', 'S', 'R', '1', '\0'};

struct PositionRingHeader {
    char magic[8];
    uint32_t capacity;
    uint32_t entry_size;
    uint64_t written;       // entries written since the file was made; entry n is in slot n % capacity
    int64_t heartbeat_ms;   // monotonic clock (ms) of the last GGA, with or without a fix
    int32_t pid;            // the writer
    uint32_t reserved;
};
static_assert(sizeof(PositionRingHeader) == 40);

struct PositionRingEntry {
    int64_t mono_ms;     // monotonic clock (ms) when the GGA arrived
    double latitude;     // degrees, north positive
    double longitude;    // degrees, east positive
    double height;       // metres above the geoid (GGA altitude)
    uint64_t sequence;   // the entry's number (header.written - 1 when it was the newest)
    uint32_t utc_ms;     // GGA time of day, ms
    uint8_t quality;     // GGA fix quality (never 0 here)
    uint8_t satellites;
    uint8_t reserved[2];
};
static_assert(sizeof(PositionRingEntry) == 48);

struct GGAInfo;

// Makes the file (empty ring, this process as the writer) and keeps it open.
// 0, or -1 with a log line; PositionRing_Add does nothing until this worked.
int PositionRing_Open(const std::string &path, int64_t now_ms);
void PositionRing_Close();
// One GGA: the heartbeat always, an entry when it has a fix.
void PositionRing_Add(const GGAInfo &gga, int64_t now_ms);
// The monotonic clock in ms (the same clock in every process).
int64_t PositionRing_NowMs();

// What a reader found: the header and the entries, oldest first.
struct PositionRingView {
    PositionRingHeader header;
    std::vector<PositionRingEntry> entries;
};
// Reads the file; -1 when it is missing or not a ring.
int PositionRing_Read(const std::string &path, PositionRingView *view);
