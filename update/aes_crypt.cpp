/*
 * Decrypts and builds streams in the layout the header describes, using OpenSSL's EVP and HMAC
 * calls. Both directions derive the password key from the stream's IV with PasswordKey, seal a
 * random 48-byte session IV and key under it with Cbc, and authenticate with Hmac. Decryption
 * checks the session HMAC, opens the session block, checks the data HMAC and only then deciphers
 * the data. It then trims the last block by the stored length byte.
 */
#include "update/aes_crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace {

// EVP_DigestInit_ex resets the one context at every round, so a single context serves all 8192
// rounds and is freed once at the end.
void PasswordKey(const uint8_t *iv, const uint8_t *password, size_t password_length, uint8_t key[32])
{
    uint8_t digest[32] = {};
    std::memcpy(digest, iv, 16);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (int i = 0; i < 8192; ++i) {
        unsigned int n = 32;
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, digest, 32);
        EVP_DigestUpdate(ctx, password, password_length);
        EVP_DigestFinal_ex(ctx, digest, &n);
    }
    EVP_MD_CTX_free(ctx);
    std::memcpy(key, digest, 32);
}

// Keys are always 32 bytes here. The call counts as failed unless OpenSSL also reports a full
// 32-byte tag.
bool Hmac(const uint8_t *key, const uint8_t *data, size_t length, uint8_t out[32])
{
    unsigned int n = 32;
    return HMAC(EVP_sha256(), key, 32, data, length, out, &n) != nullptr && n == 32;
}

// AES-256-CBC without padding over whole blocks.
bool Cbc(bool encrypt, const uint8_t *key, const uint8_t *iv, const uint8_t *in, size_t length, uint8_t *out)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // With padding off, the output equals the input in length only for whole 16-byte blocks. So
    // the final check fails for any partial block; the 48-byte session block is exactly 3 blocks.
    int n = 0, tail = 0;
    // Update is skipped for empty input, but Final still runs and must succeed.
    if (length > 0 && EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1)
        return false;
    return static_cast<size_t>(n + tail) == length;
}

}  // namespace

int AesCrypt_Decrypt(const uint8_t *password, size_t password_length, const uint8_t *stream, size_t length,
                     std::vector<uint8_t> *plain)
{
    plain->clear();
    // Rejects a stream shorter than the fixed 129-byte overhead, a body that is not whole 16-byte
    // blocks, or a body over 1 GiB. The size limit also keeps the int cast in Cbc in range.
    if (!stream || length < AESCRYPT_OVERHEAD || (length - AESCRYPT_OVERHEAD) % 16 != 0 ||
        length - AESCRYPT_OVERHEAD > (size_t{1} << 30))
        return AESCRYPT_SHORT;
    const uint8_t *iv = stream;
    const uint8_t *sealed = stream + 16;
    const uint8_t *sealed_mac = stream + 64;
    const uint8_t *data = stream + 96;
    size_t data_length = length - AESCRYPT_OVERHEAD;
    // Offsets follow the layout: IV at 0, sealed session at 16, its HMAC at 64, data at 96, then
    // the length byte and the data HMAC. For example, a 161-byte stream has 32 data bytes, the
    // length byte at 128 and the data HMAC at 129.
    uint8_t last = stream[96 + data_length] & 0x0F;
    const uint8_t *data_mac = stream + 97 + data_length;

    uint8_t key[32], mac[32], session[48];
    PasswordKey(iv, password, password_length, key);
    if (!Hmac(key, sealed, 48, mac))
        return AESCRYPT_CRYPTO;
    if (CRYPTO_memcmp(mac, sealed_mac, 32) != 0)
        return AESCRYPT_KEY_HMAC;
    if (!Cbc(false, key, iv, sealed, 48, session))
        return AESCRYPT_CRYPTO;
    const uint8_t *session_iv = session, *session_key = session + 16;
    if (!Hmac(session_key, data, data_length, mac))
        return AESCRYPT_CRYPTO;
    if (CRYPTO_memcmp(mac, data_mac, 32) != 0)
        return AESCRYPT_DATA_HMAC;
    // An empty body cannot carry a partial last block, so a nonzero length byte there is rejected.
    if (data_length == 0 && last != 0)
        return AESCRYPT_SHORT;
    plain->resize(data_length);
    if (!Cbc(false, session_key, session_iv, data, data_length, plain->data()))
        return AESCRYPT_CRYPTO;
    // A nonzero length byte keeps only that many bytes of the last block: 32 data bytes with a
    // length byte of 5 give 32 - 16 + 5 = 21 bytes. A length byte of 0 keeps every byte.
    if (last != 0)
        plain->resize(data_length - 16 + last);
    return AESCRYPT_OK;
}

int AesCrypt_Encrypt(const uint8_t *password, size_t password_length, const uint8_t *plain, size_t length,
                     std::vector<uint8_t> *stream)
{
    uint8_t iv[16], session[48], key[32];
    if (length > (size_t{1} << 30))
        return AESCRYPT_SHORT;
    if (RAND_bytes(iv, sizeof iv) != 1 || RAND_bytes(session, sizeof session) != 1)
        return AESCRYPT_CRYPTO;
    PasswordKey(iv, password, password_length, key);
    // Rounds up to whole blocks with no extra block for an exact multiple. So 21 bytes give 2
    // blocks and 11 pad bytes each of value 11, while 16 bytes give one block and no padding.
    size_t blocks = (length + 15) / 16;
    stream->assign(AESCRYPT_OVERHEAD + blocks * 16, 0);
    uint8_t *out = stream->data();
    std::memcpy(out, iv, 16);
    if (!Cbc(true, key, iv, session, 48, out + 16) || !Hmac(key, out + 16, 48, out + 64))
        return AESCRYPT_CRYPTO;
    std::vector<uint8_t> padded(blocks * 16, 0);
    if (length)
        std::memcpy(padded.data(), plain, length);
    uint8_t pad = static_cast<uint8_t>(blocks * 16 - length);
    for (size_t i = length; i < padded.size(); ++i)
        padded[i] = pad;
    if (!Cbc(true, session + 16, session, padded.data(), padded.size(), out + 96))
        return AESCRYPT_CRYPTO;
    // Length modulo 16 is what Decrypt uses to trim; 0 means the last block is all data.
    out[96 + padded.size()] = static_cast<uint8_t>(length % 16);
    if (!Hmac(session + 16, out + 96, padded.size(), out + 97 + padded.size()))
        return AESCRYPT_CRYPTO;
    return AESCRYPT_OK;
}
