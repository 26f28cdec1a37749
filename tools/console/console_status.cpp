// The status page: what the receiver reports in the three segments, the
// controller's counters file and the card's folders.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <vector>

#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/status_decoders.h"
#include "platform/platform.h"
#include "tools/console/console_form.h"
#include "tools/console/console_live.h"
#include "tools/console/console_log.h"
#include "tools/console/console_page.h"
#include "tools/console/console_shm.h"
#include "tools/console/console_signal.h"
#include "tools/console/console_sky.h"
#include "tools/console/console_stability.h"
#include "tools/console/console_status.h"

namespace {

// Root of the card's folders; RecordingPart builds each channel's listing path as
// kCardRoot/folder/day and passes it through Platform_Path.
constexpr const char *kCardRoot = "/mnt/mmc/mmcblk0";


// One setting by name from the configuration segment, as text; callers either compare it with "1"
// or parse it with atoi.
std::string Config(const std::string &name)
{
    return Console_Field(SHM_SEGMENT_CONFIG, name);
}

// The label is escaped here, but html goes in as it is, so callers must escape any setting text
// they put into it; id, when given, is set on the value cell.
std::string Row(const std::string &label, const std::string &html, const char *id = nullptr)
{
    std::string row = "<tr><th>" + Html_Escape(label) + "</th><td";
    if (id)
        row += std::string(" id=\"") + id + "\"";
    return row + ">" + html + "</td></tr>";
}

// "name value" lines of the controller's counters file.
std::map<std::string, long long> ReadCounters()
{
    // A missing or unreadable file leaves the map empty. Reading stops at the first pair whose
    // value is not a number, and a name that appears twice keeps its last value.
    std::map<std::string, long long> counters;
    std::ifstream file(Platform_Path("/var/run/j6.counters"));
    std::string name;
    long long value;
    while (file >> name >> value)
        counters[name] = value;
    return counters;
}

// Maps the numeric DS-TYPE setting to a name. atoi turns text that is not a number into 0, which
// gives "none", and any value outside 0..10 gives "unknown".
const char *DataStreamName(const std::string &type)
{
    static const char *const names[] = {"none", "NMEA", "ephemerides", "RTCM 2.3", "RTCM 3", "RTCM 3 MSM",
                                        "CMR", "BINEX", "QX", "meteorological", "binary logs"};
    int n = std::atoi(type.c_str());
    return n >= 0 && n <= 10 ? names[n] : "unknown";
}

// Gives a span of class "ok" with on_text, or of class "bad" with off_text. The texts are not
// escaped, so only literals are passed in.
std::string OnOff(bool on, const char *on_text = "on", const char *off_text = "off")
{
    return std::string("<span class=\"") + (on ? "ok" : "bad") + "\">" + (on ? on_text : off_text) + "</span>";
}

// What the board's status record says: its satellites and its epoch.
struct StatusRecord {
    std::vector<ConsoleSatellite> satellites;
    std::string epoch;  // "week:milliseconds", empty when there is no record
    int used = 0;
};

// A failed read, or a record shorter than ReceiverStatus, returns the empty status: no satellites,
// an empty epoch and used 0.
StatusRecord ReadStatusRecord()
{
    StatusRecord status;
    std::vector<uint8_t> record;
    if (Console_ReadItem(SHM_SEGMENT_GNSS, GNSS_ITEM_RECEIVER_STATUS, &record) != 0 ||
        record.size() < sizeof(ReceiverStatus))
        return status;
    status.satellites = Console_Satellites(record.data(), record.size());
    uint16_t week;
    uint32_t ms;
    // The week is in the record's first two bytes and the milliseconds are at offset 4. memcpy
    // reads them from the byte vector without an unaligned access.
    std::memcpy(&week, record.data(), sizeof week);
    std::memcpy(&ms, record.data() + 4, sizeof ms);
    // A week and millisecond of both zero count as no epoch, so epoch stays empty.
    if (week != 0 || ms != 0)
        status.epoch = std::to_string(week) + ":" + std::to_string(ms);
    // used counts the satellites whose used flag is set, by adding the flag as a number.
    for (const ConsoleSatellite &sat : status.satellites)
        status.used += sat.used;
    return status;
}

std::string PositionPart(const StatusRecord &status, const ConsoleHealth &health)
{
    // Zero-initialised, so a missing or wrongly sized item shows quality 0 ("no fix") and year 0
    // ("no time from the board yet").
    GGAInfo gga{};
    ZDAInfo zda{};
    std::vector<uint8_t> bytes;
    // Only an item of exactly the struct's size is copied; any other size keeps the zeroed
    // defaults.
    if (Console_ReadItem(SHM_SEGMENT_GNSS, GNSS_ITEM_GGA, &bytes) == 0 && bytes.size() == sizeof gga)
        std::memcpy(&gga, bytes.data(), sizeof gga);
    if (Console_ReadItem(SHM_SEGMENT_GNSS, GNSS_ITEM_ZDA, &bytes) == 0 && bytes.size() == sizeof zda)
        std::memcpy(&zda, bytes.data(), sizeof zda);

    std::string page = "<table>";
    page += Row("Fix", Html_Escape(Console_FixName(gga.quality)), "fix");
    // Latitude, longitude, height and HDOP rows are shown only when GGA reports a fix, because the
    // zeroed fields would otherwise print as a real position.
    if (gga.quality > 0) {
        page += Row("Latitude", Console_Format("%.8f&deg;", Console_NmeaDegrees(gga.latitude, gga.lat_hemisphere)), "lat");
        page += Row("Longitude", Console_Format("%.8f&deg;", Console_NmeaDegrees(gga.longitude, gga.lon_hemisphere)), "lon");
        page += Row("Height", Console_Format("%.3f m (geoid %.3f m)", gga.altitude, static_cast<double>(gga.geoid_separation)),
                    "height");
        page += Row("HDOP", Console_Format("%.1f", static_cast<double>(gga.hdop)));
    }
    // Solution row: the first two comma-separated fields after the ';' of the BESTPOSA text. For
    // example "HDR;SOL_COMPUTED,NARROW_INT,51.1" gives "SOL_COMPUTED,NARROW_INT". Without a ';' or
    // a second comma, no row is added.
    std::string bestpos = Console_Field(SHM_SEGMENT_GNSS, "BESTPOSA");
    size_t semicolon = bestpos.find(';');
    if (semicolon != std::string::npos) {
        std::string rest = bestpos.substr(semicolon + 1);
        size_t comma = rest.find(',');
        size_t second = comma == std::string::npos ? comma : rest.find(',', comma + 1);
        if (second != std::string::npos)
            page += Row("Solution", Html_Escape(rest.substr(0, second)), "solution");
    }
    if (zda.year > 0) {
        // zda.utc holds hhmmss.ss. For example 123456.78 gives hms 123456, hours 12, minutes 34,
        // and the fmod by 100 gives seconds 56.78.
        int hms = static_cast<int>(zda.utc);
        page += Row("Time (UTC)",
                    Console_Format("%04d-%02d-%02d %02d:%02d:%05.2f", zda.year, zda.month, zda.day, hms / 10000,
                           hms / 100 % 100, std::fmod(static_cast<double>(zda.utc), 100.0)),
                    "time");
    } else {
        page += Row("Time (UTC)", "no time from the board yet", "time");
    }
    std::string age;
    // A negative age means nothing has been received yet. Otherwise the age is shown, with a
    // warning added when the controller is not running.
    if (health.data_age_ms < 0)
        age = "no data from the board yet";
    else
        age = Console_Age(health.data_age_ms) +
              (health.running ? "" : ", <span class=\"bad\">controller not running</span>");
    page += Row("Data age", age, "data-age");
    // Two counts are shown side by side: GGA's satellite field, and the status record's used and
    // tracked counts, which need not agree.
    page += Row("Satellites in use", Console_Format("%d (GGA), %d of %zu tracked (status log)", gga.satellites, status.used,
                                            status.satellites.size()),
                "satellites");
    page += "</table>";
    return page;
}

std::string SkyPart(const StatusRecord &status)
{
    // The sky plot of the shared status record, with a legend for its marks and constellation
    // letters.
    return Console_SkySvg(status.satellites, 280) +
           "<br><small>filled: used in the solution, open: tracked only; G GPS, R GLONASS, S SBAS, E Galileo, "
           "C BeiDou, J QZSS</small>";
}

std::string SignalPart(const StatusRecord &status)
{
    return Console_SignalSvg(status.satellites, status.epoch) +
           Console_Format("<br><small>C/N0 in dB-Hz, first band. Filled: used in the solution (<span id=\"signal-used\">%d"
                  "</span>), open: tracked only (%zu tracked).</small>",
                  status.used, status.satellites.size());
}

std::string StabilityPart(const ConsoleHealth &health, int span_s)
{
    // The window is computed in 64 bits, so a span in seconds times 1000 cannot overflow int.
    int64_t span_ms = static_cast<int64_t>(span_s) * 1000;
    // The window ends at the newest data, so a stopped controller's last
    // hour stays on show.
    int64_t end_ms = health.running || health.view.entries.empty() ? health.now_ms
                                                                    : health.view.entries.back().mono_ms;
    // Statistics and plots are built from this same subset of the ring, so the printed figures
    // always match the drawn points.
    std::vector<PositionRingEntry> entries = Console_LastPositions(health.view.entries, end_ms, span_ms);
    return Console_StabilityHtml(entries, Console_Stability(entries), end_ms, span_ms);
}

std::string LogPart(const std::string &subsystem, const ConsoleHealth &health)
{
    // Reads the copy of the log and keeps at most CONSOLE_LOG_LINES lines of the chosen subsystem.
    // An empty subsystem keeps every one. The log's times are shown relative to health.now_ms.
    std::string text = Console_ReadLogCopy(Platform_Path(LOG_COPY_FILE));
    return Console_LogHtml(Console_LogLines(text, subsystem, CONSOLE_LOG_LINES), health.now_ms);
}

std::string LinksPart()
{
    std::string page;
    auto counters = ReadCounters();
    page += "<table>";
    // Describes TCP1 and TCP2. A disabled channel shows "off". WorkMode 1 is a client to
    // ServerIP:ServerPort. Any other mode is described as a server, from the counters file.
    for (int n = 1; n <= 2; ++n) {
        std::string p = "TCP" + std::to_string(n);
        int mode = std::atoi(Config(p + ".WorkMode").c_str());
        bool enabled = Config(p + ".DS-EN") == "1";
        std::string what;
        if (!enabled) {
            what = OnOff(false);
        } else if (mode == 1) {
            what = "client to " + Html_Escape(Config(p + ".ServerIP")) + ":" + Html_Escape(Config(p + ".ServerPort")) +
                   ", " + DataStreamName(Config(p + ".DS-TYPE"));
        } else {
            // count() is checked first so that operator[] does not insert zero entries; missing
            // counters read as 0, and a port of 0 shows "not listening".
            long long clients = counters.count(p + ".clients") ? counters[p + ".clients"] : 0;
            // The port the controller listens on, which on a PC need not be
            // the one in the settings.
            long long port = counters.count(p + ".listen_port") ? counters[p + ".listen_port"] : 0;
            // Mode 2 reads "server"; every other mode except 1 reads "server (mount point
            // requests)". For example, 3 clients on port 9000 with DS-TYPE 4 give "server on port
            // 9000, RTCM 3, 3 clients", and 1 client gives "1 client".
            what = std::string(mode == 2 ? "server" : "server (mount point requests)") +
                   (port > 0 ? " on port " + std::to_string(port)
                             : std::string(" <span class=\"bad\">not listening</span>")) +
                   ", " + DataStreamName(Config(p + ".DS-TYPE")) + ", " + std::to_string(clients) + " client" +
                   (clients == 1 ? "" : "s");
        }
        page += Row(p, what, n == 1 ? "tcp1" : "tcp2");
    }
    // Both states start at 0 and show "not running" unless the monitor read sets them to a nonzero
    // value.
    uint8_t client_state = 0, server_state = 0;
    GetMonitorParaFromShareMemory(MONITOR_NTRIP_CLIENT_STATE, &client_state);
    GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &server_state);
    page += Row("NTRIP client",
                (Config("NtripClient.Enable") == "1" ? "enabled, " : "disabled, ") +
                    Html_Escape(Config("NtripClient.CasterIP") + ":" + Config("NtripClient.CasterPort") + "/" +
                                Config("NtripClient.MountPoint")) +
                    ", " + OnOff(client_state != 0, "running", "not running"),
                "ntrip-client");
    page += Row("NTRIP server",
                (Config("NtripServer.Enable") == "1" ? "enabled, " : "disabled, ") +
                    Html_Escape(Config("NtripServer.CasterIP") + ":" + Config("NtripServer.CasterPort") + "/" +
                                Config("NtripServer.MountPoint")) +
                    ", " + OnOff(server_state != 0, "running", "not running"),
                "ntrip-server");
    std::string workmode = Config("Radio.Workmode");
    // "powered" is shown when Switches.Radio_Enable is "1". Workmode "48" is shown as transmitting
    // and "49" as receiving; any other value is shown as "mode ?".
    page += Row("Radio",
                (Config("Switches.Radio_Enable") == "1" ? OnOff(true, "powered") : OnOff(false, "", "off")) + ", " +
                    Html_Escape(Config("Radio.Frequency")) + " MHz, " +
                    (workmode == "48" ? "transmits (base)" : workmode == "49" ? "receives (rover)" : "mode ?"),
                "radio");
    // DataLink index 2 has no name and shows "?", as do values outside 0..4.
    static const char *const links[] = {"none", "radio", "?", "NTRIP server", "NTRIP client"};
    int link = std::atoi(Config("DataLink").c_str());
    page += Row("Data link", link >= 0 && link <= 4 ? links[link] : "?");
    page += "</table>";
    return page;
}

std::string TodayFolder()
{
    // Reads item 6 into a ZDAInfo; only an item of exactly that size is used, and otherwise year 0
    // falls through to the system clock.
    ZDAInfo zda{};
    std::vector<uint8_t> bytes;
    if (Console_ReadItem(SHM_SEGMENT_GNSS, 6, &bytes) == 0 && bytes.size() == sizeof zda)
        std::memcpy(&zda, bytes.data(), sizeof zda);
    struct tm day {};
    // A plausible board date is used; the round trip through timegm and gmtime_r fills in tm_yday.
    // Without a plausible date, the system clock's UTC day is used.
    if (zda.year > 1980 && zda.month >= 1 && zda.month <= 12 && zda.day >= 1 && zda.day <= 31) {
        day.tm_year = zda.year - 1900;
        day.tm_mon = zda.month - 1;
        day.tm_mday = zda.day;
        day.tm_hour = 12;
        time_t t = timegm(&day);
        gmtime_r(&t, &day);
    } else {
        time_t now = std::time(nullptr);
        gmtime_r(&now, &day);
    }
    // The folder name is the year followed by the 1-based day of the year in three digits. For
    // example, 1 March 2024 is day 61 and gives "2024061".
    return Console_Format("%4d%03d", day.tm_year + 1900, day.tm_yday + 1);
}

// Accepts only a name with no '/' that Console_CardPathValid also accepts. It is applied both to
// the configured folder and to each directory entry.
bool SafeName(const std::string &name)
{
    return name.find('/') == std::string::npos && Console_CardPathValid(name);
}

std::string RecordingPart()
{
    std::string page;
    float capacity = 0, free_space = 0;
    GetMonitorParaFromShareMemory(MONITOR_CARD_CAPACITY, &capacity);
    GetMonitorParaFromShareMemory(MONITOR_CARD_FREE_SPACE, &free_space);
    std::string today = TodayFolder();
    page += "<table>";
    page += Row("Card", Console_Format("%.0f MB free of %.0f MB", static_cast<double>(free_space),
                               static_cast<double>(capacity)),
                "card");
    std::string files;
    for (int ch = 1; ch <= 2; ++ch) {
        std::string p = "REC" + std::to_string(ch);
        // A state of 1 shows "recording"; any other value shows "stopped".
        int state = GetReceiverRecUsrState(ch);
        std::string folder = Config(p + ".RecFolderName");
        page += Row(p, OnOff(state == 1, "recording", "stopped") + ", folder " + Html_Escape(folder) +
                           ", data stream " + (Config(p + ".DS-EN") == "1" ? "on" : "off"),
                    ch == 1 ? "rec1" : "rec2");
        // The channel's row is always shown. Its file listing is skipped when the folder name
        // fails SafeName or today's folder cannot be opened.
        if (!SafeName(folder))
            continue;
        std::string dir_path = Platform_Path(std::string(kCardRoot) + "/" + folder + "/" + today);
        DIR *dir = ::opendir(dir_path.c_str());
        if (!dir)
            continue;
        std::vector<std::pair<std::string, long long>> found;
        // lstat with S_ISREG keeps regular files only, so directories (including "." and ".."),
        // symbolic links and names that fail SafeName are left out.
        while (struct dirent *entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            struct stat st {};
            if (!SafeName(name) || ::lstat((dir_path + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            found.emplace_back(name, static_cast<long long>(st.st_size));
        }
        ::closedir(dir);
        // Sorted by name, then size, so both channels' files appear in a steady order between
        // refreshes.
        std::sort(found.begin(), found.end());
        for (const auto &[name, size] : found) {
            std::string relative = folder + "/" + today + "/" + name;
            // Each link carries folder/day/name, form-encoded in the URL and HTML-escaped as the
            // link text, which is the relative path form that Console_Download takes.
            files += "<tr><td><a href=\"/cgi-bin/download.cgi?path=" + ConsoleForm_Encode(relative) + "\">" +
                     Html_Escape(relative) + "</a></td><td>" + std::to_string(size) + " bytes</td></tr>";
        }
    }
    page += "</table><h2>Today's files (" + today + ")</h2><table id=\"files\">";
    // With no readable files on either channel, a single "none yet" row is shown instead of an
    // empty table.
    page += files.empty() ? "<tr><td>none yet</td></tr>" : files;
    page += "</table>";
    return page;
}

std::string DevicePart()
{
    std::string page;
    // WorkMode 0..3 are named here; any other value shows "?".
    static const char *const modes[] = {"rover", "base station", "single point", "smart station"};
    int mode = std::atoi(Config("WorkMode").c_str());
    // Preset to 2, so that if the monitor read leaves it unchanged, no base suffix is added. Only
    // 1 and 0 add a suffix.
    uint8_t station = 2;
    GetMonitorParaFromShareMemory(MONITOR_STATION_STATE, &station);
    page += "<table>";
    page += Row("Serial number", Html_Escape(Config("SerialNumber")), "serial");
    page += Row("Hardware", Html_Escape(Config("HWVersion")));
    page += Row("Software", Html_Escape(Config("SWVersion")));
    page += Row("OEM board", Html_Escape(Config("OEMVersion")));
    page += Row("Work mode", std::string(mode >= 0 && mode <= 3 ? modes[mode] : "?") +
                                 (station == 1 ? ", base started" : station == 0 ? ", base start pending" : ""),
                "workmode");
    page += Row("Elevation mask", Html_Escape(Config("MaskAngle")) + "&deg;", "mask");
    page += Row("Battery", "not reported in the shared memory");
    page += "</table>";
    return page;
}

// The window of the stability plots and the log's subsystem: one form,
// "view", that the page's script sends with every update (its button is
// for a browser without script).  The log's choice sits in its own section.
std::string ViewForm(const ConsoleStatusView &view, bool span)
{
    std::string html;
    // With span set, builds the form with the window choice. Otherwise builds the subsystem
    // choice, which joins that same form through form="view".
    if (span) {
        html += "<form id=\"view\" method=\"get\" action=\"/cgi-bin/status.cgi\"><label>Window <select "
                "name=\"span\">";
        // A span not offered here, such as 120 from the query, is appended as an extra selected
        // option reading "120 s".
        static const int spans[] = {60, 300, 900, 3600};
        bool listed = false;
        for (int s : spans) {
            listed = listed || s == view.span_s;
            html += "<option value=\"" + std::to_string(s) + "\"" + (s == view.span_s ? " selected" : "") + ">" +
                    (s < 3600 ? std::to_string(s / 60) + " min" : std::string("1 hour")) + "</option>";
        }
        if (!listed)
            html += "<option value=\"" + std::to_string(view.span_s) + "\" selected>" +
                    std::to_string(view.span_s) + " s</option>";
        html += "</select></label> <noscript><button>Show</button></noscript></form>";
    } else {
        // The empty value stands for every subsystem, matching an empty
        // ConsoleStatusView::subsystem.
        html += "<label>Subsystem <select name=\"subsystem\" form=\"view\"><option value=\"\">every one</option>";
        for (const std::string &name : Console_LogSubsystems())
            html += "<option value=\"" + name + "\"" + (name == view.subsystem ? " selected" : "") + ">" + name +
                    "</option>";
        html += "</select></label> <small>the last " + std::to_string(CONSOLE_LOG_LINES) +
                " lines, newest first; errors marked</small>";
    }
    return html;
}

}  // namespace

// Maps GGA quality codes 0..8 to words; any other code gives "unknown".
const char *Console_FixName(int quality)
{
    switch (quality) {
    case 0: return "no fix";
    case 1: return "single point";
    case 2: return "differential";
    case 3: return "PPS";
    case 4: return "RTK fixed";
    case 5: return "RTK float";
    case 6: return "dead reckoning";
    case 7: return "manual";
    case 8: return "simulation";
    default: return "unknown";
    }
}

double Console_NmeaDegrees(double ddmm, char hemisphere)
{
    double degrees = std::floor(ddmm / 100);
    double value = degrees + (ddmm - degrees * 100) / 60;
    return hemisphere == 'S' || hemisphere == 'W' ? -value : value;
}

ConsoleStatusView Console_StatusView(const ConsoleForm &query)
{
    ConsoleStatusView view;
    // span is accepted only when the whole string is a decimal in 10..3600; otherwise the default
    // of 3600 stays. The empty check is needed because strtol on "" leaves end at the terminator.
    if (const std::string *span = ConsoleForm_Value(query, "span")) {
        char *end = nullptr;
        long value = std::strtol(span->c_str(), &end, 10);
        if (!span->empty() && *end == '\0' && value >= 10 && value <= 3600)
            view.span_s = static_cast<int>(value);
    }
    if (const std::string *subsystem = ConsoleForm_Value(query, "subsystem")) {
        const auto &known = Console_LogSubsystems();
        // A subsystem is accepted only if it is one of Console_LogSubsystems; anything else keeps
        // the empty default.
        if (std::find(known.begin(), known.end(), *subsystem) != known.end())
            view.subsystem = *subsystem;
    }
    return view;
}

std::vector<std::pair<std::string, std::string>> Console_StatusParts(const ConsoleStatusView &view,
                                                                     const ConsoleHealth &health)
{
    // The status record is read once and shared by the position, sky and signal parts, so all
    // three describe the same record.
    StatusRecord status = ReadStatusRecord();
    // The order here must match titles in Console_StatusPage, which indexes them by position; the
    // banner comes first and has no title.
    return {
        {"part-banner", Console_BannerHtml(health)},
        {"part-position", PositionPart(status, health)},
        {"part-sky", SkyPart(status)},
        {"part-signal", SignalPart(status)},
        {"part-stability", StabilityPart(health, view.span_s)},
        {"part-log", LogPart(view.subsystem, health)},
        {"part-links", LinksPart()},
        {"part-recording", RecordingPart()},
        {"part-device", DevicePart()},
    };
}

std::string Console_StatusPage(const ConsoleStatusView &view)
{
    ConsoleHealth health = Console_Health();
    auto parts = Console_StatusParts(view, health);
    std::string page;
    Console_PageStart(page, "Receiver " + Config("SerialNumber"), "status", 5, true);
    // Indexed in step with parts. The nullptr entry renders its part as a bare div outside any
    // section. A part added without a title here would read past the array.
    static const char *const titles[] = {nullptr,          "Position",   "Sky",       "Signal strength",
                                         "Position stability", "Receiver log", "Data links", "Recording",
                                         "Device"};
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto &[id, html] = parts[i];
        if (!titles[i]) {
            page += "<div id=\"" + id + "\">" + html + "</div>";
            continue;
        }
        // Only the log section gets the wide class. The stability and log sections also carry the
        // view form's controls ahead of their content.
        bool wide = id == "part-log";
        page += std::string("<section") + (wide ? " class=\"wide\"" : "") + "><h2>" + titles[i] + "</h2>";
        if (id == "part-stability" || id == "part-log")
            page += ViewForm(view, id == "part-stability");
        page += "<div id=\"" + id + "\">" + html + "</div></section>";
    }
    page += Console_LiveScript();
    Console_PageEnd(page);
    return page;
}

std::string Console_StatusLive(const ConsoleStatusView &view)
{
    ConsoleHealth health = Console_Health();
    // Builds the same parts as the page, keyed by the ids of their divs, so the page's script can
    // replace each one in place.
    return Console_LiveJson(health, Console_StatusParts(view, health));
}
