// Framing of the Bluetooth and OTG command channels.
#include <cstring>
#include <string_view>

#include "command/channel_cmd.h"
#include "bluetooth/bt_diff_output.h"
#include "core/log.h"

int Channel_Interpret(CommandChannel *channel, const char *line, int length);

namespace {

// Kept static rather than on a thread stack because each one takes 60 rows of 1349 bytes, about 81
// KB; the index is channel->kind.
ChannelLines g_lines[2];  // one per channel: each is decoded by one thread only

// Result example: lines giving 5, -2, 3 return -2, while lines giving 5, 3 return 3.
int Decode(CommandChannel *channel, const char *bytes, int length, ForwardBuffer *forward)
{
    if (!bytes || length <= 0 || !forward)
        return 0;
    ChannelLines &lines = g_lines[channel->kind];
    mysplit_line(bytes, length, &lines);
    // Cleared for each chunk, so the follow-up sends a "$$VD" frame only when this chunk took one.
    channel->vd_new = 0;
    int last = 0, last_negative = 0;
    bool negative = false;
    for (int i = 0; i < lines.count; ++i) {
        int n = lines.length[i];
        // Rewritten before interpretation, so the interpreter and the board both see
        // "com2"/"com3"; the capacity is the size of a row of lines.text.
        Channel_ReplaceWords(lines.text[i], &n, CHANNEL_LINE_MAX + 1);
        last = Channel_Interpret(channel, lines.text[i], n);
        if (last > CHANNEL_CONSUMED) {
            // A line that does not fit is dropped, but the later lines of the chunk are still
            // interpreted and may still fit.
            if (Forward_Append(forward, lines.text[i], n) < 0)
                LOG_ERROR("forward buffer full: line of %d bytes not sent to the board", n);
            else if (channel->kind == CHANNEL_BT && DiffOutput_IsLogLine(lines.text[i], n))
                channel->message_list_request = 1;
        }
        if (last < 0) {
            last_negative = last;
            negative = true;
        }
    }
    return negative ? last_negative : last;
}

}  // namespace

int mysplit_line(const char *text, int length, ChannelLines *lines)
{
    lines->count = 0;
    if (!text || length <= 0)
        return 0;
    int start = 0;
    for (int i = 0; i + 1 < length; ++i) {
        if (text[i] != '\r' || text[i + 1] != '\n')
            continue;
        // n counts the CR LF: in "ab\r\ncd\r\n" the match at i=2 gives n=4 and start=4, and the
        // match at i=6 gives n=4 again.
        int n = i + 2 - start;
        // Checked before the length test, so any CR LF after the 60th stored line ends the split.
        if (lines->count >= CHANNEL_LINES_MAX) {
            LOG_ERROR("more than %d lines in one chunk: the rest is not handled", CHANNEL_LINES_MAX);
            break;
        }
        // An overlong line is skipped, but start still moves past it, so the next line begins in
        // the right place.
        if (n > CHANNEL_LINE_MAX) {
            LOG_ERROR("line of %d bytes (more than %d) not handled", n, CHANNEL_LINE_MAX);
        } else {
            std::memcpy(lines->text[lines->count], text + start, static_cast<size_t>(n));
            lines->text[lines->count][n] = '\0';
            lines->length[lines->count] = n;
            ++lines->count;
        }
        start = i + 2;
        // Steps over the LF just matched so it is not tested as the start of another CR LF.
        ++i;
    }
    return lines->count;
}

int StrReplace(char *text, int *length, int capacity, const char *word, const char *replacement)
{
    if (!text || !length || !word || !replacement || *word == '\0')
        return 0;
    // Only the first *length bytes are searched, so a NUL inside the line does not end the search.
    std::string_view s(text, static_cast<size_t>(*length));
    size_t at = s.find(word);
    if (at == std::string_view::npos)
        return 0;
    size_t w = std::strlen(word), r = std::strlen(replacement);
    // Example: "set radio on\r\n" (14 bytes) with "radio" to "com3" gives 14 - 5 + 4 = 13; the +1
    // below keeps room for the NUL.
    size_t result = s.size() - w + r;
    if (result + 1 > static_cast<size_t>(capacity))
        return 0;
    // memmove because the tail moves within the same buffer; it is shifted before the replacement
    // is copied over the gap.
    std::memmove(text + at + r, text + at + w, s.size() - at - w);
    std::memcpy(text + at, replacement, r);
    text[result] = '\0';
    *length = static_cast<int>(result);
    return 1;
}

void Channel_ReplaceWords(char *line, int *length, int capacity)
{
    // Only the first matching rule applies, once: a line holding both "gprs" and "radio" keeps
    // "radio".
    if (StrReplace(line, length, capacity, "gprs", "com2"))
        return;
    if (StrReplace(line, length, capacity, "bluetooth", "com2"))
        return;
    StrReplace(line, length, capacity, "radio", "com3");
}

int Forward_Append(ForwardBuffer *forward, const char *line, int length)
{
    if (length <= 0)
        return 0;
    // The buffer collects every forwarded line of a chunk; BT_HandleCommand resets its length
    // before each chunk.
    if (forward->length < 0 || forward->length + length > CHANNEL_FORWARD_SIZE)
        return -1;
    std::memcpy(forward->text + forward->length, line, static_cast<size_t>(length));
    forward->length += length;
    // text has one byte beyond CHANNEL_FORWARD_SIZE, so a full buffer still takes its NUL.
    forward->text[forward->length] = '\0';
    return 0;
}

int DecodeBtMessagePara(const char *bytes, int length, ForwardBuffer *forward)
{
    return Decode(&BtCommand, bytes, length, forward);
}

int DecodeOtgMessagePara(const char *bytes, int length, ForwardBuffer *forward)
{
    return Decode(&OtgCommand, bytes, length, forward);
}
