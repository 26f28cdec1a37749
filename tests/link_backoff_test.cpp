// The pauses between an outgoing link's connection attempts, on a clock the
// test moves: a minute of a hostile peer takes no minute.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "net/link_backoff.h"

namespace {

int64_t g_now_ms = 0;
int64_t FakeNow()
{
    return g_now_ms;
}

// A peer over time: whether it takes a connection at `at`, and for how long
// it then keeps it (ms).
struct Peer {
    std::function<bool(int64_t at)> accepts;
    std::function<int64_t(int64_t at)> keeps_for;
};

// Runs a link against the peer from `start` until `end`; returns the times
// of the attempts.  The first attempt is at `start` (a thread's start).
std::vector<int64_t> RunAgainst(LinkBackoff *b, const Peer &peer, int64_t start, int64_t end)
{
    std::vector<int64_t> attempts;
    g_now_ms = start;
    while (g_now_ms < end) {
        attempts.push_back(g_now_ms);
        if (peer.accepts(g_now_ms)) {
            LinkBackoff_Up(b);
            g_now_ms += peer.keeps_for(g_now_ms);
        }
        g_now_ms += LinkBackoff_Down(b);
    }
    return attempts;
}

int CountBefore(const std::vector<int64_t> &attempts, int64_t limit)
{
    int n = 0;
    for (int64_t t : attempts)
        n += t < limit ? 1 : 0;
    return n;
}

}  // namespace

TEST(LinkBackoff, APeerThatDropsEveryConnectionGetsAtMostSixAttemptsAMinute)
{
    // How long the peer keeps each connection before it drops it (ms).
    for (int64_t keeps : {0, 100, 600, 1500, 10000, LINK_LASTING_MS - 1}) {
        LinkBackoff b;
        LinkBackoff_Init(&b, LINK_RETRY_FIRST_MS, LINK_RETRY_MAX_MS, LINK_LASTING_MS, FakeNow);
        Peer peer{[](int64_t) { return true; }, [&](int64_t) { return keeps; }};
        std::vector<int64_t> attempts = RunAgainst(&b, peer, 0, 10 * 60000);
        EXPECT_LE(CountBefore(attempts, 60000), 6) << "keeps " << keeps;
        EXPECT_GE(attempts.size(), 2u);
        if (keeps == 0) {
            const std::vector<int64_t> expected = {0, 1000, 3000, 7000, 15000, 31000, 63000, 123000, 183000};
            EXPECT_EQ(std::vector<int64_t>(attempts.begin(), attempts.begin() + 9), expected);
        }
        // Once at the limit, one attempt a minute (plus the time it is kept).
        for (size_t i = 1; i < attempts.size(); ++i)
            EXPECT_LE(attempts[i] - attempts[i - 1], LINK_RETRY_MAX_MS + keeps) << "keeps " << keeps;
    }

    // A peer that refuses every connection is treated alike.
    LinkBackoff b;
    LinkBackoff_Init(&b, LINK_RETRY_FIRST_MS, LINK_RETRY_MAX_MS, LINK_LASTING_MS, FakeNow);
    std::vector<int64_t> attempts = RunAgainst(&b, Peer{[](int64_t) { return false; }, nullptr}, 0, 60000);
    EXPECT_EQ(attempts, (std::vector<int64_t>{0, 1000, 3000, 7000, 15000, 31000}));
}

TEST(LinkBackoff, APeerBackAfterAShortRestartIsReachedWithinFiveSeconds)
{
    // The connection has been up since 0; the peer goes away at `down` for
    // `outage` ms and takes connections again after.
    const int64_t down = 45000;
    for (int64_t outage : {0, 500, 1000, 2500, 3000, 3500}) {
        LinkBackoff b;
        LinkBackoff_Init(&b, LINK_RETRY_FIRST_MS, LINK_RETRY_MAX_MS, LINK_LASTING_MS, FakeNow);
        bool first = true;
        Peer peer{[&](int64_t at) { return at < down || at >= down + outage; },
                  [&](int64_t) -> int64_t {
                      if (!first)
                          return 3600000;
                      first = false;
                      return down;
                  }};
        std::vector<int64_t> attempts = RunAgainst(&b, peer, 0, down + 60000);
        ASSERT_GE(attempts.size(), 2u);
        EXPECT_EQ(attempts[1], down) << "the lost connection had lasted: at once";
        int64_t resumed = -1;
        for (int64_t t : attempts)
            if (t >= down + outage) {
                resumed = t;
                break;
            }
        ASSERT_GE(resumed, 0) << outage;
        EXPECT_LE(resumed - down, 5000) << "outage " << outage;
        EXPECT_LE(resumed - (down + outage), 2000) << "outage " << outage;
    }
}

TEST(LinkBackoff, OnlyAConnectionThatLastedStartsThePausesAgain)
{
    const struct {
        int64_t up_ms;
        int expected_pause_ms;  // after three refusals (1 s, 2 s, 4 s) and this connection
    } cases[] = {
        {0, 8000},
        {LINK_LASTING_MS - 1, 8000},
        {LINK_LASTING_MS, 0},
        {10 * LINK_LASTING_MS, 0},
    };
    for (const auto &c : cases) {
        LinkBackoff b;
        LinkBackoff_Init(&b, LINK_RETRY_FIRST_MS, LINK_RETRY_MAX_MS, LINK_LASTING_MS, FakeNow);
        g_now_ms = 1000;
        EXPECT_EQ(LinkBackoff_Down(&b), 1000);
        EXPECT_EQ(LinkBackoff_Down(&b), 2000);
        EXPECT_EQ(LinkBackoff_Down(&b), 4000);
        LinkBackoff_Up(&b);
        g_now_ms += c.up_ms;
        EXPECT_EQ(LinkBackoff_Down(&b), c.expected_pause_ms) << c.up_ms;
        if (c.expected_pause_ms == 0) {
            // Then the first pause twice, and doubling again.
            EXPECT_EQ(LinkBackoff_Down(&b), 1000);
            EXPECT_EQ(LinkBackoff_Down(&b), 1000);
            EXPECT_EQ(LinkBackoff_Down(&b), 2000);
        }
    }
}

TEST(LinkBackoff, PausesStopAtTheLimitAndTheDefaultClockIsMonotonic)
{
    LinkBackoff b;
    LinkBackoff_Init(&b, 700, 5000, 1000, FakeNow);
    std::vector<int> pauses;
    for (int i = 0; i < 7; ++i)
        pauses.push_back(LinkBackoff_Down(&b));
    EXPECT_EQ(pauses, (std::vector<int>{700, 1400, 2800, 5000, 5000, 5000, 5000}));

    LinkBackoff_Init(&b);
    EXPECT_EQ(b.first_ms, LINK_RETRY_FIRST_MS);
    EXPECT_EQ(b.max_ms, LINK_RETRY_MAX_MS);
    EXPECT_EQ(b.lasting_ms, LINK_LASTING_MS);
    int64_t before = LinkBackoff_SteadyMs();
    LinkBackoff_Up(&b);
    EXPECT_GE(b.up_since_ms, before);
    EXPECT_LE(b.up_since_ms, LinkBackoff_SteadyMs());
    EXPECT_EQ(LinkBackoff_Down(&b), LINK_RETRY_FIRST_MS) << "up for a moment only";
}
