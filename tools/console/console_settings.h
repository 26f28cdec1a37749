// Settings pages: a table of fields per page, checked before anything is
// stored, then saved through the configuration items and applied with the
// operation the web server posts for them.
#pragma once

#include <string>

#include "tools/console/console_form.h"

struct ConsoleOutcome {
    bool ok;
    std::string message;
};

// The page named by `page` ("receiver", "ntrip", "tcp", "record"); with a
// form, saves it first and shows the outcome.  Returns the HTTP status.
int Console_SettingsPage(const std::string &page, const ConsoleForm *form, std::string *html);

// Checks a form against the fields of a page's section and, when every
// value is acceptable, stores them and posts the section's operation.
// Exposed for tests; `answer_ms` bounds the wait for the controller.
ConsoleOutcome Console_SaveSection(const std::string &page, const ConsoleForm &form, int answer_ms);
