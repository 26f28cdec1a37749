#include <cstring>

#include "gnss/framers.h"
#include "gnss/gnss_time.h"

const char ASCII_SYNC[ASCII_SYNC_COUNT][4] = {
    "$GP", "$GN", "#M9", "#TI", "#BE", "#PS", "#VE", "$$R", "Fix", "$PT", "$HE", "$KS",
};

int FindASCIIMessageSynHeader(const char *text)
{
    if (!text)
        return -1;
    for (const auto &prefix : ASCII_SYNC)
        if (std::strcmp(text, prefix) == 0)
            return 0;
    return -1;
}

namespace {

bool HistoryIsPrefix(const uint8_t *history)
{
    uint8_t first = history[0];
    if (first != '$' && first != '#' && first != 'F')
        return false;
    for (const auto &prefix : ASCII_SYNC)
        if (history[0] == static_cast<uint8_t>(prefix[0]) && history[1] == static_cast<uint8_t>(prefix[1]) &&
            history[2] == static_cast<uint8_t>(prefix[2]))
            return true;
    return false;
}

}  // namespace

// NMEA sentences and ASCII logs: a frame starts after one of the prefixes and
// ends with CR LF.  sync[SYNC_ASCII] is 1 while a frame is being stored.
int DecodeNMEAFormatMsg(uint8_t byte, NMEASentence *sentence, uint8_t *sync, const uint8_t *history)
{
    if (!sentence || !sync || !history)
        return 1;
    uint8_t &active = sync[SYNC_ASCII];
    if (!active) {
        if (!HistoryIsPrefix(history))
            return 0;
        active = 1;
        sentence->length = 0;
        sentence->complete = 0;
        sentence->text[sentence->length++] = static_cast<char>(history[0]);
        sentence->text[sentence->length++] = static_cast<char>(history[1]);
        sentence->text[sentence->length++] = static_cast<char>(history[2]);
        sentence->text[sentence->length++] = static_cast<char>(byte);
        return 0;
    }
    if (sentence->length >= NMEA_TEXT_SIZE)
        return -1;
    sentence->text[sentence->length++] = static_cast<char>(byte);
    if (byte == '\n' && sentence->length >= 2 && sentence->text[sentence->length - 2] == '\r') {
        // Terminate, and clear up to the splitter's end-byte check so that a
        // longer earlier sentence leaves nothing behind.
        size_t end = sentence->length;
        if (end <= ASCII_TEXT_END_BYTE)
            std::memset(sentence->text + end, 0, ASCII_TEXT_END_BYTE + 1 - end);
        else
            sentence->text[end] = '\0';
        sentence->complete = 1;
        sentence->time_tag = GetTimestamp();
    }
    return 0;
}
