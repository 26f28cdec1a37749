#include "command/radio_msg.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gnss/checksum.h"

namespace {

uint8_t Xor(const uint8_t *bytes, size_t from, size_t to_exclusive)
{
    uint8_t x = 0;
    for (size_t i = from; i < to_exclusive; ++i)
        x ^= bytes[i];
    return x;
}

void PutU16(uint8_t *at, unsigned value)
{
    at[0] = static_cast<uint8_t>(value & 0xff);
    at[1] = static_cast<uint8_t>((value >> 8) & 0xff);
}

void PutU32(uint8_t *at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xff);
}

int DigitOf(uint8_t c)
{
    return (c >= '0' && c <= '9') ? c - '0' : 0;
}

}  // namespace

int DecodeRadioMessage(const uint8_t *frame, size_t length, int type)
{
    size_t check_at;
    switch (type) {
    case RADIO_FRAME_CONFIG:
    case RADIO_FRAME_QUERY:
        return 1;
    case RADIO_FRAME_RS_UART2:
    case RADIO_FRAME_SR:
        check_at = 7;
        break;
    case RADIO_FRAME_SHORT:
    case RADIO_FRAME_SHORT_B:
        check_at = 6;
        break;
    case RADIO_FRAME_SW:
        check_at = 16;
        break;
    case RADIO_FRAME_RI:
        check_at = 70;
        break;
    case RADIO_FRAME_RS_CHANNEL:
        check_at = 15;
        break;
    default:
        return 0;
    }
    if (!frame || length <= check_at)
        return 0;
    return Xor(frame, 2, check_at) == frame[check_at] ? 1 : 0;
}

int Radio_BuildConfigFrame(const RadioBlock *radio, char *out, size_t size)
{
    if (!radio || !out || size == 0)
        return -1;
    char channel[8] = {};
    for (int i = 0; i < 7 && radio->Frequency[i] != '\0'; ++i)
        channel[i] = radio->Frequency[i];
    int p1 = DigitOf(radio->Workmode), p2 = DigitOf(radio->Protocol), p3 = DigitOf(radio->Power);
    char body[16];
    int n = std::snprintf(body, sizeof body, "A%s%d%d%d", channel, p1, p2, p3);
    uint8_t check = Xor(reinterpret_cast<const uint8_t *>(body), 0, static_cast<size_t>(n));
    int length = std::snprintf(out, size, "$$0000%s*%02X", body, check);
    return length < static_cast<int>(size) ? length : -1;
}

int Encode_SIInfo(const char *hw_version, uint8_t out[SI_INFO_SIZE])
{
    uint8_t a[64] = {'$', '$', 'S', 'I', 0x81, 0x37};
    for (int i = 0; i < 3 && hw_version && hw_version[i] != '\0'; ++i)
        a[29 + i] = static_cast<uint8_t>(hw_version[i]);
    a[61] = Xor(a, 2, 61);
    a[62] = '\r';
    a[63] = '\n';
    uint8_t b[27] = {'$', '$', 'S', 'I', 0x81, 0x12};
    b[24] = Xor(b, 2, 24);  // 0x89
    b[25] = '\r';
    b[26] = '\n';
    std::memcpy(out, a, sizeof a);
    std::memcpy(out + 64, a, sizeof a);
    std::memcpy(out + 128, b, sizeof b);
    return SI_INFO_SIZE;
}

int EncodeM905B(bool has_radio, bool has_inertial, bool radio_k37, uint8_t out[M905B_SIZE])
{
    const uint16_t radio = has_radio ? 1 : 0, inertial = has_inertial ? 1 : 0, k37 = radio_k37 ? 1 : 0;
    const uint16_t features[20][2] = {
        {4, 1},  {5, 1},  {10, radio}, {11, 1}, {12, 1}, {13, 1}, {14, 1},
        {19, 1}, {22, inertial},       {28, 1}, {29, 0}, {30, 1}, {31, 1},
        {33, 1}, {34, 1}, {35, 1}, {36, 1},        {38, 0}, {39, k37}, {32, 101},
    };
    std::memset(out, 0, M905B_SIZE);
    out[0] = 0xAA;
    out[1] = 0x44;
    out[2] = 0x12;
    PutU16(out + 4, 1329);
    PutU16(out + 8, 84);
    PutU32(out + 28, 20);
    for (int i = 0; i < 20; ++i) {
        PutU16(out + 32 + 4 * i, features[i][0]);
        PutU16(out + 34 + 4 * i, features[i][1]);
    }
    PutU32(out + 112, CalCRC(out, 112));
    return M905B_SIZE;
}

int EncodeM318Info(const char *text, size_t text_length, uint8_t *out, size_t size)
{
    if (!out || (!text && text_length > 0))
        return -1;
    if (text_length > M318_TEXT_MAX)
        text_length = M318_TEXT_MAX;
    size_t total = text_length + 32;
    if (size < total)
        return -1;
    std::memset(out, 0, 28);
    out[0] = 0xAA;
    out[1] = 0x44;
    out[2] = 0x12;
    out[3] = 28;
    PutU16(out + 4, 318);
    PutU16(out + 8, static_cast<unsigned>(text_length));
    if (text_length > 0)
        std::memcpy(out + 28, text, text_length);
    PutU32(out + 28 + text_length, CalCRC(out, 28 + text_length));
    return static_cast<int>(total);
}

long get_vercode_1(const char *text)
{
    if (!text)
        return 0;
    std::string s(text, strnlen(text, 256));
    std::string kept;
    if (s.size() <= 9) {
        kept = s.empty() ? "" : s.substr(1);
    } else if (s.size() <= 11) {
        kept = s.substr(1, 5);
    } else {
        // Long texts: like the short ones the leading letter is skipped; the
        // next three characters, then the two after them as two-digit
        // numbers each (digits as themselves, upper-case letters A = 10 ...
        // Z = 35, anything else 00), then "00".
        kept = s.substr(1, 3);
        for (size_t i = 4; i <= 5; ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            int value = std::isdigit(c) ? c - '0' : (c >= 'A' && c <= 'Z') ? c - 'A' + 10 : 0;
            char two[3];
            std::snprintf(two, sizeof two, "%02d", value);
            kept += two;
        }
        kept += "00";
    }
    std::string digits;
    for (char c : kept)
        if (c != '.')
            digits += c;
    if (s.size() <= 11 && digits.size() == 3)
        digits += "00";
    return std::atol(digits.c_str());
}
