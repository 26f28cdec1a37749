#include "net/link_backoff.h"

#include <algorithm>
#include <chrono>

int64_t LinkBackoff_SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LinkBackoff_Init(LinkBackoff *b, int first_ms, int max_ms, int lasting_ms, LinkBackoffClock clock)
{
    b->first_ms = std::max(first_ms, 0);
    b->max_ms = std::max(max_ms, b->first_ms);
    b->lasting_ms = lasting_ms;
    b->clock = clock ? clock : LinkBackoff_SteadyMs;
    b->next_ms = b->first_ms;
    b->hold = false;
    b->up_since_ms = -1;
}

void LinkBackoff_Up(LinkBackoff *b)
{
    b->up_since_ms = b->clock();
}

int LinkBackoff_Down(LinkBackoff *b)
{
    bool was_up = b->up_since_ms >= 0;
    int64_t up_for = was_up ? b->clock() - b->up_since_ms : 0;
    b->up_since_ms = -1;
    if (was_up && up_for >= b->lasting_ms) {
        b->next_ms = b->first_ms;
        b->hold = true;
        return 0;
    }
    int pause = b->next_ms;
    if (b->hold)
        b->hold = false;
    else
        b->next_ms = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(b->next_ms) * 2, b->max_ms));
    return pause;
}
