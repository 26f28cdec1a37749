// What the receiver is doing, for a person: every few seconds one line on
// standard output (whatever the modules' log levels) and the counters text
// in /var/run/j6.counters for `shmtool counters`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/counters.h"

struct EventLoop;

constexpr int STATUS_PERIOD_MS = 5000;
constexpr const char *STATUS_COUNTERS_FILE = "/var/run/j6.counters";

// One reading of everything the line shows.
struct StatusSample {
    uint32_t taken_ms;  // steady clock, for the rates
    uint64_t frames[COUNTER_FRAMER_COUNT];
    uint64_t crc_errors;       // all framers
    uint64_t discarded_bytes;  // all framers: bytes that became part of no frame
    uint64_t replies;          // the board's command replies
    uint64_t skipped_slots;    // slots of port-2 logs the board left out
    int32_t clients[COUNTER_OUTPUT_COUNT];
    char gga[129];  // the latest GGA sentence (GNSS information item 0), "" when none yet
    uint8_t ntrip_client;  // monitor item 11: 1 while the client runs
    uint8_t ntrip_client_data;  // correction data arrived
    uint8_t ntrip_server;  // monitor item 14
    uint8_t ntrip_server_data;  // the caster accepts the upload
    uint8_t recording[COUNTER_RECORD_USERS];  // record user states
    uint64_t record_bytes[COUNTER_RECORD_USERS];
};

// Reads the counters and the shared-memory items into *sample.
void Status_Sample(StatusSample *sample, uint32_t now_ms);
// The line for the interval from `before` to `now` (no line end); returns
// its length.  A GGA that did not change over the interval shows as stale.
size_t Status_FormatLine(const StatusSample &before, const StatusSample &now, char *line, size_t size);
// Writes the counters text to the counters file: a temporary file renamed
// over it, so a reader sees the last whole text.  0, or -1 with a log line.
int Status_WriteCountersFile();

// The file now, then a line and the file every `period_ms` as a timer of
// `loop` (a loop that stopped for a while prints no burst of lines: the
// periods it missed are skipped).  The timer's id, or -1.
int Status_Attach(EventLoop *loop, int period_ms);
void Creat_Status_WorkThread();
