// Update packages: the transfer CRC, AES Crypt with both HMACs, the
// compressed MD5-checked records, and what Decodefile writes (or not).
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"
#include "update/aes_crypt.h"
#include "net/domain_ip.h"
#include "update/update_frame.h"
#include "update/update_package.h"

namespace {

// Copies each character of s into one byte, so text can stand in for archive contents.
std::vector<uint8_t> Bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Bitwise reflected CRC-32 without final inversion, independent of the table.
uint32_t SlowCrc(uint32_t crc, const std::vector<uint8_t> &data)
{
    // Each byte is XORed into the low byte of the register, then eight shift steps apply
    // 0xEDB88320 whenever the bit shifted out is 1; the seed is used as given and nothing is
    // inverted, matching how the chain seeds blocks.
    for (uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320u : 0);
    }
    return crc;
}

uint32_t Reverse(uint32_t v)
{
    // Swaps the byte order, e.g. 0x11223344 becomes 0x44332211.
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// Re-seals the inner layers of an image after `alter` changed the record chain.
std::vector<uint8_t> Reseal(const std::vector<uint8_t> &image, void (*alter)(std::vector<uint8_t> &chain))
{
    std::vector<uint8_t> plain;
    // The outer header's word at 4 gives the sealed length, and the sealed bytes start at offset
    // 28; decryption yields the inner layer.
    EXPECT_EQ(AesCrypt_Decrypt(md5passwd, 16, image.data() + 28, Update_Le32(image.data() + 4), &plain), 0);
    // The inner header's word at 0 is the inflated size, so the chain buffer is exactly as large
    // as the stream should inflate to.
    std::vector<uint8_t> chain(Update_Le32(plain.data()));
    uLongf n = chain.size();
    // The compressed chain starts at offset 28 of the inner layer, and its length is the inner
    // header's word at 4.
    EXPECT_EQ(uncompress(chain.data(), &n, plain.data() + 28, Update_Le32(plain.data() + 4)), Z_OK);
    alter(chain);
    // compressBound is the worst case; compress overwrites bound with the real length, and the
    // resize below trims the buffer to it.
    uLongf bound = compressBound(chain.size());
    std::vector<uint8_t> inner(28 + bound);
    compress(inner.data() + 28, &bound, chain.data(), chain.size());
    inner.resize(28 + bound);
    // Both inner header words are rewritten for the altered chain, so the header and inflate
    // checks still pass and only the record check can refuse it.
    Update_PutLe32(inner.data(), static_cast<uint32_t>(chain.size()));
    Update_PutLe32(inner.data() + 4, static_cast<uint32_t>(bound));
    std::vector<uint8_t> sealed;
    EXPECT_EQ(AesCrypt_Encrypt(md5passwd, 16, inner.data(), inner.size(), &sealed), 0);
    // A fresh 28-byte outer header: word 0 is the inner layer's plain length, word 4 the sealed
    // length, and every other header byte is zero.
    std::vector<uint8_t> out(28, 0);
    Update_PutLe32(out.data(), static_cast<uint32_t>(inner.size()));
    Update_PutLe32(out.data() + 4, static_cast<uint32_t>(sealed.size()));
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

}  // namespace

TEST(UpdateCrc, EachBlockSeedsTheNextWithTheByteReversedValue)
{
    std::vector<uint8_t> a(128), b(128);
    for (int i = 0; i < 128; ++i) {
        a[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
        b[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
    }
    // The first block is seeded with 0.
    uint32_t first = Update_CrcChain(0, a.data(), a.size());
    EXPECT_EQ(first, Reverse(SlowCrc(0, a)));
    // The second block is seeded with the first result, which is already byte-reversed.
    uint32_t second = Update_CrcChain(first, b.data(), b.size());
    EXPECT_EQ(second, Reverse(SlowCrc(first, b)));
    // Not the CRC of the whole: the reversal between blocks matters.
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    // A single CRC over both blocks differs, because the chain carries the reversed value into the
    // next block, not the raw register.
    EXPECT_NE(second, Reverse(SlowCrc(0, both)));
}

TEST(AesCrypt, RoundTripsEveryTailLengthAndChecksBothHmacs)
{
    // The lengths cover empty input, short tails, exactly one AES block, one byte more, and many
    // blocks.
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        std::vector<uint8_t> plain(length);
        for (size_t i = 0; i < length; ++i)
            plain[i] = static_cast<uint8_t>(i * 13);
        std::vector<uint8_t> sealed, back;
        ASSERT_EQ(AesCrypt_Encrypt(md5passwd, 16, plain.data(), plain.size(), &sealed), 0);
        // Data is padded to whole 16-byte blocks, e.g. 17 bytes take 32 and 0 bytes take only the
        // overhead.
        EXPECT_EQ(sealed.size(), AESCRYPT_OVERHEAD + (length + 15) / 16 * 16);
        ASSERT_EQ(AesCrypt_Decrypt(md5passwd, 16, sealed.data(), sealed.size(), &back), 0) << length;
        EXPECT_EQ(back, plain);
        // Inputs shorter than 16 bytes are only round-tripped; the tamper offsets below are meant
        // for the longer ones.
        if (length < 16)
            continue;
        struct {
            size_t at;
            int expected;
        } cases[] = {{3, AESCRYPT_KEY_HMAC},            // IV: another password key
                     {20, AESCRYPT_KEY_HMAC},           // the sealed session key
                     {70, AESCRYPT_KEY_HMAC},           // its HMAC
                     {100, AESCRYPT_DATA_HMAC},         // the data
                     {sealed.size() - 1, AESCRYPT_DATA_HMAC}};  // the data's HMAC
        // Each case flips bit 0x40 at one offset of a copy; decryption must report which HMAC
        // caught it and leave the output empty.
        for (auto c : cases) {
            auto bad = sealed;
            bad[c.at] ^= 0x40;
            EXPECT_EQ(AesCrypt_Decrypt(md5passwd, 16, bad.data(), bad.size(), &back), c.expected) << c.at;
            EXPECT_TRUE(back.empty());
        }
    }
    // A key whose first byte is 1 and the rest zero; decrypting with it is expected to fail at the
    // key HMAC.
    uint8_t other[16] = {1};
    std::vector<uint8_t> sealed, back;
    ASSERT_EQ(AesCrypt_Encrypt(md5passwd, 16, md5passwd, 16, &sealed), 0);
    EXPECT_EQ(AesCrypt_Decrypt(other, 16, sealed.data(), sealed.size(), &back), AESCRYPT_KEY_HMAC);
}

TEST(UpdateImage, DecodesToTheArchiveAcrossManyRecords)
{
    std::vector<uint8_t> archive(200000);
    for (size_t i = 0; i < archive.size(); ++i)
        archive[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    std::vector<uint8_t> image, back;
    ASSERT_EQ(Update_BuildImage(archive, &image, 4096), 0);
    ASSERT_EQ(Update_DecodeImage(image.data(), image.size(), &back), 0);
    EXPECT_EQ(back, archive);
    // Trailing bytes of the 8 MiB buffer do not matter.
    image.resize(UPDATE_IMAGE_SIZE, 0);
    ASSERT_EQ(Update_DecodeImage(image.data(), image.size(), &back), 0);
    EXPECT_EQ(back, archive);
}

TEST(UpdateImage, AnyFaultRefusesTheWholePackage)
{
    std::vector<uint8_t> archive = Bytes(std::string(10000, 'x') + "tail");
    std::vector<uint8_t> image, back;
    ASSERT_EQ(Update_BuildImage(archive, &image, 3000), 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> image;
        int expected;
    };
    std::vector<Case> cases;
    auto altered = image;
    // Flips one byte inside the sealed region, which starts at offset 28.
    altered[28 + 200] ^= 1;
    cases.push_back({"encrypted byte", altered, UPDATE_DECODE_CRYPT});
    altered = image;
    // The sealed length becomes the whole image's size, so offset 28 plus that length runs past
    // the end.
    Update_PutLe32(altered.data() + 4, static_cast<uint32_t>(image.size()));
    cases.push_back({"sealed length beyond the image", altered, UPDATE_DECODE_HEADER});
    altered = image;
    // Word 0 now claims a decrypted size of 5.
    Update_PutLe32(altered.data(), 5);
    cases.push_back({"decrypted size", altered, UPDATE_DECODE_HEADER});
    // Reseal keeps the outer layers valid, so each of these cases fails only at the record check.
    cases.push_back({"record data", Reseal(image, [](std::vector<uint8_t> &c) { c[3072 + 72 + 5] ^= 1; }),
                     UPDATE_DECODE_RECORDS});
    cases.push_back({"record MD5", Reseal(image, [](std::vector<uint8_t> &c) { c[40] ^= 1; }),
                     UPDATE_DECODE_RECORDS});
    cases.push_back({"record length", Reseal(image, [](std::vector<uint8_t> &c) { Update_PutLe32(c.data() + 24, 1u << 30); }),
                     UPDATE_DECODE_RECORDS});
    cases.push_back({"next record", Reseal(image, [](std::vector<uint8_t> &c) { Update_PutLe32(c.data() + 48, 8); }),
                     UPDATE_DECODE_RECORDS});
    // Every fault must give its own code and leave back empty, so no partly decoded archive is
    // handed on.
    for (auto &c : cases) {
        EXPECT_EQ(Update_DecodeImage(c.image.data(), c.image.size(), &back), c.expected) << c.what;
        EXPECT_TRUE(back.empty()) << c.what;
    }
}

// The inflated size in the header must be what the stream yields, neither
// more nor less; only then are the records looked at.
TEST(UpdateImage, TheInflatedSizeMustMatchTheStream)
{
    std::vector<uint8_t> chain(200000);
    for (size_t i = 0; i < chain.size(); ++i)
        chain[i] = static_cast<uint8_t>(i * 7 + i / 1000);
    // These 200000 bytes are compressed with no header or record chain around them.
    uLongf bound = compressBound(chain.size());
    std::vector<uint8_t> packed(bound);
    ASSERT_EQ(compress(packed.data(), &bound, chain.data(), chain.size()), Z_OK);
    packed.resize(bound);
    struct Case {
        uint32_t claimed;
        int expected;
    } cases[] = {{200000, UPDATE_DECODE_RECORDS},
                 {199999, UPDATE_DECODE_INFLATE},
                 {200001, UPDATE_DECODE_INFLATE},
                 {static_cast<uint32_t>(UPDATE_ARCHIVE_MAX), UPDATE_DECODE_INFLATE},
                 {static_cast<uint32_t>(UPDATE_ARCHIVE_MAX) + 1, UPDATE_DECODE_HEADER}};
    for (const Case &c : cases) {
        // The archive starts with one byte, so the test shows that a failure clears it.
        std::vector<uint8_t> plain(UPDATE_IMAGE_HEADER, 0), archive{1};
        Update_PutLe32(plain.data(), c.claimed);
        Update_PutLe32(plain.data() + 4, static_cast<uint32_t>(packed.size()));
        plain.insert(plain.end(), packed.begin(), packed.end());
        EXPECT_EQ(Update_DecodePlain(plain, &archive), c.expected) << c.claimed;
        EXPECT_TRUE(archive.empty()) << c.claimed;
    }
}

class DecodefileTest : public ::testing::Test {
protected:
    // Platform paths resolve under the test's host root; TearDown re-initialises with an empty
    // root.
    void SetUp() override { Platform_InitWithRoot(root_.path()); }
    void TearDown() override { Platform_InitWithRoot(""); }
    HostRoot root_;
};

TEST_F(DecodefileTest, WritesTheArchiveOnlyWhenEverythingChecks)
{
    // Creates /app, so the target folder exists.
    root_.write("/app/.keep", "");
    std::vector<uint8_t> archive = Update_BuildZip({{"EG_j6", Bytes("new application")}});
    std::vector<uint8_t> image;
    ASSERT_EQ(Update_BuildImage(archive, &image), 0);
    // Flips chain byte 80 of an otherwise valid image.
    auto bad = Reseal(image, [](std::vector<uint8_t> &c) { c[80] ^= 1; });
    bad.resize(UPDATE_IMAGE_SIZE, 0);
    EXPECT_EQ(Decodefile(bad.data()), UPDATE_DECODE_RECORDS);
    // A package refused at the records writes no firmware file.
    EXPECT_FALSE(std::filesystem::exists(root_.at("/app/EC20FIRMWARE")));
    image.resize(UPDATE_IMAGE_SIZE, 0);
    ASSERT_EQ(Decodefile(image.data()), 0);
    // The written file holds exactly the archive bytes.
    EXPECT_EQ(ReadFile(root_.at("/app/EC20FIRMWARE")), std::string(archive.begin(), archive.end()));
}

TEST_F(DecodefileTest, ReportsAnOutputThatCannotBeOpened)
{
    std::vector<uint8_t> image;
    ASSERT_EQ(Update_BuildImage(Bytes("zip"), &image), 0);
    image.resize(UPDATE_IMAGE_SIZE, 0);
    // The file beside the target is a folder: nothing can be written.
    std::filesystem::create_directories(root_.at("/app/EC20FIRMWARE.part"));
    EXPECT_EQ(Decodefile(image.data()), -1);
}

TEST(UpdateNames, OnlyOnePlainPathComponentPasses)
{
    for (const char *good : {"EG_j6", "libINSRTK_LIB.so", "Screen_ScreenJ61(q7).bin", "K31.bin"})
        EXPECT_TRUE(Update_SafeName(good)) << good;
    // Empty names, separators, leading dots or dashes, spaces, newlines and shell characters are
    // all refused.
    for (const char *bad : {"", "../j6", "a/b", ".hidden", "-rf", "a b", "x;reboot", "$(id)", "a\nb", "`x`"})
        EXPECT_FALSE(Update_SafeName(bad)) << bad;
}

TEST(DomainToIp, NumbersPassAndNamesAreLookedUp)
{
    // Dotted numbers come back unchanged; names are resolved.
    EXPECT_STREQ(domain_to_ip("192.168.1.10"), "192.168.1.10");
    EXPECT_STREQ(domain_to_ip("localhost"), "127.0.0.1");
    EXPECT_EQ(domain_to_ip(""), nullptr);
    EXPECT_EQ(domain_to_ip("no-such-host.invalid"), nullptr);
    // "0..." is no address of a server: it is looked up as a name.
    EXPECT_EQ(domain_to_ip("0bad.invalid"), nullptr);
}
