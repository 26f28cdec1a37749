// status.cgi: the receiver at a glance; status.cgi?live=1: the same parts as
// JSON for the page's script.
#include <string>

#include "tools/console/console_form.h"
#include "tools/console/console_live.h"
#include "tools/console/console_page.h"
#include "tools/console/console_shm.h"
#include "tools/console/console_status.h"

int main()
{
    ConsoleForm query, body;
    bool is_post = false;
    std::string error;
    // ReadRequest fills both forms and the POST flag; a nonzero result ends the request with a 400
    // page that quotes its error.
    if (ConsoleForm_ReadRequest(&query, &body, &is_post, &error) != 0) {
        Console_ErrorPage(400, "Request refused", "The request was refused: " + error + ".");
        return 0;
    }
    const std::string *live = ConsoleForm_Value(query, "live");
    // Only live=1 selects JSON; live=0, live=true or no live field give the HTML page.
    bool want_live = live && *live == "1";
    // When attaching fails the health is still read: a live request gets 200 JSON whose banner
    // part carries the escaped error, while a page request gets 503, with the controller note
    // added only when health.ring is set and health.running is not.
    if (Console_Attach(&error) != 0) {
        ConsoleHealth health = Console_Health();
        if (want_live) {
            Console_Answer(Console_LiveJson(health, {{"part-banner", Console_BannerHtml(health) +
                                                                         "<p class=\"msg bad\">" + Html_Escape(error) +
                                                                         "</p>"}}),
                           200, "application/json");
        } else {
            Console_ErrorPage(503, "Receiver not reachable",
                              error + (health.ring && !health.running ? " The controller is not running." : ""));
        }
        return 0;
    }
    ConsoleStatusView view = Console_StatusView(query);
    if (want_live)
        Console_Answer(Console_StatusLive(view), 200, "application/json");
    else
        Console_Answer(Console_StatusPage(view));
    return 0;
}
