/*
 * Summarises how much the reported position wanders over a time window, and draws it.
 * Console_LastPositions cuts the ring's entries down to the window. Console_Stability then takes
 * their mean and their sample standard deviations in east, north and up metres.
 * Console_StabilityHtml draws a scatter of horizontal offsets, a plot of height against time and
 * the figures. Horizontal offsets come from Console_EastNorth, which scales angle differences to
 * metres with the ellipsoid's curvature radii at a reference latitude.
 */
#include "tools/console/console_stability.h"
#include "tools/console/console_page.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <utility>

namespace {

constexpr double kA = 6378137.0;               // WGS 84 semi-major axis
constexpr double kE2 = 6.69437999014e-3;       // first eccentricity squared
constexpr double kRadians = M_PI / 180.0;


// 1, 2 or 5 times a power of ten, at least `value`.
double NiceAbove(double value)
{
    // Example: 0.034 gives a power of 0.01. Steps 0.01 and 0.02 are too small, so 0.05 is
    // returned. The 0.999999 factor keeps an already round value such as 0.02 from being pushed up
    // by rounding in pow and log10. Callers never pass less than 0.01, so log10 always gets a
    // positive value.
    double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (step * power >= value * 0.999999)
            return step * power;
    return 10 * power;
}

std::string Metres(double value)
{
    // A value under a metre is shown in centimetres: 0.05 gives "5 cm" and 2 gives "2 m".
    return value >= 1 ? Console_Format("%g m", value) : Console_Format("%g cm", value * 100);
}

}  // namespace

void Console_EastNorth(double latitude, double longitude, double ref_latitude, double ref_longitude, double *east,
                       double *north)
{
    // The curvature radii at the reference latitude, with w = sqrt(1 − e² sin² φ). The prime
    // vertical a / w scales east and the meridian a(1 − e²) / w³ scales north. Angle differences
    // go straight to metres, a flat approximation around the reference point.
    double s = std::sin(ref_latitude * kRadians);
    double w = std::sqrt(1 - kE2 * s * s);
    double prime_vertical = kA / w;
    // Example: at the equator, a longitude difference of 0.00001 degrees gives 1.74533e-7 rad ×
    // 6378137 m ≈ 1.11 m east.
    double meridian = kA * (1 - kE2) / (w * w * w);
    *east = (longitude - ref_longitude) * kRadians * prime_vertical * std::cos(ref_latitude * kRadians);
    *north = (latitude - ref_latitude) * kRadians * meridian;
}

ConsoleStability Console_Stability(const std::vector<PositionRingEntry> &entries)
{
    ConsoleStability st;
    // The count is set before the empty check, so an empty window returns a count of 0 and leaves
    // the means at their initial values.
    st.count = static_cast<int>(entries.size());
    if (entries.empty())
        return st;
    // Takes plain arithmetic means of latitude and longitude in degrees and of height in metres.
    for (const PositionRingEntry &e : entries) {
        st.mean_latitude += e.latitude;
        st.mean_longitude += e.longitude;
        st.mean_height += e.height;
    }
    st.mean_latitude /= st.count;
    st.mean_longitude /= st.count;
    st.mean_height /= st.count;
    // The first and last times are taken from the first and last entries as given; the entries are
    // not searched for them.
    st.first_utc_ms = entries.front().utc_ms;
    st.last_utc_ms = entries.back().utc_ms;
    // With a single position the means are set but no deviation is computed, because n − 1 would
    // be zero.
    if (st.count < 2)
        return st;
    // Offsets are measured in metres from the mean position, so east and north can be compared
    // with height.
    double se = 0, sn = 0, sh = 0;
    for (const PositionRingEntry &e : entries) {
        double east, north;
        Console_EastNorth(e.latitude, e.longitude, st.mean_latitude, st.mean_longitude, &east, &north);
        double up = e.height - st.mean_height;
        se += east * east;
        sn += north * north;
        sh += up * up;
    }
    // Sample standard deviation, with n − 1 in the denominator.
    st.sd_east = std::sqrt(se / (st.count - 1));
    st.sd_north = std::sqrt(sn / (st.count - 1));
    st.sd_height = std::sqrt(sh / (st.count - 1));
    return st;
}

std::vector<PositionRingEntry> Console_LastPositions(const std::vector<PositionRingEntry> &entries, int64_t now_ms,
                                                     int64_t span_ms)
{
    std::vector<PositionRingEntry> out;
    // Keeps entries whose monotonic time lies in (now − span, now], in the order given. Entries
    // stamped after now are left out.
    for (const PositionRingEntry &e : entries)
        if (e.mono_ms > now_ms - span_ms && e.mono_ms <= now_ms)
            out.push_back(e);
    return out;
}

std::string Console_TimeOfDay(uint32_t ms)
{
    // Hours are not reduced modulo 24. Example: 45296789 ms gives 12:34:56.8.
    return Console_Format("%02u:%02u:%04.1f", ms / 3600000, ms / 60000 % 60, (ms % 60000) / 1000.0);
}

std::string Console_StabilityHtml(const std::vector<PositionRingEntry> &entries, const ConsoleStability &st,
                                  int64_t now_ms, int64_t span_ms)
{
    // The scatter: a square around the mean, its half width a round number
    // that holds every point.
    constexpr int kSize = 240, kMargin = 16;
    // Starts at 1 cm, so a window of identical points still gets a finite scale, and an empty
    // window is labelled ±1 cm.
    double half = 0.01;
    std::vector<std::pair<double, double>> points;
    points.reserve(entries.size());
    for (const PositionRingEntry &e : entries) {
        double east, north;
        Console_EastNorth(e.latitude, e.longitude, st.mean_latitude, st.mean_longitude, &east, &north);
        points.emplace_back(east, north);
        half = std::max({half, std::fabs(east), std::fabs(north)});
    }
    half = NiceAbove(half);
    // 104 px between the centre and the edge stand for `half` metres. Example: a half of 0.05 m
    // gives a scale of 2080 px per metre, and data-metres-per-px of about 0.00048.
    double centre = kSize / 2.0, scale = (kSize / 2.0 - kMargin) / half;
    std::string html = Console_Format("<div class=\"plots\"><svg xmlns=\"http://www.w3.org/2000/svg\" id=\"scatter\" "
                              "width=\"%d\" height=\"%d\" "
                              "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"9\" "
                              "data-metres-per-px=\"%.6g\">",
                              kSize, kSize, kSize, kSize, 1 / scale);
    // Draws two rings, at half of `half` (52 px) and at `half` (104 px).
    for (int ring = 1; ring <= 2; ++ring)
        html += Console_Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"none\" stroke=\"#d0d6dc\"/>", centre, centre,
                       (kSize / 2.0 - kMargin) * ring / 2);
    html += Console_Format("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#d0d6dc\"/>", kMargin, centre,
                   kSize - kMargin, centre);
    html += Console_Format("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#d0d6dc\"/>", centre, kMargin, centre,
                   kSize - kMargin);
    html += Console_Format("<text x=\"%.1f\" y=\"10\" text-anchor=\"middle\">N</text>", centre);
    html += Console_Format("<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">E</text>", kSize - 2, centre + 3);
    html += Console_Format("<text x=\"4\" y=\"%d\">&#177;%s</text>", kSize - 4, Metres(half).c_str());
    // One mark per pixel: an hour of a steady station is a few hundred
    // marks, not 3600.
    std::set<std::pair<int, int>> pixels;
    std::string path;
    for (const auto &[east, north] : points) {
        // North is subtracted because SVG y grows downward.
        int x = static_cast<int>(std::lround(centre + east * scale));
        int y = static_cast<int>(std::lround(centre - north * scale));
        // Only the first point that lands on a pixel adds a mark, a 2 × 2 square starting one
        // pixel up and left of it.
        if (pixels.insert({x, y}).second)
            path += Console_Format("M%d %dh2v2h-2z", x - 1, y - 1);
    }
    if (!path.empty())
        html += "<path fill=\"#1f3b57\" fill-opacity=\"0.55\" d=\"" + path + "\"/>";
    if (st.count > 0)
        html += Console_Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"none\" stroke=\"#b3261e\"/>", centre, centre);
    html += "</svg>";

    // Height against time over the window: one point per pixel column.
    constexpr int kWidth = 300, kHeight = 240, kLeft = 40, kRight = 8, kTop = 10, kBottom = 22;
    // The plot area is 252 × 208 px. Its middle line, at y = 114, stands for the mean height.
    int plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
    // The height half range gets the same 1 cm floor and the same rounding as the scatter, taken
    // on the largest height offset.
    double hhalf = 0.01;
    for (const PositionRingEntry &e : entries)
        hhalf = std::max(hhalf, std::fabs(e.height - st.mean_height));
    hhalf = NiceAbove(hhalf);
    html += Console_Format("<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"heights\" width=\"%d\" height=\"%d\" "
                   "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"9\">",
                   kWidth, kHeight, kWidth, kHeight);
    double mid = kTop + plot_h / 2.0;
    html += Console_Format("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#d0d6dc\"/>", kLeft,
                   kTop, plot_w, plot_h);
    html += Console_Format("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#b3261e\" stroke-dasharray=\"3 3\"/>",
                   kLeft, mid, kLeft + plot_w, mid);
    html += Console_Format("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">+%s</text>", kLeft - 3, kTop + 8,
                   Metres(hhalf).c_str());
    html += Console_Format("<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">mean</text>", kLeft - 3, mid + 3);
    html += Console_Format("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">-%s</text>", kLeft - 3, kTop + plot_h,
                   Metres(hhalf).c_str());
    // The time axis starts at the oldest position of the window, so a
    // receiver that started a minute ago shows a minute, not an hour.
    int64_t shown_ms =
        entries.empty() ? span_ms : std::clamp<int64_t>(now_ms - entries.front().mono_ms, 10000, span_ms);
    // The span shown is at least 10 s. Spans of 2 minutes or more are labelled in whole minutes
    // and shorter ones in seconds, so 90000 ms gives "-90 s".
    html += Console_Format("<text x=\"%d\" y=\"%d\">-%s</text>", kLeft, kHeight - 6,
                   shown_ms >= 120000 ? Console_Format("%lld min", static_cast<long long>(shown_ms / 60000)).c_str()
                                      : Console_Format("%lld s", static_cast<long long>(shown_ms / 1000)).c_str());
    html += Console_Format("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">now</text>", kLeft + plot_w, kHeight - 6);
    // One slot per pixel column, with both ends included. The entries that land in a column are
    // averaged.
    std::vector<double> sum(static_cast<size_t>(plot_w) + 1, 0);
    std::vector<int> count(static_cast<size_t>(plot_w) + 1, 0);
    for (const PositionRingEntry &e : entries) {
        // t is 1 for an entry taken now and 0 for one shown_ms old, and anything older is clamped
        // into column 0. Example: with shown_ms at 60000, an entry 15 s old gives t = 0.75, which
        // is column 189.
        double t = 1.0 - static_cast<double>(now_ms - e.mono_ms) / static_cast<double>(shown_ms);
        int column = std::clamp(static_cast<int>(std::lround(t * plot_w)), 0, plot_w);
        sum[static_cast<size_t>(column)] += e.height - st.mean_height;
        ++count[static_cast<size_t>(column)];
    }
    std::string line;
    for (int column = 0; column <= plot_w; ++column) {
        if (count[static_cast<size_t>(column)] == 0)
            continue;
        double up = sum[static_cast<size_t>(column)] / count[static_cast<size_t>(column)];
        // Example: an hhalf of 0.05 and an average offset of +0.025 m put the point at y = 114 −
        // 52 = 62. Empty columns are skipped, so the line joins straight across gaps.
        line += Console_Format("%s%d %.1f", line.empty() ? "M" : "L", kLeft + column, mid - up / hhalf * (plot_h / 2.0));
    }
    if (!line.empty())
        html += "<path fill=\"none\" stroke=\"#1f3b57\" stroke-width=\"1.2\" d=\"" + line + "\"/>";
    html += "</svg></div>";

    if (st.count == 0) {
        html += "<p id=\"stability-figures\">No position with a fix in this window.</p>";
        return html;
    }
    // Deviations are printed to 0.1 mm. They come from Console_Stability, so with a single
    // position they are left unset there.
    html += Console_Format("<p id=\"stability-figures\">&sigma; east <b id=\"sd-east\">%.4f</b> m, &sigma; north "
                   "<b id=\"sd-north\">%.4f</b> m, &sigma; height <b id=\"sd-height\">%.4f</b> m<br>",
                   st.sd_east, st.sd_north, st.sd_height);
    // First and last times are UTC time of day from Console_TimeOfDay, and the mean height is
    // shown in metres to the millimetre.
    html += Console_Format("<small><span id=\"stability-count\">%d</span> positions, <span id=\"stability-first\">%s</span> to "
                   "<span id=\"stability-last\">%s</span> UTC; mean height %.3f m</small></p>",
                   st.count, Console_TimeOfDay(st.first_utc_ms).c_str(), Console_TimeOfDay(st.last_utc_ms).c_str(),
                   st.mean_height);
    return html;
}
