// AES Crypt stream format, version 2, without the format's leading file
// header ("AES", version, extensions): 16-byte IV, the session IV and key
// (48 bytes, AES-256-CBC under the password key), HMAC-SHA-256 of those 48
// bytes, the data (AES-256-CBC under the session key), one byte "data length
// modulo 16", HMAC-SHA-256 of the encrypted data.  The password key is 8192
// rounds of SHA-256 over (digest, password), the digest starting as the IV
// padded with zeros to 32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t AESCRYPT_OVERHEAD = 16 + 48 + 32 + 1 + 32;

enum AesCryptResult {
    AESCRYPT_OK = 0,
    AESCRYPT_SHORT = -1,         // too short or not a whole number of blocks
    AESCRYPT_KEY_HMAC = -2,      // wrong password or altered session key
    AESCRYPT_DATA_HMAC = -3,     // altered data
    AESCRYPT_CRYPTO = -4,        // the cipher library failed
};

// Both HMACs are checked before any plaintext is produced.
int AesCrypt_Decrypt(const uint8_t *password, size_t password_length, const uint8_t *stream, size_t length,
                     std::vector<uint8_t> *plain);
// With random IVs and session key (the packaging tool and tests).
int AesCrypt_Encrypt(const uint8_t *password, size_t password_length, const uint8_t *plain, size_t length,
                     std::vector<uint8_t> *stream);
