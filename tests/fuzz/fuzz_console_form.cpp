// The console's request parsing: form and query text from the browser, and
// card paths from download links.  Whatever the bytes, a parsed form holds
// only valid names and printable values within the limits, encoding a value
// and parsing it again gives it back, and a valid card path never leaves the
// card folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/console/console_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    ConsoleForm form;
    std::string error;
    int rc = ConsoleForm_Parse(text, &form, &error);
    if (rc != 0 && (error.empty() || !form.fields.empty()))
        __builtin_trap();
    if (rc == 0) {
        if (form.fields.size() > CONSOLE_FORM_MAX_FIELDS)
            __builtin_trap();
        for (const auto &[name, value] : form.fields) {
            if (name.empty() || name.size() > CONSOLE_FORM_MAX_NAME || value.size() > CONSOLE_FORM_MAX_VALUE)
                __builtin_trap();
            for (char c : value)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
                    __builtin_trap();
            ConsoleForm again;
            if (ConsoleForm_Parse(name + "=" + ConsoleForm_Encode(value), &again, nullptr) != 0 ||
                again.fields.size() != 1 || again.fields[0].second != value)
                __builtin_trap();
        }
    }
    if (Console_CardPathValid(text)) {
        if (text.empty() || text[0] == '/' || text.find("..") == 0 || text.find("/.") != std::string_view::npos ||
            text.find('\0') != std::string_view::npos)
            __builtin_trap();
    }
    return 0;
}
