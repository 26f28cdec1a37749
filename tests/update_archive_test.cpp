// The archive check every package goes through before it is unpacked, and
// the install steps that must never follow a link, on files in a host root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"
#include "tests/update_test_support.h"
#include "update/update_archive.h"
#include "update/update_install.h"

namespace fs = std::filesystem;

namespace {

// A missing folder counts as empty. The error_code overloads keep a failing check from throwing.
bool Empty(const std::string &dir)
{
    std::error_code ec;
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

}  // namespace

TEST(UpdateArchive, AGoodArchiveUnpacksWithFoldersDeflateAndTransferPadding)
{
    HostRoot root;
    std::string zip = ZipText({{"dir/", "", 040755}, {"dir/b.txt", "stored"}, {"a.txt", std::string(5000, 'a'), 0100644, true}});
    // Zero bytes after the archive's end, such as a transfer may add, are expected to be accepted.
    root.write("/usrdata/pkg.zip", zip + std::string(1000, '\0'));
    std::string reason;
    uint64_t total = 0;
    EXPECT_EQ(Update_CheckArchive("/usrdata/pkg.zip", UpdateArchiveRule{}, "/usrdata", &reason, &total), 0) << reason;
    // total is the sum of the members' data sizes: 5000 for a.txt plus 6 for "stored", with the
    // folder adding nothing.
    EXPECT_EQ(total, 5006u);
    ASSERT_EQ(Update_Unpack("/usrdata/pkg.zip", "/usrdata/update", UpdateArchiveRule{}, &reason), UPDATE_UNPACK_OK)
        << reason;
    EXPECT_EQ(ReadFile(root.at("/usrdata/update/a.txt")), std::string(5000, 'a'));
    EXPECT_EQ(ReadFile(root.at("/usrdata/update/dir/b.txt")), "stored");
}

// What the card-level tests of the channels do not reach: each refused with
// the folder left empty.
TEST(UpdateArchive, OddArchivesAreRefusedBeforeAnythingIsUnpacked)
{
    // Each case runs in a fresh root, and the reason only has to contain the given text. With top
    // set to "www", a member outside that folder is refused.
    struct Case {
        const char *name;
        std::vector<ZipMember> members;
        const char *top;
        const char *reason;
    } cases[] = {
        {"empty component", {{"a//b", "x"}}, nullptr, "empty component"},
        {"dot component", {{"./a", "x"}}, nullptr, "\".\""},
        {"backslash", {{"..\\evil", "x"}}, nullptr, "backslash"},
        {"control character", {{"a\nb", "x"}}, nullptr, "control character"},
        {"drive", {{"C:evil", "x"}}, nullptr, "drive"},
        {"twice", {{"a", "x"}, {"a", "y"}}, nullptr, "named twice"},
        {"socket", {{"s", "", 0140644}}, nullptr, "device or socket"},
        {"folder with data", {{"d/", "data", 040755}}, nullptr, "folder with data"},
        {"stored size lie", {{"a", "12345", 0100644, false, 0, 3}}, nullptr, "sizes differ"},
        {"deflated size short", {{"a", std::string(100, 'q'), 0100644, true, 0, 101}}, nullptr, "listed size and CRC"},
        {"outside the pages", {{"www/a", "x"}, {"index.html", "x"}}, "www", "\"www\" folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostRoot root;
        root.write("/usrdata/pkg.zip", ZipText(c.members));
        UpdateArchiveRule rule;
        rule.top_folder = c.top;
        std::string reason;
        EXPECT_EQ(Update_Unpack("/usrdata/pkg.zip", "/usrdata/update", rule, &reason), UPDATE_UNPACK_REFUSED);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // Refusal comes before anything is written, so the target folder must be absent or empty.
        EXPECT_TRUE(Empty(root.at("/usrdata/update")));
    }
    // A member the directory does not list, hidden between two it does.
    std::string listed = ZipText({{"a", "x"}, {"b", "y"}});
    std::string hidden = ZipText({{"hidden", "z"}});
    // Cutting a second archive at its first central directory header leaves only the hidden
    // member's local record.
    hidden.resize(hidden.find("PK\x01\x02"));
    // The search starts at 4 to skip the first local header, so the record is inserted in front of
    // member b.
    size_t second = listed.find(std::string("PK\x03\x04", 4), 4);
    std::string smuggled = listed.substr(0, second) + hidden + listed.substr(second);
    // The directory's offsets move with the insertion.
    for (size_t at = smuggled.find("PK\x01\x02"); at != std::string::npos; at = smuggled.find("PK\x01\x02", at + 4)) {
        // Offset 42 of a central directory header holds its member's local header offset. Entries
        // at or past the insertion point are shifted by the inserted length.
        uint32_t offset = Update_Le32(reinterpret_cast<const uint8_t *>(smuggled.data()) + at + 42);
        if (offset >= second)
            Update_PutLe32(reinterpret_cast<uint8_t *>(smuggled.data()) + at + 42,
                           offset + static_cast<uint32_t>(hidden.size()));
    }
    // Offset 16 of the end record holds where the central directory starts, which moved by the
    // same length.
    size_t end = smuggled.find("PK\x05\x06");
    Update_PutLe32(reinterpret_cast<uint8_t *>(smuggled.data()) + end + 16,
                   Update_Le32(reinterpret_cast<const uint8_t *>(smuggled.data()) + end + 16) +
                       static_cast<uint32_t>(hidden.size()));
    {
        HostRoot root;
        root.write("/usrdata/pkg.zip", smuggled);
        std::string reason;
        EXPECT_EQ(Update_Unpack("/usrdata/pkg.zip", "/usrdata/update", UpdateArchiveRule{}, &reason),
                  UPDATE_UNPACK_REFUSED);
        // The refusal is expected to name the unlisted member.
        EXPECT_NE(reason.find("hidden"), std::string::npos) << reason;
        EXPECT_TRUE(Empty(root.at("/usrdata/update")));
    }
    HostRoot root;
    // An end-record signature followed by plain text, with no real archive behind it, must be
    // refused too.
    root.write("/usrdata/pkg.zip", "PK\x05\x06 not an archive at all");
    std::string reason;
    EXPECT_EQ(Update_Unpack("/usrdata/pkg.zip", "/usrdata/update", UpdateArchiveRule{}, &reason), UPDATE_UNPACK_REFUSED);
}

TEST(UpdateArchive, LinksAreNeverFollowed)
{
    HostRoot root;
    // Time runs at a hundredth of its scale for the install steps and is set back to 1 at the end.
    Platform_SetTimeScale(0.01);
    root.write("/outside/secret", "another program's file\n");
    root.write("/outside/pages/keep.html", "keep\n");
    root.write("/app/j6", "old application\n");
    ::chmod(root.at("/outside/secret").c_str(), 0600);
    fs::create_directories(root.at("/usrdata/update"));
    // The update file is a link to another program's file. Each step below is expected to refuse
    // it and leave the target as it was.
    fs::create_symlink(root.at("/outside/secret"), root.at("/usrdata/update/EG_j6"));

    // The application named by a link is not installed, nor made writable.
    EXPECT_EQ(Update_InstallFile("/usrdata/update/EG_j6", "/app/j6", 0755), -1);
    EXPECT_NE(Update_InstallApplication(), 0);
    EXPECT_EQ(ReadFile(root.at("/app/j6")), "old application\n");
    EXPECT_EQ(change_file_mode("/usrdata/update/EG_j6"), -1);
    struct stat st {};
    ASSERT_EQ(::stat(root.at("/outside/secret").c_str(), &st), 0);
    // Mode 0600 still on the target shows that no mode change went through the link.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link where the pages are goes itself; its target stays whole.
    fs::create_directories(root.at("/WEBSERVER"));
    // /WEBSERVER/www is a link to a folder holding a page.
    fs::create_directory_symlink(root.at("/outside/pages"), root.at("/WEBSERVER/www"));
    std::string reason;
    EXPECT_EQ(Update_Unpack("/usrdata/pkg.zip", "/WEBSERVER/www", UpdateArchiveRule{}, &reason),
              UPDATE_UNPACK_REFUSED);
    // With a trailing slash, path lookup would resolve through the link into its target. The
    // expected result is the link itself removed, checked with symlink_status (which does not
    // follow links), while keep.html stays whole.
    EXPECT_EQ(Update_RemovePath("/WEBSERVER/www/"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.at("/WEBSERVER/www"))));
    EXPECT_EQ(ReadFile(root.at("/outside/pages/keep.html")), "keep\n");

    // Whatever put a FIFO or a link in an unpacked folder, the walk finds it.
    fs::create_directories(root.at("/usrdata/unpacked/sub"));
    root.write("/usrdata/unpacked/sub/file", "x");
    // A tree of only folders and regular files passes the walk.
    EXPECT_TRUE(Update_TreeIsPlain("/usrdata/unpacked", &reason)) << reason;
    ASSERT_EQ(::mkfifo(root.at("/usrdata/unpacked/sub/fifo").c_str(), 0644), 0);
    EXPECT_FALSE(Update_TreeIsPlain("/usrdata/unpacked", &reason));
    // The reason names the offending entry by its path inside the tree.
    EXPECT_NE(reason.find("sub/fifo"), std::string::npos) << reason;
    ::unlink(root.at("/usrdata/unpacked/sub/fifo").c_str());
    fs::create_symlink(root.at("/outside"), root.at("/usrdata/unpacked/sub/link"));
    // A link is refused like the FIFO, whatever it points to.
    EXPECT_FALSE(Update_TreeIsPlain("/usrdata/unpacked", &reason));
    Platform_SetTimeScale(1);
}
