// The browser's side of a request: form and query text, and card paths named
// in a link.  Everything here is outside input and is checked before use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr size_t CONSOLE_FORM_MAX_TEXT = 16384;  // bytes of a query or a form body
constexpr size_t CONSOLE_FORM_MAX_FIELDS = 64;
constexpr size_t CONSOLE_FORM_MAX_NAME = 48;
constexpr size_t CONSOLE_FORM_MAX_VALUE = 512;   // decoded bytes

struct ConsoleForm {
    std::vector<std::pair<std::string, std::string>> fields;
};

// Encodes text for a query value (everything but letters, digits, '.', '_'
// and '-' as %XX).
std::string ConsoleForm_Encode(std::string_view text);

// Parses application/x-www-form-urlencoded text ("a=1&b=x+y%2F").  Names are
// letters, digits, '.', '_' and '-'; values decode to printable ASCII.
// Returns 0, or -1 with a reason a person can read in *error (the form is
// then empty).
int ConsoleForm_Parse(std::string_view text, ConsoleForm *form, std::string *error);
// The value of a field, or null when the form does not have it.
const std::string *ConsoleForm_Value(const ConsoleForm &form, std::string_view name);

// Reads the request the web server handed over: the query from QUERY_STRING,
// and for a POST the body from standard input (CONTENT_LENGTH bytes).
// Returns 0, or -1 with the reason.
int ConsoleForm_ReadRequest(ConsoleForm *query, ConsoleForm *body, bool *is_post, std::string *error);

// A file path relative to the card folder as a download link names it:
// one to three components of letters, digits, spaces, '.', '_' and '-',
// none starting with '.' (so neither "." nor "..") or a space.  Returns true when it is such a path.
bool Console_CardPathValid(std::string_view path);
