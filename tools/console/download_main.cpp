// download.cgi?path=FOLDER/DAY/FILE: a recorded file from the card.
#include <string>

#include "tools/console/console_form.h"
#include "tools/console/console_page.h"
#include "tools/console/console_status.h"
#include "platform/platform.h"

int main()
{
    ConsoleForm query, body;
    bool is_post = false;
    std::string error;
    // A request that cannot be read is answered with a 400 page. The process exits 0 either way,
    // because the HTTP status travels in the answer.
    if (ConsoleForm_ReadRequest(&query, &body, &is_post, &error) != 0) {
        Console_ErrorPage(400, "Request refused", "The request was refused: " + error + ".");
        return 0;
    }
    Platform_Init();
    // An absent path is passed on as an empty string; Console_Download decides what to answer for
    // it and writes the answer itself.
    const std::string *path = ConsoleForm_Value(query, "path");
    Console_Download(path ? *path : std::string());
    return 0;
}
