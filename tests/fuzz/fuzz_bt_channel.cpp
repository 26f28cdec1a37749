// What a controller sends over Bluetooth or OTG: line framing, the word
// replacements, the choice of interception row on both channels, and the
// differential output inferred from the lines.  The first byte picks the
// stored group type.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bluetooth/bt_diff_output.h"
#include "command/channel_cmd.h"

namespace {

ChannelLines g_lines;
// Reused: the forward buffer is read only up to its length.
ForwardBuffer g_forward;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    int length = static_cast<int>(size - 1);
    int count = mysplit_line(text, length, &g_lines);
    if (count < 0 || count > CHANNEL_LINES_MAX)
        __builtin_trap();
    ForwardBuffer &forward = g_forward;
    forward.length = 0;
    forward.text[0] = '\0';
    for (int i = 0; i < count; ++i) {
        int n = g_lines.length[i];
        if (n < 2 || n > CHANNEL_LINE_MAX || g_lines.text[i][n - 2] != '\r' || g_lines.text[i][n - 1] != '\n')
            __builtin_trap();
        Channel_ReplaceWords(g_lines.text[i], &n, CHANNEL_LINE_MAX + 1);
        if (n < 2 || n > g_lines.length[i] || g_lines.text[i][n] != '\0')
            __builtin_trap();
        Channel_FindRow(CHANNEL_BT, g_lines.text[i], n);
        Channel_FindRow(CHANNEL_OTG, g_lines.text[i], n);
        int before = forward.length;
        if (Forward_Append(&forward, g_lines.text[i], n) == 0 ? forward.length != before + n
                                                              : forward.length != before)
            __builtin_trap();
        if (forward.length > CHANNEL_FORWARD_SIZE)
            __builtin_trap();
    }
    DSConfigDiff selection{};
    selection.hdr.Type = static_cast<int8_t>(data[0] % 12);
    int type = DiffOutput_Apply(&selection, forward.text, forward.length);
    if (type != selection.hdr.Type)
        __builtin_trap();
    for (const DSMsgEntry &e : selection.R23)
        if (e.Enable > 1)
            __builtin_trap();
    std::string word(text, static_cast<size_t>(length < 12 ? length : 12));
    DiffOutput_NamesWord(text, length, word.c_str());
    return 0;
}
