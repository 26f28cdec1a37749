// Pauses between connection attempts of an outgoing link (NTRIP client and
// server, TCP link clients): a peer that keeps refusing, or takes the
// connection and drops it, is asked again after a pause that doubles each
// time up to a limit; only a connection that lasted starts the series again.
#pragma once

#include <cstdint>

// A connection up this long has lasted: its end resets the pauses.
constexpr int LINK_LASTING_MS = 30000;
constexpr int LINK_RETRY_FIRST_MS = 1000;
constexpr int LINK_RETRY_MAX_MS = 60000;

// Milliseconds on a monotonic clock; tests pass their own.
using LinkBackoffClock = int64_t (*)();
int64_t LinkBackoff_SteadyMs();

struct LinkBackoff {
    int first_ms;
    int max_ms;
    int lasting_ms;
    LinkBackoffClock clock;
    int next_ms;          // pause after the next connection that does not last
    bool hold;            // the next such pause is not doubled
    int64_t up_since_ms;  // when the current connection came up; -1 while none is up
};

void LinkBackoff_Init(LinkBackoff *b, int first_ms = LINK_RETRY_FIRST_MS, int max_ms = LINK_RETRY_MAX_MS,
                      int lasting_ms = LINK_LASTING_MS, LinkBackoffClock clock = nullptr);
// The connection is up (the peer took it: for the NTRIP server, the caster
// accepted the upload).
void LinkBackoff_Up(LinkBackoff *b);
// The attempt failed or the connection ended.  Returns the pause before the
// next attempt: 0 after a connection that lasted (and then the first pause
// twice before the doubling goes on, so that a peer back after a short
// restart is reached within a few seconds), else the current pause, which
// doubles for the next time up to the limit.
int LinkBackoff_Down(LinkBackoff *b);
