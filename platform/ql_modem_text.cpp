/*
 * Parses the text forms the modem services answer in: host "key=value" files, a one-line signal
 * reading, a SIM state word and AT command replies. The line-based parsers split on newlines, trim
 * blanks and carriage returns with Trim, and inspect one line at a time. The functions keep no
 * state and write their outputs only when they succeed.
 */
#include "platform/ql_modem_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ql_modem.h"

namespace {

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Accepts only a whole decimal word within plus or minus 100000, so "-71dBm" fails because end
// must reach the NUL. The empty check matters because strtol on "" leaves end at a NUL and would
// report 0.
bool ParseInt(const std::string &word, int *out)
{
    if (word.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(word.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v < -100000 || v > 100000)
        return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

bool ModemText_Value(const std::string &text, const char *key, std::string *value)
{
    size_t start = 0;
    size_t key_len = std::strlen(key);
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = Trim(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
        // The "=" must follow the key at once, so key "imei" does not match "imei2=5". The size
        // test keeps line[key_len] in range, and the first matching line wins.
        if (line.size() > key_len && line.compare(0, key_len, key) == 0 && line[key_len] == '=') {
            *value = Trim(line.substr(key_len + 1));
            return true;
        }
    }
    return false;
}

std::string ModemText_FirstLine(const std::string &text)
{
    return Trim(text.substr(0, text.find('\n')));
}

bool ModemText_Signal(const std::string &text, int *rssi, int *technology)
{
    std::string line = ModemText_FirstLine(text);
    size_t blank = line.find_first_of(" \t");
    if (blank == std::string::npos)
        return false;
    // "-71  7" gives rssi -71 and technology 7, since the rest is trimmed. "-71 7 x" fails because
    // "7 x" is not one number.
    return ParseInt(line.substr(0, blank), rssi) && ParseInt(Trim(line.substr(blank)), technology);
}

int ModemText_SimState(const std::string &text)
{
    std::string word = ModemText_FirstLine(text);
    // "+CPIN: READY" becomes "READY". Matching is case-sensitive, so "Ready" yields
    // E_QL_SIM_STAT_UNKNOWN.
    if (word.rfind("+CPIN:", 0) == 0)
        word = Trim(word.substr(6));
    struct {
        const char *word;
        int state;
    } const kWords[] = {
        {"absent", E_QL_SIM_STAT_NOT_INSERTED}, {"ready", E_QL_SIM_STAT_READY},   {"READY", E_QL_SIM_STAT_READY},
        {"pin", E_QL_SIM_STAT_PIN_REQ},         {"SIM PIN", E_QL_SIM_STAT_PIN_REQ}, {"puk", E_QL_SIM_STAT_PUK_REQ},
        {"SIM PUK", E_QL_SIM_STAT_PUK_REQ},     {"busy", E_QL_SIM_STAT_BUSY},     {"blocked", E_QL_SIM_STAT_BLOCKED},
    };
    for (const auto &w : kWords)
        if (word == w.word)
            return w.state;
    return E_QL_SIM_STAT_UNKNOWN;
}

bool ModemText_AtAnswer(const std::string &reply, const char *prefix, std::string *answer)
{
    size_t plen = std::strlen(prefix);
    bool found = false;
    size_t start = 0;
    while (start < reply.size()) {
        size_t nl = reply.find('\n', start);
        std::string line = Trim(reply.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        start = nl == std::string::npos ? reply.size() : nl + 1;
        // Blank lines and the command echo are skipped.
        if (line.empty() || line.rfind("AT", 0) == 0)
            continue;
        // An error line fails the reply even after an answer was found.
        if (line == "ERROR" || line.rfind("+CME ERROR", 0) == 0)
            return false;
        if (line == "OK")
            return found;
        // Only the first matching line is kept; for "AT+CSQ\r\n+CSQ: 20,99\r\n\r\nOK" the answer
        // is "20,99".
        if (found)
            continue;
        if (plen == 0) {
            *answer = line;
            found = true;
        } else if (line.compare(0, plen, prefix) == 0) {
            *answer = Trim(line.substr(plen));
            found = true;
        }
    }
    return false;  // no final "OK"
}
