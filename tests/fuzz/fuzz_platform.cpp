// The parsers of text the platform layer reads from outside: ADC channel
// files and the modem services' answers (host service files and AT replies).
// The first byte picks the parser; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ql_adc.h"
#include "platform/ql_modem.h"
#include "platform/ql_modem_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t length = size - 1;
    std::string s(text, length);
    switch (data[0] % 5) {
    case 0: {
        int mv = Ql_ADC_ParseMillivolts(text, length < 24 ? length : 24);
        if (mv < -1)
            __builtin_trap();
        break;
    }
    case 1: {
        int rssi = 0, technology = 0;
        if (ModemText_Signal(s, &rssi, &technology)) {
            int csq = QL_NW_CsqFromRssi(rssi, technology);
            if (csq < 0 || (csq > 31 && (csq < 100 || csq > 191)))
                __builtin_trap();
        }
        break;
    }
    case 2: {
        int state = ModemText_SimState(s);
        if (state < E_QL_SIM_STAT_NOT_INSERTED || state > E_QL_SIM_STAT_UNKNOWN)
            __builtin_trap();
        break;
    }
    case 3: {
        std::string value;
        for (const char *key : {"result", "ipv4", "state", "dns1"})
            if (ModemText_Value(s, key, &value) && value.size() > s.size())
                __builtin_trap();
        break;
    }
    default: {
        std::string answer;
        for (const char *prefix : {"", "+CSQ:", "+QCCID:", "+CGPADDR:"})
            if (ModemText_AtAnswer(s, prefix, &answer) && answer.size() > s.size())
                __builtin_trap();
        break;
    }
    }
    return 0;
}
