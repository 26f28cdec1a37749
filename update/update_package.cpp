/*
 * Turns a serial update image into a zip archive, and builds such images and archives. Decoding
 * peels the layers in a fixed order: the outer size header, AES decryption with md5passwd, an
 * inner size header, zlib inflation, then a chain of records whose data is each MD5-checked and
 * concatenated. Every layer's sizes are checked against what is really there before the next layer
 * is read. Decodefile writes the result beside its target and renames it into place. The build
 * functions run the same layers in reverse, and the zip and Bluetooth helpers make stored archives
 * with a cfg.ini manifest.
 */
#include "update/update_package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "platform/platform.h"
#include "update/aes_crypt.h"
#include "update/update_frame.h"

static int debug = 1;

const uint8_t md5passwd[16] = {0x4a, 0x36, 0x2d, 0x75, 0x70, 0x64, 0x61, 0x74,
                               0x65, 0x9c, 0x3e, 0x17, 0xd2, 0x58, 0xa1, 0x0b};

namespace {

// Uses OpenSSL's one-shot digest; false when the call fails or yields anything but 16 bytes.
bool Md5(const uint8_t *data, size_t length, uint8_t out[16])
{
    unsigned int n = 16;
    return EVP_Digest(data, length, out, &n, EVP_md5(), nullptr) == 1 && n == 16;
}

// Inflates a zlib stream that must come to exactly `size` bytes.  The output
// grows with what the stream really yields, so a header that claims a large
// size costs no memory before the data is there.
bool Inflate(const uint8_t *in, size_t in_length, size_t size, std::vector<uint8_t> *out)
{
    out->clear();
    z_stream z{};
    // avail_in is an unsigned int, so longer input is refused rather than cut short.
    if (in_length > UINT32_MAX || inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = static_cast<uInt>(in_length);
    size_t have = 0;
    int r = Z_OK;
    // Ends on Z_STREAM_END, on an error, or on Z_BUF_ERROR when input runs out early; only a clean
    // end at exactly size bytes succeeds.
    while (r == Z_OK) {
        if (have == out->size()) {
            if (have > size)
                break;  // more than the header said
            // Room doubles from 64 KiB but never past size + 1, and that extra byte is how a
            // stream longer than claimed is caught. For size 100000 the buffer goes 65536, then
            // 100001.
            out->resize(std::min(size + 1, std::max<size_t>(2 * have, 65536)));
        }
        z.next_out = out->data() + have;
        z.avail_out = static_cast<uInt>(out->size() - have);
        r = inflate(&z, Z_NO_FLUSH);
        have = out->size() - z.avail_out;
    }
    inflateEnd(&z);
    out->resize(have);
    return r == Z_STREAM_END && have == size;
}

}  // namespace

int Update_DecodeRecords(const std::vector<uint8_t> &chain, std::vector<uint8_t> *archive)
{
    size_t at = 0;
    // The count caps the walk; passing it, or leaving the chain without a record whose next is 0,
    // refuses the package.
    for (int count = 0; count < 1000000; ++count) {
        // Each record is a 72-byte header and its data. The header holds the data length at 24 and
        // the data's MD5 at 32. At 48 it holds the distance from this record's start to the next,
        // 0 on the last. The header must fit before it is read.
        if (chain.size() < UPDATE_RECORD_HEADER || at > chain.size() - UPDATE_RECORD_HEADER)
            return UPDATE_DECODE_RECORDS;
        const uint8_t *r = chain.data() + at;
        uint32_t length = Update_Le32(r + 24);
        uint32_t next = Update_Le32(r + 48);
        // Written as a subtraction so the bound cannot overflow; at plus the header is already
        // known to lie within the chain.
        if (length > chain.size() - at - UPDATE_RECORD_HEADER)
            return UPDATE_DECODE_RECORDS;
        uint8_t md5[16];
        if (!Md5(r + UPDATE_RECORD_HEADER, length, md5) || std::memcmp(md5, r + 32, 16) != 0) {
            LOG_ERROR("update record %d: MD5 differs, package refused", count);
            return UPDATE_DECODE_RECORDS;
        }
        archive->insert(archive->end(), r + UPDATE_RECORD_HEADER, r + UPDATE_RECORD_HEADER + length);
        if (next == 0)
            return UPDATE_DECODE_OK;
        // The next record must begin past this one's data and inside the chain, so the walk only
        // moves forward; 65536 bytes of data give next 65608.
        if (next < UPDATE_RECORD_HEADER + length || next > chain.size() - at)
            return UPDATE_DECODE_RECORDS;
        at += next;
    }
    return UPDATE_DECODE_RECORDS;
}

int Update_DecodeImage(const uint8_t *image, size_t length, std::vector<uint8_t> *archive)
{
    // The outer 28-byte header gives the plain size at 0 and the sealed length at 4. The sealed
    // bytes follow, and anything after them is ignored.
    archive->clear();
    if (!image || length < UPDATE_IMAGE_HEADER)
        return UPDATE_DECODE_HEADER;
    uint32_t plain_size = Update_Le32(image);
    uint32_t sealed_length = Update_Le32(image + 4);
    if (sealed_length > length - UPDATE_IMAGE_HEADER)
        return UPDATE_DECODE_HEADER;
    std::vector<uint8_t> plain;
    int r = AesCrypt_Decrypt(md5passwd, sizeof md5passwd, image + UPDATE_IMAGE_HEADER, sealed_length, &plain);
    if (r != AESCRYPT_OK) {
        LOG_ERROR("update package: decryption failed (%d)", r);
        return UPDATE_DECODE_CRYPT;
    }
    // The decrypted length must equal the size the header declared.
    if (plain.size() != plain_size)
        return UPDATE_DECODE_HEADER;
    return Update_DecodePlain(plain, archive);
}

int Update_DecodePlain(const std::vector<uint8_t> &plain, std::vector<uint8_t> *archive)
{
    archive->clear();
    if (plain.size() < UPDATE_IMAGE_HEADER)
        return UPDATE_DECODE_HEADER;
    uint32_t inflated_size = Update_Le32(plain.data());
    uint32_t compressed_length = Update_Le32(plain.data() + 4);
    // The inner header gives the inflated size at 0 and the compressed length at 4. The inflated
    // size is capped at UPDATE_ARCHIVE_MAX before any memory is spent.
    if (compressed_length > plain.size() - UPDATE_IMAGE_HEADER || inflated_size > UPDATE_ARCHIVE_MAX)
        return UPDATE_DECODE_HEADER;
    std::vector<uint8_t> chain;
    if (!Inflate(plain.data() + UPDATE_IMAGE_HEADER, compressed_length, inflated_size, &chain)) {
        LOG_ERROR("update package: inflation failed");
        return UPDATE_DECODE_INFLATE;
    }
    int r = Update_DecodeRecords(chain, archive);
    // A broken chain leaves no partial archive behind.
    if (r != UPDATE_DECODE_OK)
        archive->clear();
    return r;
}

int Decodefile(const uint8_t *image)
{
    // Takes the whole fixed-size image buffer; the headers decide how much of it is read.
    return Decodefile(image, UPDATE_IMAGE_SIZE);
}

int Decodefile(const uint8_t *image, size_t length)
{
    std::vector<uint8_t> archive;
    int r = Update_DecodeImage(image, length, &archive);
    if (r != UPDATE_DECODE_OK) {
        LOG_ERROR("update package refused (%d): nothing written", r);
        return r;
    }
    // Written beside the target and renamed, so the file is whole or absent.
    std::string target = Platform_Path("/app/EC20FIRMWARE");
    std::string part = target + ".part";
    // Made afresh, never written through a link left in its place.
    ::unlink(part.c_str());
    // With the unlink above, O_EXCL makes open fail rather than reuse an existing file, and
    // O_NOFOLLOW refuses a symlink.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd < 0) {
        std::printf("open file error! \r\n");
        return -1;
    }
    size_t done = 0;
    // write may store less than asked, so it loops. Zero or an error stops it, and the short count
    // then fails the check below.
    while (done < archive.size()) {
        ssize_t n = ::write(fd, archive.data() + done, archive.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // fsync comes before rename so the renamed file's content is on storage.
    bool ok = done == archive.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(part.c_str(), target.c_str()) != 0) {
        ::unlink(part.c_str());
        std::printf("open file error! \r\n");
        return -1;
    }
    LOG_INFO("update package decoded: %zu bytes of archive", archive.size());
    return 0;
}

std::string Update_Md5Hex(const uint8_t *data, size_t length)
{
    uint8_t md5[16];
    // Empty text when the digest fails.
    if (!Md5(data, length, md5))
        return {};
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", md5[i]);
    return text;
}

bool Update_Md5File(const std::string &system_path, std::string *hex)
{
    int fd = ::open(Platform_Path(system_path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    uint8_t buffer[65536];
    ssize_t n;
    bool ok = true;
    // Hashes in 64 KiB reads, so the file need not fit in memory. A read error still frees the
    // digest context before returning false.
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            ok = false;
            break;
        }
        EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    uint8_t md5[16];
    unsigned int length = 16;
    EVP_DigestFinal_ex(ctx, md5, &length);
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return false;
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", md5[i]);
    *hex = text;
    return true;
}

namespace {

// Little-endian, as zip requires; Put16 keeps only the low 16 bits of v.
void Put16(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t> &out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

}  // namespace

std::vector<uint8_t> Update_BuildZip(const UpdateFileList &files)
{
    std::vector<uint8_t> out, central;
    // A fixed time and date make the output depend only on the files, so equal inputs give
    // byte-equal archives.
    const uint32_t dos_time = 0, dos_date = (2026 - 1980) << 9 | 1 << 5 | 1;
    for (const auto &[name, data] : files) {
        // Entries are stored uncompressed, so both size fields carry the raw length and the CRC
        // covers the raw data.
        uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
        uint32_t offset = static_cast<uint32_t>(out.size());
        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, 0);
        Put16(out, 0);  // stored
        Put16(out, dos_time);
        Put16(out, dos_date);
        Put32(out, crc);
        Put32(out, static_cast<uint32_t>(data.size()));
        Put32(out, static_cast<uint32_t>(data.size()));
        Put16(out, static_cast<uint32_t>(name.size()));
        Put16(out, 0);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), data.begin(), data.end());

        Put32(central, 0x02014b50);
        Put16(central, 0x031E);  // made on Unix, so unzip keeps the modes
        Put16(central, 20);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, dos_time);
        Put16(central, dos_date);
        Put32(central, crc);
        Put32(central, static_cast<uint32_t>(data.size()));
        Put32(central, static_cast<uint32_t>(data.size()));
        Put16(central, static_cast<uint32_t>(name.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        // External attributes carry the Unix mode 0100644 in the upper 16 bits: a regular file,
        // readable by all and writable by its owner.
        Put32(central, 0100644u << 16);
        Put32(central, offset);
        central.insert(central.end(), name.begin(), name.end());
    }
    // The central directory follows every local entry, and the end record gives its size and
    // offset. No ZIP64 records are written, so counts are 16-bit and sizes and offsets 32-bit.
    uint32_t central_offset = static_cast<uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(files.size()));
    Put16(out, static_cast<uint32_t>(files.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, central_offset);
    Put16(out, 0);
    return out;
}

// Layers are built in reverse of decoding: records, then zlib, then encryption, each with its own
// size header. A record_size of 0 is refused because it would never consume data.
int Update_BuildImage(const std::vector<uint8_t> &archive, std::vector<uint8_t> *image, size_t record_size)
{
    if (record_size == 0)
        return -1;
    std::vector<uint8_t> chain;
    size_t at = 0;
    uint32_t index = 0;
    // The do-while gives an empty archive one record of length 0 with next 0. For example, 100000
    // bytes at 65536 per record give records of 65536 and 34464 bytes, a chain of 100144.
    do {
        size_t length = std::min(record_size, archive.size() - at);
        size_t start = chain.size();
        chain.resize(start + UPDATE_RECORD_HEADER + length, 0);
        uint8_t *r = chain.data() + start;
        // The 1-based index at offset 0 is written here but never read by Update_DecodeRecords.
        Update_PutLe32(r, ++index);
        Update_PutLe32(r + 24, static_cast<uint32_t>(length));
        if (length)
            std::memcpy(r + UPDATE_RECORD_HEADER, archive.data() + at, length);
        if (!Md5(r + UPDATE_RECORD_HEADER, length, r + 32))
            return -1;
        at += length;
        Update_PutLe32(r + 48, at < archive.size() ? static_cast<uint32_t>(UPDATE_RECORD_HEADER + length) : 0);
    } while (at < archive.size());

    // compressBound gives the worst case. compress2 lowers bound to the real length, which is then
    // stored at offset 4.
    uLongf bound = compressBound(chain.size());
    std::vector<uint8_t> plain(UPDATE_IMAGE_HEADER + bound, 0);
    if (compress2(plain.data() + UPDATE_IMAGE_HEADER, &bound, chain.data(), chain.size(), Z_BEST_COMPRESSION) != Z_OK)
        return -1;
    plain.resize(UPDATE_IMAGE_HEADER + bound);
    Update_PutLe32(plain.data(), static_cast<uint32_t>(chain.size()));
    Update_PutLe32(plain.data() + 4, static_cast<uint32_t>(bound));

    std::vector<uint8_t> sealed;
    if (AesCrypt_Encrypt(md5passwd, sizeof md5passwd, plain.data(), plain.size(), &sealed) != AESCRYPT_OK)
        return -1;
    // Only the plain and sealed sizes go in the 28-byte outer header; its other bytes stay zero.
    image->assign(UPDATE_IMAGE_HEADER, 0);
    Update_PutLe32(image->data(), static_cast<uint32_t>(plain.size()));
    Update_PutLe32(image->data() + 4, static_cast<uint32_t>(sealed.size()));
    image->insert(image->end(), sealed.begin(), sealed.end());
    return 0;
}

std::vector<uint8_t> Update_BuildBtPackage(const UpdateFileList &by_kind)
{
    struct Kind {
        const char *kind, *file, *md5;
    } kinds[] = {{"os", "OS_EG25.bin", "OS_EG25.md5"},
                 {"gnss", "Gnss_Q415.bin", "Gnss_Q415.md5"},
                 {"screen", "Screen_ScreenJ6.bin", "Screen_ScreenJ6.md5"},
                 {"radio", "Radio_K31.bin", "Radio_K37.md5"},
                 {"web", "MD_Web.bin", "MD_Web.md5"}};
    UpdateFileList entries;
    std::string manifest = "{";
    // Each kind must be one of the table's, or the result is empty. For gnss the manifest reads
    // {"Gnss_Q415.bin":"Gnss_Q415.bin","Gnss_Q415.md5":"<hex>"} and ends in a newline.
    for (const auto &[kind, data] : by_kind) {
        const Kind *k = nullptr;
        for (const auto &candidate : kinds)
            if (kind == candidate.kind)
                k = &candidate;
        if (!k)
            return {};
        if (manifest.size() > 1)
            manifest += ",";
        manifest += std::string("\"") + k->file + "\":\"" + k->file + "\",\"" + k->md5 + "\":\"" +
                    Update_Md5Hex(data.data(), data.size()) + "\"";
        entries.emplace_back(k->file, data);
    }
    manifest += "}\n";
    // cfg.ini goes first in the archive, ahead of the files it names.
    entries.insert(entries.begin(), {"cfg.ini", std::vector<uint8_t>(manifest.begin(), manifest.end())});
    return Update_BuildZip(entries);
}
