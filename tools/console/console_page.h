// HTML pages of the console: escaping, the common frame and the CGI answer.
#pragma once

#include <string>
#include <string_view>

std::string Html_Escape(std::string_view text);
// printf into a string of at most 255 characters (SVG elements, figures).
std::string Console_Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Opens a page: head (refreshing itself every refresh_s seconds when > 0;
// only when scripts are off with only_without_script), style and the
// navigation with `active` ("status", "receiver", ...) marked.
void Console_PageStart(std::string &out, const std::string &title, const char *active, int refresh_s,
                       bool only_without_script = false);
void Console_PageEnd(std::string &out);
// Writes the CGI answer: status line, headers, body, all at once.
void Console_Answer(const std::string &body, int status = 200, const char *type = "text/html; charset=utf-8");
// A page that only says what went wrong.
void Console_ErrorPage(int status, const std::string &title, const std::string &message);
