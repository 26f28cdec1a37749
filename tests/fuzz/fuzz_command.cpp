// Parsers of what controllers, the radio and the cloud send: COM1 line
// framing and the line's words and numbers, the "$$" radio frames, the cloud
// frame assembler and version texts.  The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command/com1.h"
#include "command/com1_line.h"
#include "command/radio_msg.h"
#include "net/zaz_frame.h"

namespace {

struct Lines {
    const char *text;
    int total;
};

void CheckLine(int start, int length, void *context)
{
    auto *l = static_cast<Lines *>(context);
    if (start < 0 || length < 0 || start + length + 2 > l->total)
        __builtin_trap();
    std::string lower(l->text + start, static_cast<size_t>(length));
    std::string original = lower;
    A2a_func(lower.data(), length);
    Com1Line line{lower, original};
    int count = line.TokenCount();
    for (int n = 0; n <= count + 1; ++n)
        if (line.Token(n).size() > lower.size() || line.Token(n, true).size() > original.size())
            __builtin_trap();
    double value = 0;
    for (const char *word : {"set antheight", "set rtkfreq ", "tst ins stat "})
        Com1_ParseNumber(line.After(word), &value);
}

ZAZMessage g_record;
uint8_t g_history[3];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *body = data + 1;
    size_t length = size - 1;
    switch (data[0] % 4) {
    case 0: {
        std::vector<char> text(body, body + length);
        Lines lines{text.data(), static_cast<int>(text.size())};
        Com1_SplitLines(text.data(), static_cast<int>(text.size()), CheckLine, &lines);
        int n = get_enterline_len(text.data(), static_cast<int>(text.size()));
        if (n > static_cast<int>(text.size()) || n > 513)
            __builtin_trap();
        break;
    }
    case 1:
        for (int type = 0; type <= 9; ++type)
            DecodeRadioMessage(body, length, type);
        break;
    case 2:
        std::memset(&g_record, 0, sizeof g_record);
        std::memset(g_history, 0, sizeof g_history);
        for (size_t i = 0; i < length; ++i) {
            DecodeZAZFormatMsg(body[i], &g_record, g_history);
            if (g_record.count < 0 || g_record.count > ZAZ_FRAME_MAX)
                __builtin_trap();
        }
        break;
    default: {
        std::string text(reinterpret_cast<const char *>(body), length);
        get_vercode_1(text.c_str());
        std::vector<uint8_t> out(length + 32);
        EncodeM318Info(text.data(), text.size(), out.data(), out.size());
        break;
    }
    }
    return 0;
}
