/*
 * Draws the signal-strength bar chart as an SVG string. Satellites are sorted by system and then
 * by PRN, so each system's bars sit together, with an extra gap between systems. A bar's height is
 * C/N0 times CONSOLE_SIGNAL_PX_PER_DBHZ above a baseline, and gridlines fall every 10 dB-Hz.
 * Colours and letters come from the sky plot's helpers. The pixel scale and the epoch are written
 * as data attributes on the root element.
 */
#include "tools/console/console_signal.h"
#include "tools/console/console_page.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// The layout in pixels: top and bottom margins, the left margin that holds the dB-Hz labels, bar
// width, gap between bars and the extra gap between systems. kMaxDbHz is the highest C/N0 the
// chart draws.
constexpr int kTop = 14, kBottom = 34, kLeft = 30, kBar = 14, kGap = 4, kGroupGap = 14, kMaxDbHz = 60;


}  // namespace

std::string Console_SignalSvg(const std::vector<ConsoleSatellite> &satellites, const std::string &epoch)
{
    // Sorts a copy, leaving the caller's order alone. Equal systems are ordered by PRN, which the
    // group count and the gaps below rely on.
    std::vector<ConsoleSatellite> sorted = satellites;
    std::stable_sort(sorted.begin(), sorted.end(), [](const ConsoleSatellite &a, const ConsoleSatellite &b) {
        return a.system != b.system ? a.system < b.system : a.prn < b.prn;
    });
    int groups = 0;
    // Counts systems by counting changes between neighbours in sorted order. An empty list gives 0
    // groups.
    for (size_t i = 0; i < sorted.size(); ++i)
        groups += i == 0 || sorted[i].system != sorted[i - 1].system;
    int plot_height = kMaxDbHz * CONSOLE_SIGNAL_PX_PER_DBHZ;
    // Example: ten satellites in two systems give 30 + 10 × 18 + 14 + 10 = 234, which is raised to
    // the 240 minimum. The plot is 60 × 3 = 180 px high, so the baseline sits at y = 194 and the
    // image is 228 px tall.
    int width = kLeft + static_cast<int>(sorted.size()) * (kBar + kGap) + std::max(groups - 1, 0) * kGroupGap + 10;
    width = std::max(width, 240);
    int height = kTop + plot_height + kBottom;
    int base = kTop + plot_height;

    std::string svg = Console_Format("<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"signal\" width=\"%d\" height=\"%d\" "
                             "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"9\" "
                             "data-px-per-dbhz=\"%d\" data-epoch=\"",
                             width, height, width, height, CONSOLE_SIGNAL_PX_PER_DBHZ);
    // The epoch closes the data-epoch attribute that the format above leaves open.
    svg += epoch + "\">";
    // Draws a gridline and label every 10 dB-Hz from 0 to 60. The 0 line is drawn darker because
    // it is the baseline.
    for (int db = 0; db <= kMaxDbHz; db += 10) {
        int y = base - db * CONSOLE_SIGNAL_PX_PER_DBHZ;
        svg += Console_Format("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\"/>", kLeft - 3, y, width - 4, y,
                      db == 0 ? "#8a949e" : "#e2e6ea");
        svg += Console_Format("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%d</text>", kLeft - 5, y + 3, db);
    }
    int x = kLeft;
    for (size_t i = 0; i < sorted.size(); ++i) {
        const ConsoleSatellite &s = sorted[i];
        if (i > 0 && s.system != sorted[i - 1].system)
            x += kGroupGap;
        // The clamp applies only to the bar's height. A C/N0 of 65 draws a full 180 px bar, while
        // the label and data-cn0 still show 65.
        int cn0 = std::clamp(s.cn0, 0, kMaxDbHz);
        int h = cn0 * CONSOLE_SIGNAL_PX_PER_DBHZ;
        const char *colour = Console_SystemColour(s.system);
        std::string name = std::string(Console_SystemLetter(s.system)) + std::to_string(s.prn);
        // A used satellite is filled with its system colour. A tracked one is filled white and
        // outlined in the same colour, and the class carries the same distinction.
        svg += Console_Format("<rect class=\"bar %s\" data-sat=\"%s\" data-cn0=\"%d\" x=\"%d\" y=\"%d\" width=\"%d\" "
                      "height=\"%d\" stroke=\"%s\" fill=\"%s\">",
                      s.used ? "used" : "tracked", name.c_str(), s.cn0, x, base - h, kBar, h, colour,
                      s.used ? colour : "#fff");
        svg += Console_Format("<title>%s %d dB-Hz%s</title></rect>", name.c_str(), s.cn0, s.used ? ", used" : ", tracked");
        // The value sits 3 px above the bar's top. The system letter and the PRN go below the
        // baseline, at 12 and 23 px.
        svg += Console_Format("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%d</text>", x + kBar / 2, base - h - 3, s.cn0);
        svg += Console_Format("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"%s\">%s</text>", x + kBar / 2,
                      base + 12, colour, Console_SystemLetter(s.system));
        svg += Console_Format("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">%d</text>", x + kBar / 2, base + 23, s.prn);
        x += kBar + kGap;
    }
    if (sorted.empty())
        svg += Console_Format("<text x=\"%d\" y=\"%d\">no satellites tracked</text>", kLeft + 10, base - 20);
    svg += "</svg>";
    return svg;
}
