#include "net/ntrip_auth.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The source bytes "user:password" without building them.
class Credentials {
public:
    Credentials(const char *user, const char *password)
        : user_(user ? user : ""), password_(password ? password : ""), user_length_(std::strlen(user_)),
          length_(user_length_ + 1 + std::strlen(password_))
    {
    }
    size_t length() const { return length_; }
    uint8_t at(size_t i) const
    {
        if (i < user_length_)
            return static_cast<uint8_t>(user_[i]);
        if (i == user_length_)
            return ':';
        return static_cast<uint8_t>(password_[i - user_length_ - 1]);
    }

private:
    const char *user_;
    const char *password_;
    size_t user_length_;
    size_t length_;
};

}  // namespace

int encode(char *destination, int size, const char *user, const char *password)
{
    Credentials source(user, password);
    size_t needed = (source.length() + 2) / 3 * 4;
    size_t room = (destination && size > 0) ? static_cast<size_t>(size) - 1 : 0;
    size_t out = 0;
    auto put = [&](char c) {
        if (out < room)
            destination[out] = c;
        ++out;
    };
    for (size_t i = 0; i < source.length(); i += 3) {
        size_t left = source.length() - i;
        uint32_t triple = static_cast<uint32_t>(source.at(i)) << 16;
        if (left > 1)
            triple |= static_cast<uint32_t>(source.at(i + 1)) << 8;
        if (left > 2)
            triple |= source.at(i + 2);
        put(kAlphabet[(triple >> 18) & 0x3f]);
        put(kAlphabet[(triple >> 12) & 0x3f]);
        put(left > 1 ? kAlphabet[(triple >> 6) & 0x3f] : '=');
        put(left > 2 ? kAlphabet[triple & 0x3f] : '=');
    }
    if (destination && size > 0)
        destination[out < room ? out : room] = '\0';
    return static_cast<int>(needed);
}
