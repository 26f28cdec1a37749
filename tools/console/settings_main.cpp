// settings.cgi?page=NAME: shows a settings page; a POST saves one of its forms.
#include <string>

#include "tools/console/console_form.h"
#include "tools/console/console_page.h"
#include "tools/console/console_settings.h"
#include "tools/console/console_shm.h"

int main()
{
    ConsoleForm query, body;
    bool is_post = false;
    std::string error;
    // A request that cannot be read gets a 400 page before anything touches the shared memory.
    if (ConsoleForm_ReadRequest(&query, &body, &is_post, &error) != 0) {
        Console_ErrorPage(400, "Request refused", "The request was refused: " + error + ".");
        return 0;
    }
    // Attaching to the shared memory must succeed before any page is built; otherwise the answer
    // is a 503 with the attach error.
    if (Console_Attach(&error) != 0) {
        Console_ErrorPage(503, "Receiver not reachable", error);
        return 0;
    }
    const std::string *page = ConsoleForm_Value(query, "page");
    std::string html;
    // The page defaults to "receiver". The body is passed only on a POST, so a GET only shows the
    // page. The returned status is sent with the HTML.
    int status = Console_SettingsPage(page ? *page : "receiver", is_post ? &body : nullptr, &html);
    Console_Answer(html, status);
    return 0;
}
