/*
 * Splits and searches one command line held as two views, lower-cased and as received, and turns
 * argument text into numbers. After finds its word in the lower-cased view and then cuts whichever
 * view is asked for at that position, which relies on both views having the same length. Token
 * walks the chosen view space by space.
 */
#include "command/com1_line.h"

#include <cmath>
#include <cstdlib>

std::string Com1Line::Token(int n, bool as_received) const
{
    // For example, in "a b  c" token 3 is the empty text between the two spaces and token 4 is
    // "c".
    std::string_view s = as_received ? original : text;
    if (n < 1)
        return "";
    size_t start = 0;
    for (int i = 1; i < n; ++i) {
        size_t space = s.find(' ', start);
        if (space == std::string_view::npos)
            return "";
        start = space + 1;
    }
    size_t end = s.find(' ', start);
    return std::string(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

int Com1Line::TokenCount() const
{
    // Counts spaces plus one, so "a b" gives 2 and a trailing space adds an empty token; empty
    // text gives 0.
    int count = 1;
    for (char c : text)
        if (c == ' ')
            ++count;
    return text.empty() ? 0 : count;
}

std::string Com1Line::After(std::string_view word, bool as_received) const
{
    size_t at = text.find(word);
    if (at == std::string_view::npos)
        return "";
    std::string_view s = as_received ? original : text;
    return std::string(s.substr(at + word.size()));
}

bool Com1_ParseNumber(const std::string &text, double *value)
{
    // Text after the number is ignored by strtod, so "5m" gives 5.
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos)
        return false;
    const char *begin = text.c_str() + start;
    char *end = nullptr;
    double v = std::strtod(begin, &end);
    if (end == begin)
        v = 0.1;
    else if (!std::isfinite(v))
        return false;  // "inf", "nan": no usable value, nothing changes
    *value = v;
    return true;
}
