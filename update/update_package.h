// Update packages: the serial image (encrypted, compressed, MD5-checked
// records of a zip archive), the install operations and the status words
// shared with the web server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "update/bt_update.h"
#include "update/gnss_update.h"
#include "update/update_install.h"

// The package password, shared with the packaging tool (tools/mkpackage).
extern const uint8_t md5passwd[16];

constexpr size_t UPDATE_IMAGE_HEADER = 28;
constexpr size_t UPDATE_RECORD_HEADER = 72;
// The largest archive a package may inflate to.
constexpr size_t UPDATE_ARCHIVE_MAX = 64u << 20;

enum UpdateDecodeResult {
    UPDATE_DECODE_OK = 0,
    UPDATE_DECODE_HEADER = -2,    // sizes in the image do not fit
    UPDATE_DECODE_CRYPT = -3,     // decryption or an HMAC failed
    UPDATE_DECODE_INFLATE = -4,   // zlib data bad or of the wrong size
    UPDATE_DECODE_RECORDS = -5,   // record chain broken or an MD5 differs
};

// Image -> zip archive, every check done; nothing is written.
int Update_DecodeImage(const uint8_t *image, size_t length, std::vector<uint8_t> *archive);
// The decrypted stream: compressed size words and zlib data -> records.
int Update_DecodePlain(const std::vector<uint8_t> &plain, std::vector<uint8_t> *archive);
// The inflated chain of MD5-checked records -> archive.
int Update_DecodeRecords(const std::vector<uint8_t> &chain, std::vector<uint8_t> *archive);
// Decodes the 8 MiB image buffer and writes the archive to
// "/app/EC20FIRMWARE" (mode 0777).  0 done; -1 the file cannot be opened
// ("open file error! \r"); an UpdateDecodeResult when the package is refused
// (then nothing is written).
int Decodefile(const uint8_t *image);
int Decodefile(const uint8_t *image, size_t length);

// MD5 as lower-case hex text.
std::string Update_Md5Hex(const uint8_t *data, size_t length);
// MD5 of a system path's file; false when it cannot be read.
bool Update_Md5File(const std::string &system_path, std::string *hex);

// --- Building packages (packaging tool and tests) ------------------------
using UpdateFileList = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
// A zip archive of stored entries.
std::vector<uint8_t> Update_BuildZip(const UpdateFileList &files);
// The Bluetooth package: a zip of the files and "cfg.ini", whose first line
// is a JSON object naming each file and its MD5.  Kinds: os (a J6.zip),
// gnss, screen, radio, web.  Empty when a kind is unknown.
std::vector<uint8_t> Update_BuildBtPackage(const UpdateFileList &by_kind);
// The serial image of an archive: records of at most record_size bytes,
// compressed, encrypted with md5passwd.  0 or -1.
int Update_BuildImage(const std::vector<uint8_t> &archive, std::vector<uint8_t> *image, size_t record_size = 65536);
