// The status page and the download of recorded files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/console/console_form.h"
#include "tools/console/console_live.h"

// What a request asks the status page to show.
struct ConsoleStatusView {
    int span_s = 3600;      // window of the stability plots, 10..3600 s
    std::string subsystem;  // log lines of one subsystem; empty: all
};
// From the query ("span", "subsystem"); values outside what is offered are ignored.
ConsoleStatusView Console_StatusView(const ConsoleForm &query);

// The whole status page: the receiver's state line, position, sky plot,
// signal strength, position stability, the receiver's log, links,
// recording, device, and the script that keeps them up to date.
std::string Console_StatusPage(const ConsoleStatusView &view = {});
// The same parts as JSON, by the ids of their places in the page.
std::string Console_StatusLive(const ConsoleStatusView &view);
// Each part's id and inner HTML.
std::vector<std::pair<std::string, std::string>> Console_StatusParts(const ConsoleStatusView &view,
                                                                     const ConsoleHealth &health);
// GGA fix quality as words ("RTK fixed", ...).
const char *Console_FixName(int quality);
// ddmm.mmmm with its hemisphere letter as signed degrees.
double Console_NmeaDegrees(double ddmm, char hemisphere);

// Answers a download request for a card file (relative path as in the
// status page's links); refuses anything outside the card folder.
void Console_Download(const std::string &relative_path);
