// Product code names its shared-memory items, operation codes and device
// facts: no accessor call or operation post with a bare number, no device
// type compared with a literal (device facts are fields of the device table).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const char *const kProductFolders[] = {"app",    "bluetooth", "command", "core",  "device", "gnss",  "ins",
                                       "net",    "panel",     "platform", "record", "serial", "tools", "update"};

struct Hit {
    std::string where;
    std::string line;
};

// Every line of product code matching the pattern, and how many product lines were read.
std::vector<Hit> Scan(const std::regex &pattern, size_t *lines_read)
{
    std::vector<Hit> hits;
    for (const char *folder : kProductFolders) {
        for (const auto &entry : fs::recursive_directory_iterator(SourcePath(folder))) {
            std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h"))
                continue;
            std::istringstream in(ReadFile(entry.path().string()));
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                ++*lines_read;
                if (std::regex_search(line, pattern))
                    hits.push_back({entry.path().string() + ":" + std::to_string(number), line});
            }
        }
    }
    return hits;
}

TEST(Names, ProductCodeUsesNamesForItemsOperationsAndDeviceTypes)
{
    const struct {
        const char *what;
        const char *pattern;
    } rules[] = {
        {"operation post with a number", R"(PostMonitorOperate\(\s*-?[0-9])"},
        {"shared-memory item by number",
         R"((Get|Set)(ReceiverConfigPara|MonitorPara|GNSSInfo)(From|To)ShareMemory\(\s*[0-9])"},
        {"local number for an item or operation", R"(constexpr\s+\w+\s+k(Item|Operate)\w*\s*=\s*[0-9])"},
        {"device type compared with a literal", R"((DevTypeNum|device_type)\s*[!=]=\s*('|[0-9]))"},
    };
    for (const auto &rule : rules) {
        size_t lines_read = 0;
        std::vector<Hit> hits = Scan(std::regex(rule.pattern), &lines_read);
        EXPECT_GT(lines_read, 10000u) << "the product sources were not found under " << SourcePath("");
        std::string list;
        for (const Hit &h : hits)
            list += "  " + h.where + ": " + h.line + "\n";
        EXPECT_TRUE(hits.empty()) << rule.what << ":\n" << list;
    }
}

// The rules above would pass on an empty scan; they do see the calls they govern.
TEST(Names, TheScanSeesTheCallsItGoverns)
{
    size_t lines_read = 0;
    EXPECT_GT(Scan(std::regex(R"(PostMonitorOperate\(OP_)"), &lines_read).size(), 40u);
    EXPECT_GT(Scan(std::regex(R"(ShareMemory\((ITEM|MONITOR|GNSS_ITEM)_)"), &lines_read).size(), 100u);
}

}  // namespace
