/*
 * Judges the controller's state from its position ring and builds the live parts of the status
 * page. Console_Health reads the ring, checks the process named in the ring's header and works out
 * ages against the monotonic clock. Console_BannerHtml and Console_Age turn that health into a
 * line for a person. Console_LiveJson packs the health together with HTML parts rendered
 * elsewhere, for the script from Console_LiveScript, which fetches them on a timer and replaces
 * page elements by id.
 */
#include "tools/console/console_live.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/platform.h"

namespace {

// A process with that PID that is the controller ("j6"), when /proc says.
bool ControllerAlive(int pid)
{
    // Signal 0 only tests whether the process exists, and EPERM still means a process with that
    // PID exists under another user. A PID of 0 or less is never taken as alive, which also keeps
    // kill away from process groups.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM))
        return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // When comm cannot be read, the process is taken to be the controller rather than refused.
    if (!(comm >> name))
        return true;
    return name == "j6";
}

void AppendJsonString(std::string &out, const std::string &text)
{
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '<': out += "\\u003c"; break;  // no "</script>" whatever the page does with it
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

}  // namespace

ConsoleHealth Console_Health()
{
    ConsoleHealth health;
    health.now_ms = PositionRing_NowMs();
    // When the ring cannot be read, the result has ring and running false and both ages -1.
    if (PositionRing_Read(Platform_Path(POSITION_RING_FILE), &health.view) != 0)
        return health;
    health.ring = true;
    health.running = ControllerAlive(health.view.header.pid);
    // With neither a written entry nor a heartbeat, the data age stays -1, which the banner
    // reports as no position for as long as the controller has run.
    if (health.view.header.written > 0 || health.view.header.heartbeat_ms > 0)
        health.data_age_ms = health.now_ms - health.view.header.heartbeat_ms;
    if (!health.view.entries.empty())
        health.position_age_ms = health.now_ms - health.view.entries.back().mono_ms;
    return health;
}

// Negative ages are shown as 0. Below a minute the age is seconds with one decimal (2345 ms gives
// "2.3 s"). Below two hours it is whole minutes, rounded down (7199999 ms gives "119 min"). From
// two hours on it is whole hours (7200000 ms gives "2 h").
std::string Console_Age(int64_t ms)
{
    char text[32];
    if (ms < 0)
        ms = 0;
    if (ms < 60000)
        std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    else if (ms < 2 * 3600000)
        std::snprintf(text, sizeof text, "%lld min", static_cast<long long>(ms / 60000));
    else
        std::snprintf(text, sizeof text, "%lld h", static_cast<long long>(ms / 3600000));
    return text;
}

// The cases are tried in order: no ring, no live process, data missing or older than 3000 ms, then
// live. Every banner carries id "state" and a data-state attribute, and the live banner wraps the
// age in an element with id "age".
std::string Console_BannerHtml(const ConsoleHealth &health)
{
    if (!health.ring)
        return "<p class=\"msg bad\" id=\"state\" data-state=\"unknown\">No data from the controller: it has not "
               "started since the receiver was switched on, or it cannot write its run folder.</p>";
    if (!health.running)
        return "<p class=\"msg bad\" id=\"state\" data-state=\"stopped\">The controller is not running. What this "
               "page shows is its last data, " +
               Console_Age(health.data_age_ms) + " old.</p>";
    if (health.data_age_ms < 0 || health.data_age_ms > 3000)
        return "<p class=\"msg bad\" id=\"state\" data-state=\"stale\">The controller runs, but the board has sent no "
               "position for " +
               (health.data_age_ms < 0 ? std::string("as long as it has run") : Console_Age(health.data_age_ms)) +
               ".</p>";
    return "<p class=\"msg ok\" id=\"state\" data-state=\"live\">Live: data <span id=\"age\">" +
           Console_Age(health.data_age_ms) + "</span> old.</p>";
}

// The parts are written in their given order as one JSON object, and duplicate ids are written as
// they come. age_ms may be -1.
std::string Console_LiveJson(const ConsoleHealth &health,
                             const std::vector<std::pair<std::string, std::string>> &parts)
{
    std::string out = std::string("{\"running\":") + (health.running ? "true" : "false") +
                      ",\"age_ms\":" + std::to_string(health.data_age_ms) + ",\"parts\":{";
    bool first = true;
    for (const auto &[id, html] : parts) {
        if (!first)
            out += ',';
        first = false;
        AppendJsonString(out, id);
        out += ':';
        AppendJsonString(out, html);
    }
    out += "}}\n";
    return out;
}

// The script skips a tick while a fetch is still out, so slow answers do not pile up. A failed
// fetch replaces the banner part with a message. A change in the "view" form rewrites the address
// with replaceState and fetches at once.
std::string Console_LiveScript()
{
    // No outside script: the receiver has no internet, and this is all the
    // page needs.
    return R"(<script>
(function () {
  var busy = false, updates = 0;
  function query() {
    var form = document.getElementById('view');
    return form ? new URLSearchParams(new FormData(form)).toString() : '';
  }
  function tick() {
    if (busy) return;
    busy = true;
    fetch('/cgi-bin/status.cgi?live=1&' + query(), {cache: 'no-store'}).then(function (r) {
      if (!r.ok) throw new Error(r.status);
      return r.json();
    }).then(function (d) {
      for (var id in d.parts) {
        var e = document.getElementById(id);
        if (e) e.innerHTML = d.parts[id];
      }
      document.body.setAttribute('data-updates', ++updates);
    }).catch(function () {
      var e = document.getElementById('part-banner');
      if (e) e.innerHTML = '<p class="msg bad" id="state" data-state="unreachable">The receiver does not answer.</p>';
    }).then(function () { busy = false; });
  }
  document.addEventListener('change', function (ev) {
    if (!ev.target.form || ev.target.form.id !== 'view') return;
    history.replaceState(null, '', '?' + query());
    tick();
  });
  setInterval(tick, 1500);
})();
</script>)";
}
