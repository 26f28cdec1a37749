// The status page and the download of recorded files.
#pragma once

#include <string>

// The whole status page (position, time, sky plot, links, recording, device).
std::string Console_StatusPage();
// GGA fix quality as words ("RTK fixed", ...).
const char *Console_FixName(int quality);
// ddmm.mmmm with its hemisphere letter as signed degrees.
double Console_NmeaDegrees(double ddmm, char hemisphere);

// Answers a download request for a card file (relative path as in the
// status page's links); refuses anything outside the card folder.
void Console_Download(const std::string &relative_path);
