// Whether the controller runs and how old its data is, and the status page's
// live part: the figures as JSON for the page's small script, which puts
// them in place every 1.5 s instead of reloading the page.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gnss/position_ring.h"

struct ConsoleHealth {
    bool ring = false;      // the controller's position ring is there
    bool running = false;   // its writer is a live process
    int64_t now_ms = 0;     // monotonic, as the ring's times
    int64_t data_age_ms = -1;      // since the last GGA from the board, -1 when none
    int64_t position_age_ms = -1;  // since the last position with a fix, -1 when none
    PositionRingView view;
};

ConsoleHealth Console_Health();
// One line for a person: live, stale, or not running.
std::string Console_BannerHtml(const ConsoleHealth &health);
// "2.3 s", "4 min", "2 h"
std::string Console_Age(int64_t ms);
// {"running":..., "age_ms":..., "parts":{"id":"html",...}}
std::string Console_LiveJson(const ConsoleHealth &health,
                             const std::vector<std::pair<std::string, std::string>> &parts);
// The page's script: every 1.5 s it asks status.cgi?live=1 with the "view" form's
// choices and puts each part in place by id.
std::string Console_LiveScript();
