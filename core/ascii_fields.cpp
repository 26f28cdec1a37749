#include "core/ascii_fields.h"

#include <cstring>

#include "core/log.h"

int Create_ASCII_Msg_Comma_Index(char *text, uint16_t index[ASCII_MAX_SEPARATORS])
{
    std::memset(index, 0, sizeof(uint16_t) * ASCII_MAX_SEPARATORS);
    if (text[ASCII_TEXT_END_BYTE] != '\0') {
        LOG_ERROR("ASCII message buffer end byte error!");
        return 0;
    }
    int count = 0;
    size_t length = std::strlen(text);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != ',' && text[i] != '*')
            continue;
        if (count < ASCII_MAX_SEPARATORS) {
            index[count++] = static_cast<uint16_t>(i);
            text[i] = '\0';
        }
    }
    return count;
}

char *ASCII_Msg_Parameter_Extract(char *text, const uint16_t index[ASCII_MAX_SEPARATORS], int n)
{
    if (n <= 0 || n >= ASCII_MAX_SEPARATORS)
        return text;
    return text + index[n - 1] + 1;
}
