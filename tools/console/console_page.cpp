/*
 * Builds the console's HTML frame and writes CGI answers. A page is assembled in one string:
 * Console_PageStart writes the head, style and navigation, the caller appends its sections, and
 * Console_PageEnd closes the document. Console_Answer then sends the headers and the body through
 * one write loop. Html_Escape is applied to outside and stored values before they go into markup,
 * and Console_ErrorPage combines all of these into a page that holds only a message.
 */
#include "tools/console/console_page.h"

#include <cstdarg>
#include <cstdio>

#include <unistd.h>

#include <cerrno>

namespace {

const char kStyle[] =
    "body{font-family:sans-serif;margin:0;background:#f4f5f7;color:#222}"
    "nav{background:#1f3b57;padding:8px 16px}nav a{color:#cfe0f0;margin-right:18px;text-decoration:none}"
    "nav a.on{color:#fff;font-weight:bold}main{padding:12px 16px;display:flex;flex-wrap:wrap;gap:14px}"
    "section{background:#fff;border:1px solid #d5d9de;border-radius:6px;padding:10px 14px;min-width:300px}"
    "h2{font-size:16px;margin:4px 0 8px}table{border-collapse:collapse}td,th{padding:2px 10px 2px 0;"
    "text-align:left;font-size:14px;vertical-align:top}th{color:#555;font-weight:normal}"
    ".ok{color:#16702e}.bad{color:#b3261e}.msg{padding:8px 12px;border-radius:4px;margin:8px 0}"
    ".msg.ok{background:#e3f4e7}.msg.bad{background:#fbe4e2}label{display:block;margin:6px 0}"
    "input,select{font-size:14px}small{color:#666}section.wide{flex-basis:100%}"
    "#part-banner{flex-basis:100%}#part-banner .msg{margin:0}#part-log{max-height:420px;overflow:auto}"
    "#log-lines td{font-family:monospace;font-size:12px;padding:1px 8px 1px 0;white-space:pre-wrap}"
    "#log-lines tr.err td{background:#fbe4e2}.plots{display:flex;gap:12px;flex-wrap:wrap;align-items:flex-start}";

// Only the codes the console uses have their own text. Any other number keeps its value in the
// status line, with the text "Internal Server Error".
const char *StatusText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
    }
}

// Writes until every byte is out, retrying after EINTR. On any other failure, or a write of zero
// bytes, the rest is dropped without a report.
void WriteAll(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

// Both kinds of quote are escaped, so the result fits in text and inside attributes quoted either
// way. Any byte outside printable ASCII becomes '?', so a UTF-8 letter turns into two or more
// question marks.
std::string Html_Escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            // Bytes from the segments are not trusted to be text.
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
                out += '?';
            else
                out += c;
        }
    }
    return out;
}

void Console_PageStart(std::string &out, const std::string &title, const char *active, int refresh_s,
                       bool only_without_script)
{
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    // With only_without_script the refresh sits inside <noscript>, so a browser that runs the live
    // script does not also reload the page.
    if (refresh_s > 0)
        out += std::string(only_without_script ? "<noscript>" : "") + "<meta http-equiv=\"refresh\" content=\"" +
               std::to_string(refresh_s) + "\">" + (only_without_script ? "</noscript>" : "");
    out += "<title>" + Html_Escape(title) + "</title><style>";
    out += kStyle;
    out += "</style></head><body><nav>";
    // Each entry pairs the key matched against active with its link. labels must stay in the same
    // order and have the same count.
    static const char *const pages[][2] = {{"status", "/cgi-bin/status.cgi"},
                                           {"receiver", "/cgi-bin/settings.cgi?page=receiver"},
                                           {"ntrip", "/cgi-bin/settings.cgi?page=ntrip"},
                                           {"tcp", "/cgi-bin/settings.cgi?page=tcp"},
                                           {"record", "/cgi-bin/settings.cgi?page=record"}};
    static const char *const labels[] = {"Status", "Work mode", "NTRIP", "TCP links", "Recording"};
    for (size_t i = 0; i < sizeof pages / sizeof pages[0]; ++i) {
        out += "<a href=\"";
        out += pages[i][1];
        out += "\"";
        // A null active marks no link, which is what error pages pass.
        if (active && std::string_view(active) == pages[i][0])
            out += " class=\"on\"";
        out += ">";
        out += labels[i];
        out += "</a>";
    }
    out += "</nav><main>\n";
}

void Console_PageEnd(std::string &out)
{
    out += "</main></body></html>\n";
}

void Console_Answer(const std::string &body, int status, const char *type)
{
    // The CGI Status header carries the code, and Content-Length counts the bytes of the body.
    // no-store keeps the browser from showing old figures from its cache.
    std::string head = "Status: " + std::to_string(status) + " " + StatusText(status) + "\r\nContent-Type: " + type +
                       "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    WriteAll(head + body);
}

void Console_ErrorPage(int status, const std::string &title, const std::string &message)
{
    std::string page;
    Console_PageStart(page, title, nullptr, 0);
    page += "<section><h2>" + Html_Escape(title) + "</h2><p class=\"msg bad\" id=\"error\">" + Html_Escape(message) +
            "</p></section>";
    Console_PageEnd(page);
    Console_Answer(page, status);
}

// vsnprintf truncates to 255 characters plus the terminator, so longer output is cut short.
std::string Console_Format(const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}
