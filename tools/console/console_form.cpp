/*
 * Turns the browser's input into checked name/value lists and back again. ConsoleForm_ReadRequest
 * takes the query from the environment and, for a POST, reads exactly CONTENT_LENGTH bytes from
 * standard input. It hands each text to ConsoleForm_Parse, which splits on '&' and '=', decodes
 * both sides with Decode and checks names and sizes before appending a field. Any refusal leaves
 * the form empty and puts a reason in *error. ConsoleForm_Encode goes the other way for link
 * values, and Console_CardPathValid checks a relative path from a link using the same name
 * characters.
 */
#include "tools/console/console_form.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The one character set for field names, unencoded query bytes and path components; any other
// character is refused or %-encoded.
bool NameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Gives the value of one hexadecimal digit in either case, or -1 for any other character, so a
// caller can test both digits of an escape with one sign check.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes one name or value; false with the reason on a bad escape or a byte
// that is not printable ASCII.
bool Decode(std::string_view text, std::string *out, std::string *error)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A literal '+' stands for a space; a space written as %20 reaches the same result through
        // the '%' branch.
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // i + 2 < size makes sure both digits exist before either is read, so "%4" at the end
            // fails here; low is read only when high was valid. Example: "%2F" gives 2*16+15 = 47,
            // which is '/'.
            int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
            int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                *error = "a '%' that is not followed by two hexadecimal digits";
                return false;
            }
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // The check runs on the decoded byte, so "%0A" or "%C3" is refused just as a raw control
        // or non-ASCII byte is.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e) {
            *error = "a character that is not printable ASCII (control characters and non-ASCII letters are refused)";
            return false;
        }
        out->push_back(c);
    }
    return true;
}

}  // namespace

int ConsoleForm_Parse(std::string_view text, ConsoleForm *form, std::string *error)
{
    // A null error pointer is pointed at a local, so the code below can always write a reason.
    std::string ignored;
    if (!error)
        error = &ignored;
    form->fields.clear();
    if (text.size() > CONSOLE_FORM_MAX_TEXT) {
        *error = "the request is longer than " + std::to_string(CONSOLE_FORM_MAX_TEXT) + " bytes";
        return -1;
    }
    size_t at = 0;
    // The <= lets the loop see the part after the last '&'. Empty pairs from "a=1&&b=2" or from a
    // leading or trailing '&' are skipped, and empty text gives an empty form.
    while (at <= text.size()) {
        size_t end = text.find('&', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view pair = text.substr(at, end - at);
        at = end + 1;
        if (pair.empty())
            continue;
        size_t eq = pair.find('=');
        std::string_view raw_name = pair.substr(0, eq);
        // A pair without '=' becomes a field with an empty value.
        std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string name, value, why;
        // Decode leaves why empty when it succeeds, so an empty why here means the name was empty
        // or too long. Lengths are counted on the decoded text: "%41" counts as one character.
        if (!Decode(raw_name, &name, &why) || name.empty() || name.size() > CONSOLE_FORM_MAX_NAME) {
            *error = why.empty() ? "a field name that is empty or longer than " + std::to_string(CONSOLE_FORM_MAX_NAME) +
                                       " characters"
                                 : "a field name with " + why;
            form->fields.clear();
            return -1;
        }
        for (char c : name)
            if (!NameChar(c)) {
                *error = "the field name '" + name + "' has characters other than letters, digits, '.', '_' and '-'";
                form->fields.clear();
                return -1;
            }
        if (!Decode(raw_value, &value, &why)) {
            *error = "the value of " + name + " has " + why;
            form->fields.clear();
            return -1;
        }
        if (value.size() > CONSOLE_FORM_MAX_VALUE) {
            *error = "the value of " + name + " is longer than " + std::to_string(CONSOLE_FORM_MAX_VALUE) + " characters";
            form->fields.clear();
            return -1;
        }
        // Duplicates are refused rather than left in place, because ConsoleForm_Value would only
        // ever return the first one.
        if (ConsoleForm_Value(*form, name)) {
            *error = "the field " + name + " is given twice";
            form->fields.clear();
            return -1;
        }
        // The count is checked before the append, so 64 fields pass and the 65th is refused.
        if (form->fields.size() == CONSOLE_FORM_MAX_FIELDS) {
            *error = "more than " + std::to_string(CONSOLE_FORM_MAX_FIELDS) + " fields";
            form->fields.clear();
            return -1;
        }
        form->fields.emplace_back(std::move(name), std::move(value));
    }
    return 0;
}

// Searches in order and returns a pointer into form.fields, which stays valid only until fields is
// changed.
const std::string *ConsoleForm_Value(const ConsoleForm &form, std::string_view name)
{
    for (const auto &field : form.fields)
        if (field.first == name)
            return &field.second;
    return nullptr;
}

int ConsoleForm_ReadRequest(ConsoleForm *query, ConsoleForm *body, bool *is_post, std::string *error)
{
    query->fields.clear();
    body->fields.clear();
    const char *method = std::getenv("REQUEST_METHOD");
    *is_post = method && std::strcmp(method, "POST") == 0;
    const char *query_text = std::getenv("QUERY_STRING");
    // A missing QUERY_STRING leaves the query empty. The query is parsed for POST requests as
    // well.
    if (query_text && ConsoleForm_Parse(query_text, query, error) != 0)
        return -1;
    if (!*is_post)
        return 0;
    const char *length_text = std::getenv("CONTENT_LENGTH");
    char *end = nullptr;
    errno = 0;
    // end stays null when length_text is null, and the first test catches that before *end is
    // read. The checks refuse an empty value, trailing characters as in "12a", a value out of
    // range of long (errno ERANGE) and a negative length.
    long length = length_text ? std::strtol(length_text, &end, 10) : -1;
    if (!length_text || *length_text == '\0' || *end != '\0' || errno != 0 || length < 0) {
        *error = "the form came without a valid length";
        return -1;
    }
    // The limit is checked before the string is allocated, so the stated length is what decides
    // how much memory is taken.
    if (static_cast<size_t>(length) > CONSOLE_FORM_MAX_TEXT) {
        *error = "the form is longer than " + std::to_string(CONSOLE_FORM_MAX_TEXT) + " bytes";
        return -1;
    }
    std::string text(static_cast<size_t>(length), '\0');
    size_t got = 0;
    // read may return fewer bytes than asked, so the loop goes on until the stated length is
    // filled. It retries on EINTR and treats end of input or any other error as a short body.
    // Bytes beyond the stated length are never read, and a length of 0 gives an empty body form.
    while (got < text.size()) {
        ssize_t n = ::read(STDIN_FILENO, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = "the form ended before its stated length";
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return ConsoleForm_Parse(text, body, error);
}

// Accepts at most 200 bytes in all, in one to three components of 1 to 64 characters each. A
// leading, trailing or doubled '/' makes an empty component and fails, so absolute paths are
// refused; "a/b/c/d" fails at its fourth component.
bool Console_CardPathValid(std::string_view path)
{
    if (path.empty() || path.size() > 200)
        return false;
    int components = 0;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(at, end - at);
        // ++components runs only after the earlier tests pass, and it runs once per component
        // before that component's characters are checked.
        if (part.empty() || part.size() > 64 || part[0] == '.' || part[0] == ' ' || ++components > 3)
            return false;
        // RINEX names of years below 2010 carry a space ("%2d" of the year).
        for (char c : part)
            if (!NameChar(c) && c != ' ')
                return false;
        at = end + 1;
    }
    return true;
}

// Every byte outside NameChar becomes %XX in upper-case hex, spaces included, so "a b/c" gives
// "a%20b%2Fc". Decode turns this back into the same text whenever that text is printable ASCII.
std::string ConsoleForm_Encode(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (NameChar(c)) {
            out += c;
        } else {
            unsigned char u = static_cast<unsigned char>(c);
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}
