// Framing of COM1 chunks into command lines.
#include <cstring>
#include <vector>

#include "command/com1.h"
#include "update/serial_update.h"

int Com1_InterpretLine(const char *lower, const char *original, int length);

// Folds ASCII upper-case letters to lower case in place over exactly length bytes, leaving all
// other bytes alone. It returns -1 only for null text and 1 otherwise.
int A2a_func(char *text, int length)
{
    if (!text)
        return -1;
    for (int i = 0; i < length; ++i)
        if (text[i] >= 'A' && text[i] <= 'Z')
            text[i] = static_cast<char>(text[i] - 'A' + 'a');
    return 1;
}

// Looks for the first CR LF within the first 513 bytes, or within length if that is smaller. It
// returns the line length including both bytes, so "ab\r\n" gives 4, and -1 when no CR LF is
// found.
int get_enterline_len(const char *text, int length)
{
    if (!text)
        return -1;
    int limit = length < 513 ? length : 513;
    for (int i = 0; i + 1 < limit; ++i)
        if (text[i] == '\r' && text[i + 1] == '\n')
            return i + 2;
    return -1;
}

int Com1_SplitLines(const char *text, int length, void (*each)(int start, int length, void *context), void *context)
{
    if (!text || length <= 0)
        return 0;
    int lines = 0;
    int start = 0;
    // Text after the last CR LF is never reported, so a chunk without any terminator yields no
    // lines. The extra ++i below steps over the LF.
    for (int i = 0; i + 1 < length; ++i) {
        if (text[i] != '\r' || text[i + 1] != '\n')
            continue;
        each(start, i - start, context);
        ++lines;
        start = i + 2;
        ++i;
    }
    return lines;
}

namespace {

struct ChunkContext {
    char *text;
    void (*each)(int result);
    int result;
};

void InterpretOne(int start, int length, void *context)
{
    auto *c = static_cast<ChunkContext *>(context);
    if (length <= 0) {
        if (c->result == -1)
            c->result = 0;  // an empty line is complete and asks for nothing
        return;
    }
    char *line = c->text + start;
    // The copy is taken before lower-casing, so the interpreter still gets the line with its case
    // as received.
    std::vector<char> original(line, line + length);
    A2a_func(line, length);
    c->result = Com1_InterpretLine(line, original.data(), length);
    if (c->each)
        c->each(c->result);
}

}  // namespace

int Com1_DecodeChunk(char *text, int length, void (*each)(int result))
{
    if (!text || length <= 0)
        return -1;
    // While the update flag is set, the whole chunk goes to the interpreter unsplit and not
    // lower-cased, as both the lower and the original text.
    if (EC20_upflag) {
        int result = Com1_InterpretLine(text, text, length);
        if (each)
            each(result);
        return result;
    }
    // The result starts at -1, so an empty line only sets 0 when no line has been interpreted yet.
    // The value returned is that of the last non-empty line, or -1 for a chunk without CR LF.
    ChunkContext context{text, each, -1};
    Com1_SplitLines(text, length, InterpretOne, &context);
    return context.result;
}
