// status.cgi: the receiver at a glance.
#include <string>

#include "tools/console/console_page.h"
#include "tools/console/console_shm.h"
#include "tools/console/console_status.h"

int main()
{
    std::string error;
    if (Console_Attach(&error) != 0) {
        Console_ErrorPage(503, "Receiver not reachable", error);
        return 0;
    }
    Console_Answer(Console_StatusPage());
    return 0;
}
