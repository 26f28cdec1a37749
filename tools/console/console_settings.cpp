/*
 * Describes the receiver's editable configuration as a table of sections, and turns it into forms
 * and saves. Sections() builds the table afresh on every call. RenderSection fills each form with
 * values read from the configuration segment through Current. Console_SaveSection checks a posted
 * form against the same table, writes all of its values at once with Console_SetFields, and then
 * posts the operation codes the section calls for through Console_PostOperate.
 * Console_SettingsPage ties the two together: it saves first when a form was posted, then renders
 * every section of the page below the outcome.
 */
#include "tools/console/console_settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/share_memory.h"
#include "tools/console/console_page.h"
#include "tools/console/console_shm.h"

namespace {

// Choice takes one value from a fixed list; Integer and Decimal take numbers in a range; Address
// takes a dotted IPv4 address; Text has only a length limit; Name has a length limit plus name
// characters.
enum class Kind { Choice, Integer, Decimal, Address, Text, Name };

struct Choice {
    const char *value;
    const char *label;
};

// field is also the HTML input name, which is how a posted form maps back to its settings.
struct Setting {
    const char *field;  // configuration field name, also the form name
    const char *label;
    Kind kind;
    // min and max are not used for Choice, and min is not used for texts.
    double min, max;    // numbers; for texts max is the length
    std::vector<Choice> choices;
};

// A section: one form, its fields and the operation that applies them
// (0: none; the settings are saved with the plain save request).
struct Section {
    // page is the settings page the section appears on. id is the value of the hidden "section"
    // field that names the section in a post.
    const char *page;
    const char *id;
    const char *title;
    std::vector<Setting> settings;
    // The code is posted after the values are stored; 0 falls back to the plain save, code 10, in
    // Console_SaveSection.
    int operation;
    // When set, a successful store also raises MONITOR_DS_UPDATE_FLAG in the monitor segment.
    bool data_stream;   // ask the controller to rebuild the board's message set
};

const std::vector<Choice> kOnOff = {{"0", "off"}, {"1", "on"}};
const std::vector<Choice> kTcpStreams = {{"1", "NMEA"},    {"2", "ephemerides"}, {"3", "RTCM 2.3"}, {"4", "RTCM 3"},
                                         {"5", "RTCM 3 MSM"}, {"6", "CMR"},      {"7", "BINEX"},    {"8", "QX"},
                                         {"9", "meteorological"}, {"10", "binary logs"}};

std::vector<Section> Sections()
{
    std::vector<Section> s;
    s.push_back({"receiver", "workmode", "Work mode and elevation mask",
                 {{"WorkMode", "Work mode", Kind::Choice, 0, 0,
                   {{"0", "rover"}, {"1", "base station"}, {"2", "single point"}, {"3", "smart station"}}},
                  {"MaskAngle", "Elevation mask (degrees)", Kind::Integer, 0, 90, {}}},
                 0, false});
    s.push_back({"receiver", "base", "Base position (decimal degrees, WGS 84)",
                 {{"StationPos.Latitude", "Latitude (-90 to 90)", Kind::Decimal, -90, 90, {}},
                  {"StationPos.Longitude", "Longitude (-180 to 180)", Kind::Decimal, -180, 180, {}},
                  {"StationPos.Height", "Height (m)", Kind::Decimal, -1000, 10000, {}}},
                 12, false});
    s.push_back({"ntrip", "ntrip-client", "NTRIP client (corrections in)",
                 {{"NtripClient.Enable", "Client", Kind::Choice, 0, 0, kOnOff},
                  {"NtripClient.CasterIP", "Caster address", Kind::Address, 0, 0, {}},
                  {"NtripClient.CasterPort", "Caster port", Kind::Integer, 1, 65535, {}},
                  {"NtripClient.User", "User", Kind::Name, 0, 32, {}},
                  {"NtripClient.Password", "Password", Kind::Text, 0, 32, {}},
                  {"NtripClient.MountPoint", "Mount point", Kind::Name, 0, 32, {}}},
                 59, false});
    s.push_back({"ntrip", "ntrip-server", "NTRIP server (corrections out)",
                 {{"NtripServer.Enable", "Server", Kind::Choice, 0, 0, kOnOff},
                  {"NtripServer.CasterIP", "Caster address", Kind::Address, 0, 0, {}},
                  {"NtripServer.CasterPort", "Caster port", Kind::Integer, 1, 65535, {}},
                  {"NtripServer.User", "User", Kind::Name, 0, 32, {}},
                  {"NtripServer.Password", "Password", Kind::Text, 0, 32, {}},
                  {"NtripServer.MountPoint", "Mount point", Kind::Name, 0, 32, {}},
                  {"NtripServer.DS-EN", "Data stream", Kind::Choice, 0, 0, kOnOff},
                  {"NtripServer.DS-TYPE", "Messages", Kind::Choice, 0, 0,
                   {{"3", "RTCM 2.3"}, {"4", "RTCM 3"}, {"5", "RTCM 3 MSM"}, {"6", "CMR"}, {"10", "binary logs"}}}},
                 58, false});
    // Both links have the same settings and differ only in the prefix, as in TCP2.LocalPort.
    for (int n = 1; n <= 2; ++n) {
        // The array is static so that the strings the const char * field names point at outlive
        // this call. Each loop has its own array, and a repeated call assigns the same text again.
        static std::string names[2][6];
        std::string p = "TCP" + std::to_string(n);
        const char *suffix[] = {".WorkMode", ".LocalPort", ".ServerIP", ".ServerPort", ".DS-EN", ".DS-TYPE"};
        for (int i = 0; i < 6; ++i)
            names[n - 1][i] = p + suffix[i];
        s.push_back({"tcp", n == 1 ? "tcp1" : "tcp2", n == 1 ? "TCP link 1" : "TCP link 2",
                     {{names[n - 1][0].c_str(), "Role", Kind::Choice, 0, 0,
                       {{"0", "server, to clients asking for the serial number"},
                        {"2", "server, to every client"},
                        {"1", "client"}}},
                      {names[n - 1][1].c_str(), "Local port", Kind::Integer, 1, 65535, {}},
                      {names[n - 1][2].c_str(), "Server address (client)", Kind::Address, 0, 0, {}},
                      {names[n - 1][3].c_str(), "Server port (client)", Kind::Integer, 0, 65535, {}},
                      {names[n - 1][4].c_str(), "Data stream", Kind::Choice, 0, 0, kOnOff},
                      {names[n - 1][5].c_str(), "Messages", Kind::Choice, 0, 0, kTcpStreams}},
                     0, true});
    }
    for (int n = 1; n <= 2; ++n) {
        static std::string names[2][6];
        std::string p = "REC" + std::to_string(n);
        const char *suffix[] = {".DS-EN", ".FileType", ".RecInterval", ".RecMaxSpace", ".RecCircular", ".RecMode"};
        for (int i = 0; i < 6; ++i)
            names[n - 1][i] = p + suffix[i];
        // The two record channels differ in the code posted after a save: 26 for channel 1 and 27
        // for channel 2.
        s.push_back({"record", n == 1 ? "rec1" : "rec2", n == 1 ? "Record channel 1" : "Record channel 2",
                     {{names[n - 1][0].c_str(), "Record messages", Kind::Choice, 0, 0, kOnOff},
                      {names[n - 1][1].c_str(), "File type", Kind::Choice, 0, 0,
                       {{"1", "raw static file"}, {"2", "RINEX 3.02"}, {"4", "RINEX 2.10"}}},
                      {names[n - 1][2].c_str(), "New file every (h; 0.01-0.99 min; 0 one file)", Kind::Decimal, 0, 24, {}},
                      {names[n - 1][3].c_str(), "Folder quota (MB, 0 none)", Kind::Integer, 0, 1000000, {}},
                      {names[n - 1][4].c_str(), "Circular (delete oldest days)", Kind::Choice, 0, 0, kOnOff},
                      {names[n - 1][5].c_str(), "Start", Kind::Choice, 0, 0,
                       {{"0", "by hand"}, {"1", "at power-on"}}}},
                     n == 1 ? 26 : 27, false});
    }
    return s;
}

// Returns null for an id that no section has.
const Section *FindSection(const std::vector<Section> &sections, const std::string &id)
{
    for (const Section &s : sections)
        if (id == s.id)
            return &s;
    return nullptr;
}

// Only digits, '.', '+' and '-' may appear before strtod runs, which refuses exponents, hex,
// "inf", "nan" and surrounding spaces. strtod must then use every character and give a finite
// value, so "1.2.3" and "--1" pass the first test but fail this one.
bool ParseDecimal(const std::string &text, double *value)
{
    if (text.empty() || text.size() > 32)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+')
            return false;
    char *end = nullptr;
    errno = 0;
    *value = std::strtod(text.c_str(), &end);
    return *end == '\0' && errno == 0 && std::isfinite(*value);
}

// Checks one value; the reason for a refusal in *error.
bool Check(const Setting &s, const std::string &value, std::string *error)
{
    switch (s.kind) {
    case Kind::Choice:
        for (const Choice &c : s.choices)
            if (value == c.value)
                return true;
        *error = "is not one of the offered choices";
        return false;
    case Kind::Integer: {
        double v = 0;
        // The test v != floor(v) refuses fractions, yet "5.0" is accepted as 5 and passed on as
        // written.
        if (!ParseDecimal(value, &v) || v != std::floor(v) || v < s.min || v > s.max) {
            char text[96];
            std::snprintf(text, sizeof text, "needs a whole number from %.0f to %.0f", s.min, s.max);
            *error = text;
            return false;
        }
        return true;
    }
    case Kind::Decimal: {
        double v = 0;
        if (!ParseDecimal(value, &v) || v < s.min || v > s.max) {
            char text[96];
            std::snprintf(text, sizeof text, "needs a number from %g to %g", s.min, s.max);
            *error = text;
            return false;
        }
        return true;
    }
    case Kind::Address: {
        int parts[4];
        char tail = 0;
        if (value.size() > 15 ||
            std::sscanf(value.c_str(), "%3d.%3d.%3d.%3d%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) {
            *error = "needs an IPv4 address such as 192.168.1.10";
            return false;
        }
        // sscanf's %d would also accept signs and leading spaces, so the characters are checked
        // separately; "1.2.3.+4" fails here.
        for (char c : value)
            if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') {
                *error = "needs an IPv4 address such as 192.168.1.10";
                return false;
            }
        for (int p : parts)
            if (p < 0 || p > 255) {
                *error = "has a part above 255";
                return false;
            }
        return true;
    }
    case Kind::Name:
    case Kind::Text:
        // Length is counted in bytes. Which bytes may appear was already settled when the form was
        // decoded to printable ASCII.
        if (value.size() > static_cast<size_t>(s.max)) {
            *error = "is longer than " + std::to_string(static_cast<int>(s.max)) + " characters";
            return false;
        }
        if (s.kind == Kind::Name)
            for (char c : value)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
                    *error = "may hold only letters, digits, '.', '_' and '-'";
                    return false;
                }
        return true;
    }
    return false;
}

// Numeric fields are rewritten with %.9g, so a stored "45.000000" reads as "45" and a posted value
// equal to the stored number is not taken as a change. Values that are empty or are not entirely a
// number are returned as stored.
std::string Current(const Setting &s)
{
    std::string value = Console_Field(SHM_SEGMENT_CONFIG, s.field);
    if (s.kind == Kind::Decimal || s.kind == Kind::Integer) {
        char *end = nullptr;
        double v = std::strtod(value.c_str(), &end);
        if (!value.empty() && *end == '\0') {
            char text[48];
            std::snprintf(text, sizeof text, "%.9g", v);
            return text;
        }
    }
    return value;
}

// rc is tested before state. For any rc other than the two named failures, a non-zero state is
// reported as the result and is not treated as a failure.
std::string OperateOutcome(int rc, int state)
{
    if (rc == CONSOLE_OPERATE_BUSY)
        return "The settings are stored, but the receiver kept another request pending, so they were not applied "
               "or saved to its file; save again.";
    if (rc == CONSOLE_OPERATE_NO_ANSWER)
        return "The settings are stored and the request is posted, but the receiver has not handled it yet.";
    if (state != 0)
        return "Saved; the receiver applied the change and reported result " + std::to_string(state) + ".";
    return "Saved and applied.";
}

void RenderSection(std::string &html, const Section &section)
{
    // The page, id and field names come from the table and go in unescaped; labels and values are
    // escaped.
    html += "<section><h2>" + Html_Escape(section.title) + "</h2><form method=\"post\" action=\"/cgi-bin/settings.cgi?page=" +
            std::string(section.page) + "\" id=\"form-" + section.id + "\"><input type=\"hidden\" name=\"section\" value=\"" +
            section.id + "\">";
    for (const Setting &s : section.settings) {
        std::string value = Current(s);
        html += "<label>" + Html_Escape(s.label) + "<br>";
        if (s.kind == Kind::Choice) {
            html += "<select name=\"" + std::string(s.field) + "\">";
            bool offered = false;
            for (const Choice &c : s.choices) {
                offered |= value == c.value;
                html += std::string("<option value=\"") + c.value + "\"" + (value == c.value ? " selected" : "") +
                        ">" + Html_Escape(c.label) + "</option>";
            }
            // A stored value the list does not offer is added as an extra, selected option. Saving
            // the form unchanged then sends that value back, and Console_SaveSection keeps it
            // without checking it against the list.
            if (!offered)
                html += "<option value=\"" + Html_Escape(value) + "\" selected>as set elsewhere (" + Html_Escape(value) +
                        ")</option>";
            html += "</select>";
        } else {
            // Text settings whose field name contains "Password" are masked. maxlength mirrors the
            // length that Check enforces.
            html += std::string("<input name=\"") + s.field + "\" value=\"" + Html_Escape(value) + "\"" +
                    (s.kind == Kind::Text && std::strstr(s.field, "Password") ? " type=\"password\"" : "") +
                    (s.kind == Kind::Name || s.kind == Kind::Text
                         ? " maxlength=\"" + std::to_string(static_cast<int>(s.max)) + "\""
                         : std::string()) +
                    ">";
        }
        html += "</label>";
    }
    html += "<button type=\"submit\">Save</button></form>";
    if (std::strcmp(section.id, "base") == 0)
        html += "<form method=\"post\" action=\"/cgi-bin/settings.cgi?page=receiver\"><input type=\"hidden\" "
                "name=\"section\" value=\"base-here\"><button type=\"submit\">Use the current position</button></form>";
    // rec1 and rec2 get a start or stop button, depending on the channel's current recording
    // state. The hidden value, as in "stoprec2", is what Console_SaveSection matches.
    if (std::strncmp(section.id, "rec", 3) == 0) {
        // section.id + 3 skips "rec" and leaves "1" or "2".
        std::string n = section.id + 3;
        bool on = GetReceiverRecUsrState(std::atoi(n.c_str())) == 1;
        html += "<form method=\"post\" action=\"/cgi-bin/settings.cgi?page=record\"><input type=\"hidden\" "
                "name=\"section\" value=\"" + std::string(on ? "stop" : "start") + section.id +
                "\"><button type=\"submit\">" + (on ? "Stop recording" : "Start recording") + "</button></form>";
    }
    html += "</section>";
}

}  // namespace

ConsoleOutcome Console_SaveSection(const std::string &page, const ConsoleForm &form, int answer_ms)
{
    constexpr int kBusyMs = 10000;
    std::vector<Section> sections = Sections();
    const std::string *id = ConsoleForm_Value(form, "section");
    if (!id)
        return {false, "The form does not say which settings it holds."};
    int state = 0;
    // A "base-here" form only posts operation 43 and stores no values. It is honoured only from
    // the receiver page.
    if (*id == "base-here" && page == "receiver") {
        int rc = Console_PostOperate(43, kBusyMs, answer_ms, &state);
        return {rc == CONSOLE_OPERATE_DONE, OperateOutcome(rc, state)};
    }
    // Start and stop forms change the recording state directly and always report success. They are
    // honoured only on the record page.
    for (int ch = 1; ch <= 2 && page == "record"; ++ch) {
        std::string n = std::to_string(ch);
        if (*id == "startrec" + n || *id == "stoprec" + n) {
            // rfind with position 0 tests that the id begins with "start".
            uint8_t on = id->rfind("start", 0) == 0;
            SetReceiverRecUsrState(ch, on);
            return {true, std::string("Recording on channel ") + n + (on ? " started." : " stopped.")};
        }
    }
    const Section *section = FindSection(sections, *id);
    // The id must name a section shown on the same page, so a form posted to one page cannot
    // change the settings of another.
    if (!section || page != section->page)
        return {false, "The form names settings that are not on this page."};

    std::vector<std::pair<std::string, std::string>> values;
    // Every posted field must belong to the section. One unknown field refuses the whole form
    // before any value is checked.
    for (const auto &[name, value] : form.fields) {
        if (name == "section")
            continue;
        const Setting *setting = nullptr;
        for (const Setting &s : section->settings)
            if (name == s.field)
                setting = &s;
        if (!setting)
            return {false, "The form holds a field this page does not have: " + name + "."};
    }
    bool position_changed = false, mask_changed = false, mode_changed = false;
    // Every value is checked before any is stored, so a refusal, including a missing field, leaves
    // the configuration as it was.
    for (const Setting &s : section->settings) {
        const std::string *value = ConsoleForm_Value(form, s.field);
        if (!value)
            return {false, std::string(s.label) + " is missing from the form."};
        std::string why;
        // A value set elsewhere (a controller's command) that the page does
        // not offer is kept as it is.
        bool kept = s.kind == Kind::Choice && *value == Current(s);
        if (!kept && !Check(s, *value, &why))
            return {false, std::string(s.label) + " " + why + "; nothing was saved."};
        // The comparison is against Current, so the normalised number counts: a stored "45.000000"
        // and a posted "45" are not a change.
        bool changed = *value != Current(s);
        mask_changed |= changed && std::strcmp(s.field, "MaskAngle") == 0;
        mode_changed |= changed && std::strcmp(s.field, "WorkMode") == 0;
        position_changed |= changed && std::strncmp(s.field, "StationPos.", 11) == 0;
        values.emplace_back(s.field, *value);
    }
    // The base position is kept as signed decimal degrees; the letters follow the signs.
    if (std::strcmp(section->id, "base") == 0) {
        // Both values passed Check above, so the pointers are not null and atof reads valid
        // numbers. Example: a latitude of -33.5 gives "S", and a longitude of 0 gives "E".
        double lat = std::atof(ConsoleForm_Value(form, "StationPos.Latitude")->c_str());
        double lon = std::atof(ConsoleForm_Value(form, "StationPos.Longitude")->c_str());
        values.emplace_back("StationPos.LatitudeHemisphere", lat < 0 ? "S" : "N");
        values.emplace_back("StationPos.LongitudeHemisphere", lon < 0 ? "W" : "E");
        values.emplace_back("StationPos.State", "1");
    }
    std::string error;
    // All values, the derived ones included, go in one call. On failure no operation is posted.
    if (Console_SetFields(SHM_SEGMENT_CONFIG, values, &error) != 0)
        return {false, "Not saved: " + error + "."};
    if (section->data_stream) {
        uint8_t flag = 1;
        SetMonitorParaToShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
    }
    // The operations the web server posts for this form, in order; the plain
    // save when none applies.
    std::vector<int> operations;
    // Work mode posts 12 when the mode changed and 16 when the mask changed, in that order. Other
    // sections post their own code, but the base section's 12 is posted only when a StationPos
    // field changed. When nothing was queued, the plain save 10 is posted instead.
    if (std::strcmp(section->id, "workmode") == 0) {
        if (mode_changed)
            operations.push_back(12);
        if (mask_changed)
            operations.push_back(16);
    } else if (section->operation && (section->operation != 12 || position_changed)) {
        operations.push_back(section->operation);
    }
    if (operations.empty())
        operations.push_back(10);
    std::string message;
    bool ok = true;
    // The loop stops at the first operation that did not finish, so the message describes that
    // operation; otherwise it describes the last one.
    for (int code : operations) {
        int rc = Console_PostOperate(code, kBusyMs, answer_ms, &state);
        message = OperateOutcome(rc, state);
        ok = rc == CONSOLE_OPERATE_DONE;
        if (!ok)
            break;
    }
    return {ok, message};
}

// Appends the whole page to *html and returns the HTTP status for it.
int Console_SettingsPage(const std::string &page, const ConsoleForm *form, std::string *html)
{
    std::vector<Section> sections = Sections();
    bool known = false;
    // A page is known when at least one section lists it.
    for (const Section &s : sections)
        known |= page == s.page;
    if (!known) {
        Console_PageStart(*html, "Settings", nullptr, 0);
        *html += "<section><p class=\"msg bad\" id=\"outcome\">There is no settings page called " + Html_Escape(page) +
                 ".</p></section>";
        Console_PageEnd(*html);
        return 404;
    }
    int status = 200;
    std::string outcome;
    if (form) {
        // 15000 is passed on as answer_ms for each posted operation. Every failure text from
        // OperateOutcome mentions "receiver", so those failures keep status 200, while a refused
        // input gives 400.
        ConsoleOutcome result = Console_SaveSection(page, *form, 15000);
        outcome = std::string("<section style=\"flex-basis:100%\"><p class=\"msg ") + (result.ok ? "ok" : "bad") +
                  "\" id=\"outcome\">" + Html_Escape(result.message) + "</p></section>";
        // Refused input is the browser's fault; a receiver that did not answer is not.
        if (!result.ok && result.message.find("receiver") == std::string::npos)
            status = 400;
    }
    // The outcome goes first, above every section of this page.
    Console_PageStart(*html, "Settings", page.c_str(), 0);
    *html += outcome;
    for (const Section &s : sections)
        if (page == s.page)
            RenderSection(*html, s);
    Console_PageEnd(*html);
    return status;
}
