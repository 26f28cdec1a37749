/*
 * Looks through one received UART2 chunk for each known text with a byte-wise substring search, in
 * a fixed order that is also the order of the results. Each text counts once, at its first
 * occurrence. Radio frames are stored only when DecodeRadioMessage accepts them from that
 * position. Entries hold offsets into the chunk plus any extracted text or arguments. Once the
 * caller's array is full, every later text is dropped without notice.
 */
#include "panel/display_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "command/radio_msg.h"

namespace {

// The search state: count never exceeds max, and out[0..count) are the entries filled so far.
struct Scan {
    const uint8_t *data;
    size_t length;
    DisplayText *out;
    int max;
    int count;
};

// Position of the first occurrence, or npos.
size_t Find(const Scan &s, const char *word)
{
    size_t n = std::strlen(word);
    const void *at = memmem(s.data, s.length, word, n);
    return at ? static_cast<size_t>(static_cast<const uint8_t *>(at) - s.data) : std::string::npos;
}

// Returns null when the array is full. The entry is zeroed, so text, params, loader and radio_type
// read empty or 0 unless a recogniser sets them.
DisplayText *Add(Scan &s, int kind, size_t start, size_t length)
{
    if (s.count >= s.max)
        return nullptr;
    DisplayText *t = &s.out[s.count++];
    std::memset(t, 0, sizeof *t);
    t->kind = kind;
    t->start = start;
    t->length = length;
    return t;
}

// Returns true whenever the word is present, even if the full array kept nothing.
bool Plain(Scan &s, const char *word, int kind)
{
    size_t at = Find(s, word);
    if (at == std::string::npos)
        return false;
    Add(s, kind, at, std::strlen(word));
    return true;
}

// Copies up to n bytes from `from` (fewer when the chunk ends), NUL-terminated.
void Take(const Scan &s, size_t from, size_t n, char *to)
{
    // Callers pass at most 10 bytes into text[16] and 3 into params[4], so the terminator always
    // fits.
    size_t i = 0;
    for (; i < n && from + i < s.length; ++i)
        to[i] = static_cast<char>(s.data[from + i]);
    to[i] = '\0';
}

void StaticOn(Scan &s)
{
    static const char kWords[] = "set static on";
    size_t at = Find(s, kWords);
    if (at == std::string::npos)
        return;
    DisplayText *t = Add(s, DT_STATIC_ON, at, sizeof kWords - 1);
    if (!t)
        return;
    // The defaults are set before any parsing, so a bare "set static on" carries 1.0, 1, 1.
    t->rate = 1.0f;
    t->interval = 1;
    t->next = 1;
    size_t after = at + sizeof kWords - 1;
    // Arguments count as present when any byte other than '\r' follows the words.
    if (after >= s.length || s.data[after] == '\r')
        return;
    t->has_args = 1;
    char line[128];
    size_t n = 0;
    for (size_t i = at; i < s.length && n < sizeof line - 1 && s.data[i] != '\r' && s.data[i] != '\n' && s.data[i];
         ++i)
        line[n++] = static_cast<char>(s.data[i]);
    line[n] = '\0';
    float rate = 1.0f;
    int interval = 1, next = 1;
    // The line stops at CR, LF, NUL or 127 characters. Fields sscanf cannot match keep their
    // defaults: "set static on 5" gives rate 5, interval 1, next 1.
    std::sscanf(line, "set static on %f %d %d", &rate, &interval, &next);
    t->rate = rate;
    t->interval = interval;
    t->next = next;
}

void Version(Scan &s, const char *word, int kind)
{
    size_t at = Find(s, word);
    if (at == std::string::npos)
        return;
    DisplayText *t = Add(s, kind, at, std::strlen(word));
    if (!t)
        return;
    Take(s, at + std::strlen(word), 6, t->text);
    // The radio type is searched for anywhere in the chunk, and K37 is tried before K31.
    if (kind == DT_RADIO_VERSION)
        t->radio_type = Find(s, "K37") != std::string::npos ? 37 : Find(s, "K31") != std::string::npos ? 31 : 0;
}

// A radio frame: valid by its check byte; the channel text and parameters at
// the given offsets from its start.
void Frame(Scan &s, const char *word, int kind, int check_type, size_t frame_length, size_t text_at, size_t text_n,
           size_t params_at)
{
    // Only the first occurrence is checked: if that frame fails its check, no entry is made even
    // when a valid copy follows. A frame_length of 0 takes the rest of the chunk, and the length
    // is cut when the chunk ends early.
    size_t at = Find(s, word);
    if (at == std::string::npos)
        return;
    if (!DecodeRadioMessage(s.data + at, s.length - at, check_type))
        return;
    DisplayText *t = Add(s, kind, at, frame_length ? frame_length : s.length - at);
    if (!t)
        return;
    if (t->start + t->length > s.length)
        t->length = s.length - t->start;
    if (text_n)
        Take(s, at + text_at, text_n, t->text);
    if (params_at)
        Take(s, at + params_at, 3, t->params);
}

// The identity stored is the first in table order found anywhere in the chunk, not the first by
// position. The loop returns after that match even when the array was full.
void Loader(Scan &s)
{
    if (Find(s, "$$SS") == std::string::npos)
        return;
    static const struct {
        const char *id;
        int code;
    } kIds[] = {{"R714", 714}, {"R745", 745}, {"R583", 583}, {"R636", 636}, {"R769", 769}};
    for (const auto &id : kIds) {
        size_t at = Find(s, id.id);
        if (at == std::string::npos)
            continue;
        DisplayText *t = Add(s, DT_LOADER_ID, at, 4);
        if (t)
            t->loader = id.code;
        return;
    }
}

}  // namespace

// A null pointer or a max of 0 or less gives 0, and an empty chunk matches nothing. Results follow
// the order of the calls below.
int Display_ParseText(const uint8_t *chunk, size_t length, DisplayText *out, int max)
{
    if (!chunk || !out || max <= 0)
        return 0;
    Scan s{chunk, length, out, max, 0};
    Plain(s, "FORMATNANDFLASH\r\n", DT_FORMAT_CARD);
    StaticOn(s);
    Plain(s, "set static off", DT_STATIC_OFF);
    Plain(s, "tst wifi up\r\n", DT_WIFI_UP);
    Plain(s, "tst wifi down\r\n", DT_WIFI_DOWN);
    Plain(s, "freset\r\n", DT_FRESET);
    Plain(s, "exit auto start\r\n", DT_EXIT_AUTO_START);
    Plain(s, "set auto start\r\n", DT_SET_AUTO_START);
    Version(s, "VERSION:", DT_PANEL_VERSION);
    Version(s, "Version:", DT_RADIO_VERSION);
    Plain(s, "set turn on relay", DT_RELAY_ON);
    Plain(s, "set datalink radio on", DT_RADIO_ON);
    Plain(s, "set turn off relay", DT_RELAY_OFF);
    Plain(s, "set datalink radio off", DT_RADIO_OFF);
    // "$$0000": channel text at 7, parameters at 14..16; passed on whole.
    Frame(s, "$$0000", DT_RADIO_CONFIG, RADIO_FRAME_CONFIG, 0, 7, 7, 14);
    Frame(s, "$$SR", DT_RADIO_SR, RADIO_FRAME_SR, 8, 0, 0, 0);
    Frame(s, "$$RS", DT_RADIO_RS, RADIO_FRAME_RS_UART2, 8, 0, 10, 0);
    Frame(s, "$$SW", DT_RADIO_SW, RADIO_FRAME_SW, 17, 6, 7, 13);
    Frame(s, "$$RI", DT_RADIO_RI, RADIO_FRAME_RI, 71, 6, 7, 13);
    Loader(s);
    Plain(s, "$$SX", DT_LOADER_ACK);
    Plain(s, "$$SC", DT_LOADER_DONE);
    Plain(s, "dizoveded on", DT_DIZOVEDED_ON);
    Plain(s, "dizoveded off", DT_DIZOVEDED_OFF);
    return s.count;
}
