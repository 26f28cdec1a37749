// The field splitter of NMEA sentences and ASCII logs, and the sentence
// decoders that read fields through it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/ascii_fields.h"
#include "gnss/checksum.h"
#include "gnss/frame_handlers.h"
#include "gnss/gnss_time.h"
#include "gnss/status_decoders.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSetUpSegments();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static NMEASentence sentence;
    size_t length = size < NMEA_TEXT_SIZE ? size : NMEA_TEXT_SIZE;

    // The splitter on a text buffer as the sentence record holds it.
    std::memset(sentence.text, 0, sizeof sentence.text);
    std::memcpy(sentence.text, data, length);
    int separators = Create_ASCII_Msg_Comma_Index(sentence.text, sentence.comma_index);
    if (separators < 0 || separators > ASCII_MAX_SEPARATORS)
        __builtin_trap();
    size_t total = 0;
    for (int n = 0; n <= ASCII_MAX_SEPARATORS; ++n) {
        total += std::strlen(ASCII_Msg_Parameter_Extract(sentence.text, sentence.comma_index, n));
        total += std::strlen(NMEA_Field(&sentence, n));
    }
    GGAInfo gga;
    DecodeGGAMessage(&sentence, &gga);
    ZDAInfo zda;
    DecodeZDAMessage(&sentence, &zda);

    // The whole sentence handler on the same text.
    std::memset(sentence.text, 0, sizeof sentence.text);
    std::memcpy(sentence.text, data, length);
    sentence.length = static_cast<uint16_t>(length);
    sentence.msg_id = 0;
    sentence.complete = 1;
    CalcNMEAMsgCheckSum(sentence.text);
    DecodeNMEAMessageInfo(&sentence);
    return total > (1u << 30) ? 1 : 0;
}
