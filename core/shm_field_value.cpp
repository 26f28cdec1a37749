// Text form of one shared-memory field: formatting and parsing by type.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/shm_fields.h"
#include "core/ds_config.h"

namespace {

// Width of one data-stream message entry; each DS list field spans `size` consecutive entries, so
// its byte length is size * kEntrySize.
constexpr int kEntrySize = static_cast<int>(sizeof(DSMsgEntry));

// Bytes the field occupies inside its item.
int FieldBytes(const ShmField &f)
{
    // Widths follow the stored layout: IP4 is four 4-byte ints (16) and MAC is six 4-byte ints
    // (24). Text and Bytes take `size` bytes, and the DS list types take `size` entries. Format
    // and Parse compare this width against item_size before touching memory.
    switch (f.type) {
    case ShmFieldType::U8:
    case ShmFieldType::I8:
    case ShmFieldType::Char:
    case ShmFieldType::DSType: return 1;
    case ShmFieldType::U16: return 2;
    case ShmFieldType::I32:
    case ShmFieldType::U32:
    case ShmFieldType::F32: return 4;
    case ShmFieldType::F64: return 8;
    case ShmFieldType::IP4: return 16;
    case ShmFieldType::MAC: return 24;
    case ShmFieldType::Text:
    case ShmFieldType::Bytes: return f.size;
    case ShmFieldType::DSIds:
    case ShmFieldType::DSIntervals:
    case ShmFieldType::DSEnables: return f.size * kEntrySize;
    }
    return 0;
}

// Copies through memcpy, so a field at any offset inside the item can be read without an alignment
// requirement on `p`.
template <typename T>
T Load(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void Store(uint8_t *p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Shortest text that reads back as the same value, always with a point or an
// exponent so that it reads as a number with a fraction.
template <typename T>
std::string FloatText(T v)
{
    // NaN and infinities are given fixed words that strtod in ParseDouble reads back, so they
    // survive a Format then Parse round trip.
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buffer[64];
    // to_chars with no format gives the shortest text that reads back exactly; 64 bytes is ample
    // for a double.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string text(buffer, result.ptr);
    // A whole value such as 5.0 comes out as "5" and becomes "5.0"; "1e+20" already has an
    // exponent and is left alone.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// Stops at the first NUL or after `size` bytes. A backslash is doubled, and control bytes and
// bytes from 0x7f up become \xNN, so the result is printable ASCII. For example, the bytes 'A',
// 0x09 become "A\x09".
std::string EscapedText(const uint8_t *p, size_t size)
{
    std::string out;
    for (size_t i = 0; i < size && p[i]; ++i) {
        unsigned char c = p[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The inverse of EscapedText; false on a broken escape.
bool UnescapeText(const std::string &text, std::string *out)
{
    // Only two escapes are accepted: "\\" and "\x" followed by two hex digits. Any other
    // backslash, including one at the end, fails. For example, "a\x41" gives "aA". "\x00" yields a
    // NUL byte, which the Text case of ShmField_Parse then rejects.
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            *out += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            *out += static_cast<char>(std::strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16));
            // `i` is on the backslash; adding 3 lands on the second hex digit, and the loop's ++i
            // moves past it.
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

// Base 0 also accepts "0x1f" as 31, and a leading 0 means octal ("010" is 8). errno catches a
// number too large for long. *end must be the terminator, so trailing text fails. min and max are
// inclusive.
bool ParseLong(const std::string &text, long min, long max, long *value)
{
    // Without this check strtol would accept "" as 0, because `end` would already point at the
    // terminator.
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (errno || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// Rejects empty text for the same reason as ParseLong; it checks no range, so the F32 case narrows
// whatever double was read.
bool ParseDouble(const std::string &text, double *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno == ERANGE || *end != '\0')
        return false;
    *value = v;
    return true;
}

// "1,2,3", ",1,2,3," (the configuration file's form) or empty; spaces allowed.
bool SplitList(const std::string &text, std::vector<std::string> *values)
{
    // Spaces are removed first. Then one leading and one trailing comma are dropped, and an empty
    // remainder is an empty list that counts as success. For example, ",1,2,3," gives begin 1 and
    // end 6, so the values are "1", "2", "3"; "1,,2" fails on the empty middle value.
    values->clear();
    std::string current;
    std::string cleaned;
    for (char c : text)
        if (c != ' ')
            cleaned += c;
    size_t begin = 0, end = cleaned.size();
    if (begin < end && cleaned[begin] == ',')
        ++begin;
    if (end > begin && cleaned[end - 1] == ',')
        --end;
    if (begin >= end)
        return true;
    size_t at = begin;
    // After the last value `at` becomes end + 1 and the loop ends. A comma found past `end` is the
    // stripped trailing one, so it is clamped to `end`.
    while (at <= end) {
        size_t comma = cleaned.find(',', at);
        if (comma == std::string::npos || comma > end)
            comma = end;
        std::string v = cleaned.substr(at, comma - at);
        if (v.empty())
            return false;
        values->push_back(v);
        at = comma + 1;
    }
    return true;
}

// The group names that DSType accepts are taken from the TCP output's group list.
const DSGroupInfo *GroupsAll(int *count)
{
    return DS_GroupsOfKind(DS_OUTPUT_TCP, count);
}

// For example, Range(0, 255) gives "0..255".
std::string Range(long min, long max)
{
    return std::to_string(min) + ".." + std::to_string(max);
}

}  // namespace

// Text and Bytes show their byte count, and DS lists show their entry capacity, so a listing tells
// how much a field holds.
std::string ShmField_TypeName(const ShmField &f)
{
    switch (f.type) {
    case ShmFieldType::U8: return "u8";
    case ShmFieldType::I8: return "i8";
    case ShmFieldType::U16: return "u16";
    case ShmFieldType::I32: return "i32";
    case ShmFieldType::U32: return "u32";
    case ShmFieldType::F32: return "f32";
    case ShmFieldType::F64: return "f64";
    case ShmFieldType::Char: return "char";
    case ShmFieldType::Text: return "text " + std::to_string(f.size);
    case ShmFieldType::IP4: return "ip4";
    case ShmFieldType::MAC: return "mac";
    case ShmFieldType::Bytes: return "hex " + std::to_string(f.size);
    case ShmFieldType::DSIds: return "message IDs, up to " + std::to_string(f.size);
    case ShmFieldType::DSIntervals: return "interval codes, up to " + std::to_string(f.size);
    case ShmFieldType::DSEnables: return "enables 0/1, up to " + std::to_string(f.size);
    case ShmFieldType::DSType: return "group type 1..10 or NMEA, EPH, R23, R30, R32, CMR, BINEX, QX, WEATHER, CUSTOM";
    }
    return "?";
}

std::string ShmField_Format(const ShmField &f, const uint8_t *item, size_t item_size)
{
    // Any field whose end would pass item_size is reported as text instead of being read. For
    // example, a 33-byte Text at offset 100 needs item_size of at least 133.
    if (f.offset < 0 || static_cast<size_t>(f.offset + FieldBytes(f)) > item_size)
        return "(outside the item)";
    const uint8_t *p = item + f.offset;
    char buffer[64];
    switch (f.type) {
    case ShmFieldType::U8: return std::to_string(p[0]);
    // The byte is read as signed, so 0xff shows as "-1".
    case ShmFieldType::I8: return std::to_string(static_cast<int8_t>(p[0]));
    case ShmFieldType::U16: return std::to_string(Load<uint16_t>(p));
    case ShmFieldType::I32: return std::to_string(Load<int32_t>(p));
    case ShmFieldType::U32: return std::to_string(Load<uint32_t>(p));
    case ShmFieldType::F32: return FloatText(Load<float>(p));
    case ShmFieldType::F64: return FloatText(Load<double>(p));
    // A zero byte shows as empty text, which Parse stores back as zero.
    case ShmFieldType::Char: return p[0] ? EscapedText(p, 1) : "";
    case ShmFieldType::Text: return EscapedText(p, static_cast<size_t>(f.size));
    case ShmFieldType::IP4:
        std::snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", Load<int32_t>(p), Load<int32_t>(p + 4), Load<int32_t>(p + 8),
                      Load<int32_t>(p + 12));
        return buffer;
    case ShmFieldType::MAC: {
        std::string out;
        for (int i = 0; i < 6; ++i) {
            // Only the low byte of each of the six ints is shown, as two hex digits separated by
            // colons.
            std::snprintf(buffer, sizeof buffer, "%s%02x", i ? ":" : "", Load<int32_t>(p + 4 * i) & 0xff);
            out += buffer;
        }
        return out;
    }
    case ShmFieldType::Bytes: {
        std::string out;
        for (int i = 0; i < f.size; ++i) {
            std::snprintf(buffer, sizeof buffer, "%02x", p[i]);
            out += buffer;
        }
        return out;
    }
    // Each entry's MsgID is tested even when listing intervals or enables, so all three lists end
    // together. For example, IDs 1005, 1077, 0 give "1005,1077" for DSIds. Interval codes are read
    // as signed bytes and enables as unsigned.
    case ShmFieldType::DSIds:
    case ShmFieldType::DSIntervals:
    case ShmFieldType::DSEnables: {
        // Entries up to the first empty slot, as the configuration file lists them.
        std::string out;
        for (int i = 0; i < f.size; ++i) {
            const uint8_t *entry = p + i * kEntrySize;
            uint16_t id = Load<uint16_t>(entry + offsetof(DSMsgEntry, MsgID));
            if (id == 0)
                break;
            long v = f.type == ShmFieldType::DSIds ? id
                     : f.type == ShmFieldType::DSIntervals
                         ? static_cast<int8_t>(entry[offsetof(DSMsgEntry, Interval)])
                         : entry[offsetof(DSMsgEntry, Enable)];
            out += (out.empty() ? "" : ",") + std::to_string(v);
        }
        return out;
    }
    // The type is always shown as a number, even though Parse also accepts group names.
    case ShmFieldType::DSType: return std::to_string(static_cast<int8_t>(p[0]));
    }
    return "";
}

int ShmField_Parse(const ShmField &f, const std::string &text, uint8_t *item, size_t item_size, std::string *error,
                   bool terminated_text)
{
    // A null `error` is redirected to a local string, so the later assignments need no null
    // checks.
    std::string ignored;
    if (!error)
        error = &ignored;
    if (f.offset < 0 || static_cast<size_t>(f.offset + FieldBytes(f)) > item_size) {
        *error = "the field lies outside its item";
        return -1;
    }
    uint8_t *p = item + f.offset;
    long v = 0;
    double d = 0;
    switch (f.type) {
    case ShmFieldType::U8:
    case ShmFieldType::I8:
    case ShmFieldType::U16:
    case ShmFieldType::I32:
    case ShmFieldType::U32: {
        // The bounds depend on the type; U8 keeps the default 0..255. Both U8 and I8 end in a
        // single byte, so "-1" for an I8 is stored as 0xff.
        long min = 0, max = 255;
        if (f.type == ShmFieldType::I8)
            min = -128, max = 127;
        else if (f.type == ShmFieldType::U16)
            max = 65535;
        else if (f.type == ShmFieldType::I32)
            min = INT32_MIN, max = INT32_MAX;
        else if (f.type == ShmFieldType::U32)
            max = UINT32_MAX;
        // Because ParseLong uses base 0, "0x10" is accepted here as 16.
        if (!ParseLong(text, min, max, &v)) {
            *error = "needs a whole number in " + Range(min, max);
            return -1;
        }
        if (f.type == ShmFieldType::U8 || f.type == ShmFieldType::I8)
            p[0] = static_cast<uint8_t>(v);
        else if (f.type == ShmFieldType::U16)
            Store<uint16_t>(p, static_cast<uint16_t>(v));
        else if (f.type == ShmFieldType::I32)
            Store<int32_t>(p, static_cast<int32_t>(v));
        else
            Store<uint32_t>(p, static_cast<uint32_t>(v));
        return 0;
    }
    case ShmFieldType::F32:
    case ShmFieldType::F64:
        if (!ParseDouble(text, &d)) {
            *error = "needs a number";
            return -1;
        }
        if (f.type == ShmFieldType::F32)
            Store<float>(p, static_cast<float>(d));
        else
            Store<double>(p, d);
        return 0;
    case ShmFieldType::Char: {
        std::string raw;
        // After unescaping, at most one byte may remain; an empty text stores zero.
        if (!UnescapeText(text, &raw) || raw.size() > 1) {
            *error = "needs one character";
            return -1;
        }
        p[0] = raw.empty() ? 0 : static_cast<uint8_t>(raw[0]);
        return 0;
    }
    case ShmFieldType::Text: {
        std::string raw;
        if (!UnescapeText(text, &raw)) {
            *error = "broken escape (use \\\\ or \\xNN)";
            return -1;
        }
        // With terminated_text, one byte is kept for the NUL, so a 33-byte field takes 32
        // characters; callers passing false may fill all 33. An embedded NUL is refused because
        // Format would stop at it.
        size_t room = static_cast<size_t>(f.size) - (terminated_text ? 1 : 0);
        if (raw.size() > room || raw.find('\0') != std::string::npos) {
            *error = "text too long: the field holds " + std::to_string(room) + " characters";
            return -1;
        }
        // The field is zeroed first, so a shorter new value leaves no tail of the old one.
        std::memset(p, 0, static_cast<size_t>(f.size));
        std::memcpy(p, raw.data(), raw.size());
        return 0;
    }
    case ShmFieldType::IP4: {
        int parts[4];
        char tail = 0;
        // The trailing %c only matches if something follows the fourth number, which makes the
        // count 5 and rejects the text. A minus sign gets through sscanf but is caught by the
        // range loop.
        if (std::sscanf(text.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) {
            *error = "needs a dotted address such as 192.168.1.8";
            return -1;
        }
        for (int part : parts)
            if (part < 0 || part > 255) {
                *error = "address parts are 0..255";
                return -1;
            }
        for (int i = 0; i < 4; ++i)
            Store<int32_t>(p + 4 * i, parts[i]);
        return 0;
    }
    case ShmFieldType::MAC: {
        unsigned parts[6];
        char tail = 0;
        // Same trailing-%c check as IP4; %x accepts any size, so values above ff are refused just
        // below.
        if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
                        &parts[5], &tail) != 6) {
            *error = "needs six hex bytes such as 00:1e:c0:5a:21:07";
            return -1;
        }
        for (unsigned part : parts)
            if (part > 255) {
                *error = "MAC bytes are 00..ff";
                return -1;
            }
        // Each byte goes into its own 32-bit int, which is the layout Format reads the low byte
        // from.
        for (int i = 0; i < 6; ++i)
            Store<int32_t>(p + 4 * i, static_cast<int32_t>(parts[i]));
        return 0;
    }
    case ShmFieldType::Bytes: {
        std::vector<uint8_t> bytes;
        std::string digits;
        // Spaces, colons and dashes are dropped before pairing digits. For example, "de:ad be"
        // becomes "deadbe", which is 3 bytes.
        for (char c : text)
            if (c != ' ' && c != ':' && c != '-')
                digits += c;
        if (digits.size() % 2) {
            *error = "needs hex bytes";
            return -1;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[i + 1]))) {
                *error = "needs hex bytes";
                return -1;
            }
            bytes.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
        }
        // Text shorter than the field overwrites only the leading bytes; the rest of the field
        // keeps its old contents.
        if (bytes.size() > static_cast<size_t>(f.size)) {
            *error = std::to_string(bytes.size()) + " bytes given, the field has " + std::to_string(f.size);
            return -1;
        }
        std::memcpy(p, bytes.data(), bytes.size());
        return 0;
    }
    case ShmFieldType::DSIds:
    case ShmFieldType::DSIntervals:
    case ShmFieldType::DSEnables: {
        std::vector<std::string> values;
        if (!SplitList(text, &values)) {
            *error = "needs comma-separated numbers";
            return -1;
        }
        if (values.size() > static_cast<size_t>(f.size)) {
            *error = std::to_string(values.size()) + " values given, the group holds " + std::to_string(f.size);
            return -1;
        }
        // IDs are 1..65535 because an ID of 0 marks the end of the list. Interval codes fit a
        // signed byte, and enables are 0 or 1.
        long min = 0, max = 65535;
        if (f.type == ShmFieldType::DSIntervals)
            min = -128, max = 127;
        else if (f.type == ShmFieldType::DSEnables)
            max = 1;
        std::vector<long> numbers;
        for (const std::string &value : values) {
            if (!ParseLong(value, min, max, &v) || (f.type == ShmFieldType::DSIds && v == 0)) {
                *error = "'" + value + "' is not in " + (f.type == ShmFieldType::DSIds ? Range(1, max) : Range(min, max));
                return -1;
            }
            numbers.push_back(v);
        }
        // For IDs, every slot past the list is zeroed. For intervals and enables, only the first
        // numbers.size() slots change. For example, in a 4-entry group "1005,1077" clears the
        // MsgID of slots 3 and 4, while intervals "1,2" leave slots 3 and 4 as they were.
        for (int i = 0; i < f.size; ++i) {
            uint8_t *entry = p + i * kEntrySize;
            bool given = static_cast<size_t>(i) < numbers.size();
            if (f.type == ShmFieldType::DSIds) {
                // The list ends at the first empty slot: the IDs given are the whole group.
                Store<uint16_t>(entry + offsetof(DSMsgEntry, MsgID), given ? static_cast<uint16_t>(numbers[i]) : 0);
            } else if (given) {
                entry[f.type == ShmFieldType::DSIntervals ? offsetof(DSMsgEntry, Interval) : offsetof(DSMsgEntry, Enable)] =
                    static_cast<uint8_t>(numbers[i]);
            }
        }
        return 0;
    }
    // A name is tried first, compared without case against the keys of the TCP groups, and that
    // group's type is stored. Otherwise a number from 0 to 10 is stored as it stands.
    case ShmFieldType::DSType: {
        int count = 0;
        const DSGroupInfo *groups = GroupsAll(&count);
        for (int i = 0; i < count; ++i)
            if (strcasecmp(groups[i].key, text.c_str()) == 0) {
                p[0] = static_cast<uint8_t>(groups[i].type);
                return 0;
            }
        if (!ParseLong(text, 0, 10, &v)) {
            *error = "needs a group type 1..10 or a group name (NMEA, EPH, R23, R30, R32, CMR, BINEX, QX, WEATHER, CUSTOM)";
            return -1;
        }
        p[0] = static_cast<uint8_t>(v);
        return 0;
    }
    }
    *error = "unknown field type";
    return -1;
}
