// Framing of COM1 chunks into command lines.
#include <cstring>
#include <vector>

#include "command/com1.h"
#include "update/serial_update.h"

int Com1_InterpretLine(const char *lower, const char *original, int length);

int A2a_func(char *text, int length)
{
    if (!text)
        return -1;
    for (int i = 0; i < length; ++i)
        if (text[i] >= 'A' && text[i] <= 'Z')
            text[i] = static_cast<char>(text[i] - 'A' + 'a');
    return 1;
}

int a2A_func(char *text, int length)
{
    if (!text)
        return -1;
    for (int i = 0; i < length; ++i)
        if (text[i] >= 'a' && text[i] <= 'z')
            text[i] = static_cast<char>(text[i] - 'a' + 'A');
    return 1;
}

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

int Com1_DecodeChunk(char *text, int length, void (*each)(int result))
{
    if (!text || length <= 0)
        return -1;
    if (EC20_upflag) {
        int result = Com1_InterpretLine(text, text, length);
        if (each)
            each(result);
        return result;
    }
    int result = -1;
    int start = 0;
    std::vector<char> original;
    for (int i = 0; i + 1 < length; ++i) {
        if (text[i] != '\r' || text[i + 1] != '\n')
            continue;
        int n = i - start;
        if (n > 0) {
            char *line = text + start;
            original.assign(line, line + n);
            A2a_func(line, n);
            result = Com1_InterpretLine(line, original.data(), n);
            if (each)
                each(result);
        } else if (result == -1) {
            result = 0;  // an empty line is a complete line that asks for nothing
        }
        start = i + 2;
        ++i;
    }
    return result;
}

int DecodeCom1MessagePara(char *text, int length)
{
    return Com1_DecodeChunk(text, length, nullptr);
}
