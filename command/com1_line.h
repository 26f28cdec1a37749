// One command line as the interpreter sees it: the lower-cased text used for
// matching and the text as received, from which values are taken (host
// names, mount points, user names and passwords keep their case).
#pragma once

#include <string>
#include <string_view>

struct Com1Line {
    std::string_view text;      // lower-cased, without CR LF
    std::string_view original;  // as received, same length

    bool Has(std::string_view word) const { return text.find(word) != std::string_view::npos; }
    bool Is(std::string_view word) const { return text == word; }
    // Token n (from 1) of the line split at single spaces: consecutive spaces
    // make empty tokens.  "" past the end.
    std::string Token(int n, bool as_received = false) const;
    int TokenCount() const;
    // The text after the first occurrence of `word` ("" when absent).
    std::string After(std::string_view word, bool as_received = false) const;
};

// Parses a decimal number the way the command set reads arguments: an empty
// text, infinity or NaN give false (nothing changes); text that is not a
// number gives 0.1.
bool Com1_ParseNumber(const std::string &text, double *value);
