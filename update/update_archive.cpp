/*
 * Checks a zip package byte by byte before an external unzip may write it, then checks what was
 * written. Update_Unpack makes sure the target folder exists, calls Update_CheckArchive, runs
 * "unzip -o -d" only when that returns 0, and then walks the result with Update_TreeIsPlain.
 * Update_CheckArchive reads the whole file, takes the last end record, and requires safe names,
 * plain file or folder types, sizes within a limit bounded by free space, and local headers that
 * match the directory and fill the archive without gaps, before it inflates each member to compare
 * size and CRC.
 */
#include "update/update_archive.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
// Fixed parts of the end record, a central directory entry and a local header; names, extras and
// comments follow the last two.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;

uint16_t Le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// O_NOFOLLOW refuses a link as the last component, and fstat checks the opened descriptor, so the
// file whose type and size pass is the one read. The size limit is checked before the buffer
// grows; a read that ends early fails. An empty file passes here and is refused by the end-record
// check.
bool ReadWhole(const std::string &path, size_t limit, std::vector<uint8_t> *out, std::string *reason)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *reason = "cannot be opened (or is a link)";
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        *reason = "not a regular file of a package's size";
        return false;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < out->size()) {
        ssize_t n = ::read(fd, out->data() + have, out->size() - have);
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    if (have != out->size()) {
        *reason = "cannot be read";
        return false;
    }
    return true;
}

// A member name unzip would write where it says, inside the folder.
bool NameOk(const std::string &name, const char *top_folder, std::string *why)
{
    if (name.empty() || name.size() > 512) {
        *why = "empty or overlong name";
        return false;
    }
    if (name.front() == '/') {
        *why = "absolute name";
        return false;
    }
    if (name.size() >= 2 && name[1] == ':') {
        *why = "name with a drive";
        return false;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            *why = "control character or backslash in the name";
            return false;
        }
    }
    // Splits the name on '/': ".." and "." are refused anywhere, and an empty part passes only as
    // the last one after a non-first part, so "dir/" is accepted and "a//b" refused. With a
    // top_folder of "pkg", "pkg/x" passes and "x/pkg" does not. start may equal the size so the
    // part after a trailing slash is looked at.
    size_t start = 0;
    bool first = true;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        size_t end = slash == std::string::npos ? name.size() : slash;
        std::string part = name.substr(start, end - start);
        bool last = slash == std::string::npos;
        if (part == "..") {
            *why = "\"..\" in the name";
            return false;
        }
        if (part == "." || (part.empty() && !(last && !first))) {
            *why = "\".\" or empty component in the name";
            return false;
        }
        if (first && top_folder && part != top_folder) {
            *why = std::string("outside the archive's \"") + top_folder + "\" folder";
            return false;
        }
        first = false;
        if (last)
            break;
        start = slash + 1;
    }
    return true;
}

// Inflates (or copies) one member's data, never past its listed size, and
// compares size and CRC with the directory's.
bool DataOk(const uint8_t *data, size_t length, int method, uint32_t size, uint32_t crc, std::string *why)
{
    if (method == 0) {
        if (length != size) {
            *why = "stored member whose sizes differ";
            return false;
        }
        if (static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length))) != crc) {
            *why = "member CRC differs";
            return false;
        }
        return true;
    }
    // Negative window bits make zlib read raw deflate data, as zip members hold it.
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        *why = "inflate cannot start";
        return false;
    }
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = static_cast<uInt>(length);
    std::vector<uint8_t> out(65536);
    uint64_t total = 0;
    uLong running = crc32(0, nullptr, 0);
    int r = Z_OK;
    // The 64 KiB buffer is reused, keeping only the running CRC and total, and inflating stops
    // once the total passes the listed size, so the work is bounded by that size. Z_BUF_ERROR with
    // no output means the input ended before the stream did and ends the loop; with output it
    // continues. Any other error also ends the loop, and the check below fails.
    while (r == Z_OK) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        r = inflate(&z, Z_NO_FLUSH);
        size_t produced = out.size() - z.avail_out;
        total += produced;
        if (total > size) {
            inflateEnd(&z);
            *why = "member inflates to more than its listed size";
            return false;
        }
        running = crc32(running, out.data(), static_cast<uInt>(produced));
        if (r == Z_BUF_ERROR && produced == 0)
            break;
        if (r == Z_BUF_ERROR)
            r = Z_OK;
    }
    inflateEnd(&z);
    if (r != Z_STREAM_END || total != size || static_cast<uint32_t>(running) != crc) {
        *why = "member data do not inflate to their listed size and CRC";
        return false;
    }
    return true;
}

// The unpack folder may not exist yet, so path parts are cut off until statvfs succeeds: a missing
// x/update/ is tried as x/update, then x. UINT64_MAX, once no parent is left, means unknown, and
// the caller then sets no space limit.
uint64_t FreeBytes(const std::string &system_dir)
{
    std::string path = Platform_Path(system_dir);
    struct statvfs vfs {};
    while (::statvfs(path.c_str(), &vfs) != 0) {
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return UINT64_MAX;
        path.erase(slash);
    }
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Where WalkEntry writes its reason; set only for the span of one nftw call, under walk_mutex.
std::string *g_walk_reason = nullptr;

// A nonzero return stops nftw, which passes that value back. With FTW_PHYS a symbolic link is
// reported itself rather than followed, so it fails the file-or-folder test like a FIFO or device.
int WalkEntry(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_DNR || type == FTW_NS) {
        *g_walk_reason = std::string("cannot examine ") + path;
        return 1;
    }
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        *g_walk_reason = std::string("not a regular file or folder: ") + path;
        return 1;
    }
    return 0;
}

}  // namespace

// With a null reason the text goes to a local string. Returns 0 with the summed listed sizes in
// *unpacked, or -1 with a reason naming the first failing member. An archive with no members
// passes only if its directory starts at offset 0.
int Update_CheckArchive(const std::string &system_path, const UpdateArchiveRule &rule,
                        const std::string &system_dir, std::string *reason, uint64_t *unpacked)
{
    std::string why;
    std::string &r = reason ? *reason : why;
    r.clear();
    std::vector<uint8_t> zip;
    if (!ReadWhole(Platform_Path(system_path), UPDATE_UNPACK_MAX, &zip, &r))
        return -1;
    // The end record: the last one in the file, as unzip takes it (bytes
    // after it are padding of the transfer).
    if (zip.size() < kEndSize) {
        r = "no zip end record";
        return -1;
    }
    size_t end = std::string::npos;
    // The scan runs backwards from the last possible start, so the last signature wins, and
    // reaches back 22 + 65535 + 65536 bytes: a 1,000,000-byte file is searched down to offset
    // 868,907, a smaller one down to 0.
    size_t lowest = zip.size() > kEndSize + 65535 + 65536 ? zip.size() - (kEndSize + 65535 + 65536) : 0;
    for (size_t at = zip.size() - kEndSize + 1; at-- > lowest;) {
        if (Le32(&zip[at]) == kEndSignature) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos) {
        r = "no zip end record";
        return -1;
    }
    const uint8_t *e = &zip[end];
    uint16_t disk = Le16(e + 4), cd_disk = Le16(e + 6), here = Le16(e + 8), count = Le16(e + 10);
    uint32_t cd_size = Le32(e + 12), cd_offset = Le32(e + 16);
    // 0xFFFF and 0xFFFFFFFF mark zip64 values; a nonzero disk number or a per-disk count unlike
    // the total means a split archive.
    if (disk != 0 || cd_disk != 0 || here != count || count == 0xFFFF || cd_size == 0xFFFFFFFF ||
        cd_offset == 0xFFFFFFFF) {
        r = "multi-disk or zip64 archive";
        return -1;
    }
    // The directory ends where the end record begins: unzip would take a
    // gap for bytes put in front of the archive and read every member at
    // another offset than the one checked here.
    if (cd_offset > end || cd_size != end - cd_offset) {
        r = "central directory not right before its end record";
        return -1;
    }
    // The limit is the smaller of rule.max_unpacked and the free space less UPDATE_UNPACK_RESERVE;
    // at or below the reserve it is 0, so any member with listed data is refused.
    uint64_t total = 0, limit = rule.max_unpacked;
    uint64_t free_bytes = FreeBytes(system_dir);
    if (free_bytes != UINT64_MAX)
        limit = std::min(limit, free_bytes > UPDATE_UNPACK_RESERVE ? free_bytes - UPDATE_UNPACK_RESERVE : 0);
    std::set<std::string> names;
    size_t at = cd_offset;
    struct Member {
        std::string name;
        size_t local, data;
        uint32_t csize, usize, crc;
        int method;
        bool descriptor;
    };
    std::vector<Member> members;
    for (unsigned i = 0; i < count; ++i) {
        // Each entry, with its name, extra and comment, must lie inside the directory span the end
        // record gives.
        if (at + kCentralSize > cd_offset + cd_size || Le32(&zip[at]) != kCentralSignature) {
            r = "central directory broken";
            return -1;
        }
        const uint8_t *c = &zip[at];
        uint16_t flags = Le16(c + 8), method = Le16(c + 10);
        uint32_t crc = Le32(c + 16), csize = Le32(c + 20), usize = Le32(c + 24);
        uint16_t name_length = Le16(c + 28), extra_length = Le16(c + 30), comment_length = Le16(c + 32);
        uint16_t start_disk = Le16(c + 34);
        uint32_t external = Le32(c + 38), local = Le32(c + 42);
        size_t next = at + kCentralSize + name_length + extra_length + comment_length;
        if (next > cd_offset + cd_size) {
            r = "central directory broken";
            return -1;
        }
        std::string name(reinterpret_cast<const char *>(c + kCentralSize), name_length);
        std::string shown = "member \"" + name + "\": ";
        std::string what;
        if (!NameOk(name, rule.top_folder, &what)) {
            r = shown + what;
            return -1;
        }
        if (!names.insert(name).second) {
            r = shown + "named twice";
            return -1;
        }
        // The Unix file type unzip would give the member.
        unsigned type = (external >> 16) & S_IFMT;
        // The high 16 bits of the external attributes hold a Unix mode; type 0, with no mode
        // given, is accepted, and otherwise a trailing '/' must go with S_IFDIR.
        bool folder = name.back() == '/';
        if (type != 0 && type != S_IFREG && type != S_IFDIR) {
            r = shown + (type == S_IFLNK ? "a symbolic link" : type == S_IFIFO ? "a FIFO" : "a device or socket");
            return -1;
        }
        if ((type == S_IFDIR) != folder && type != 0) {
            r = shown + "folder and file at once";
            return -1;
        }
        // Flag bit 0 marks encryption; bit 3, kept below, marks a data descriptor after the data.
        if (flags & 0x0001) {
            r = shown + "encrypted";
            return -1;
        }
        if (method != 0 && method != 8) {
            r = shown + "compression method " + std::to_string(method);
            return -1;
        }
        if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF || local == 0xFFFFFFFF || start_disk != 0) {
            r = shown + "zip64 or multi-disk member";
            return -1;
        }
        if (folder && usize != 0) {
            r = shown + "folder with data";
            return -1;
        }
        // Sizes come from the directory and are summed before any data is read, with the sum
        // checked after each member.
        total += usize;
        if (total > limit) {
            r = "unpacks to more than " + std::to_string(limit) + " bytes";
            return -1;
        }
        // Two comparisons keep local + 30 from wrapping. The data start uses the local header's
        // own name and extra lengths, which may differ from the directory's extra length.
        if (local > cd_offset || kLocalSize > cd_offset - local || Le32(&zip[local]) != kLocalSignature) {
            r = shown + "local header missing";
            return -1;
        }
        const uint8_t *l = &zip[local];
        size_t data = local + kLocalSize + Le16(l + 26) + Le16(l + 28);
        if (data > cd_offset || csize > cd_offset - data) {
            r = shown + "data outside the archive";
            return -1;
        }
        if (Le16(l + 26) != name_length || std::memcmp(l + kLocalSize, name.data(), name_length) != 0) {
            r = shown + "local name differs from the directory's";
            return -1;
        }
        members.push_back({name, local, data, csize, usize, crc, method, (flags & 0x0008) != 0});
        at = next;
    }
    // The members fill the archive up to the directory, one after the
    // other: an unpacker that reads the local headers in order (as
    // BusyBox's does) meets exactly the members checked here, and no two
    // members share data.
    std::vector<const Member *> order;
    for (const Member &m : members)
        order.push_back(&m);
    std::sort(order.begin(), order.end(), [](const Member *a, const Member *b) { return a->local < b->local; });
    // After sorting by local offset, the first member must start at byte 0 and each next one
    // exactly where the previous data and descriptor end. Example: a member at 0 with a 5-byte
    // name, no extra and 100 data bytes ends at 135, or 151 with a signed descriptor. Two members
    // at one local offset fail here.
    size_t expected = 0;
    for (const Member *m : order) {
        if (m->local != expected) {
            r = "member \"" + m->name + "\": bytes hidden before it or shared with another member";
            return -1;
        }
        expected = m->data + m->csize;
        // A data descriptor after the data: CRC and sizes, with or without
        // its signature.
        if (m->descriptor) {
            bool signed_descriptor = expected + 4 <= cd_offset && Le32(&zip[expected]) == 0x08074b50;
            expected += signed_descriptor ? 16 : 12;
        }
    }
    if (expected != cd_offset) {
        r = "bytes hidden between the members and the directory";
        return -1;
    }
    // Data last: a member's size is believed only once the sizes of all are
    // known to fit.
    for (const Member &m : members) {
        std::string what;
        if (!DataOk(&zip[m.data], m.csize, m.method, m.usize, m.crc, &what)) {
            r = "member \"" + m.name + "\": " + what;
            return -1;
        }
    }
    if (unpacked)
        *unpacked = total;
    return 0;
}

// lstat looks at the path itself: a link to anything gives true, a missing path false.
bool Update_IsLink(const std::string &system_path)
{
    struct stat st {};
    return ::lstat(Platform_Path(system_path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Trailing slashes are trimmed, a lone "/" kept, and the top must itself be a folder, not a link
// to one. True only when nftw visited every entry and each was a regular file or folder.
bool Update_TreeIsPlain(const std::string &system_dir, std::string *reason)
{
    std::string why;
    std::string &r = reason ? *reason : why;
    std::string path = Platform_Path(system_dir);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        r = system_dir + " is not a folder";
        return false;
    }
    // nftw's callback has no context: one walk at a time.
    static std::mutex walk_mutex;
    std::lock_guard<std::mutex> lock(walk_mutex);
    g_walk_reason = &r;
    int result = ::nftw(path.c_str(), WalkEntry, 16, FTW_PHYS);
    g_walk_reason = nullptr;
    return result == 0;
}

// A missing path counts as removed. A file or link is unlinked, not its target; a folder goes to
// Platform_RemoveTree, and success then means the path is gone.
int Update_RemovePath(const std::string &system_path)
{
    std::string path = system_path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string real = Platform_Path(path);
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0)
        return 0;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(real.c_str()) != 0) {
            LOG_ERROR("cannot remove %s", path.c_str());
            return -1;
        }
        return 0;
    }
    if (Platform_RemoveTree(path) != 0)
        return -1;
    return ::lstat(real.c_str(), &st) == 0 ? -1 : 0;
}

// Only the last folder level is created, mode 0755; an existing link or non-folder is refused.
// Exit status 127 is the usual sign that a command could not be run, so it counts as a missing
// tool; status 1, unzip's warning status, still counts as success. Files of a refused tree are not
// removed here.
int Update_Unpack(const std::string &system_archive, const std::string &system_dir, const UpdateArchiveRule &rule,
                  std::string *reason)
{
    std::string why;
    std::string &r = reason ? *reason : why;
    std::string dir = Platform_Path(system_dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (::mkdir(dir.c_str(), 0755) != 0) {
            r = "cannot make " + system_dir;
            return UPDATE_UNPACK_FAILED;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        r = system_dir + " is a link or not a folder";
        return UPDATE_UNPACK_REFUSED;
    }
    if (Update_CheckArchive(system_archive, rule, system_dir, &r) != 0)
        return UPDATE_UNPACK_REFUSED;
    int status = Platform_Exec({"unzip", "-o", "-d", system_dir, system_archive});
    if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
        r = "unzip cannot be started";
        return UPDATE_UNPACK_NO_TOOL;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        r = "unzip failed";
        return UPDATE_UNPACK_FAILED;
    }
    if (!Update_TreeIsPlain(system_dir, &r))
        return UPDATE_UNPACK_REFUSED;
    return UPDATE_UNPACK_OK;
}
