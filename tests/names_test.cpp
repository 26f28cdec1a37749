// Product code names its shared-memory items, operation codes, device facts
// and command results: no accessor call or operation post with a bare number,
// no device type compared with a literal (device facts are fields of the
// device table), no command handler returning a bare number.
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

// The return lines of the command handlers: the functions of command/ taking
// a command line (const Com1Line &) or a channel's line (Ctx &), and the rows
// of the command table.
std::vector<Hit> HandlerReturns(size_t *handlers)
{
    const std::regex handler(R"(^int \w+\((const Com1Line|Ctx) &)");
    const std::regex ret(R"(\breturn\b)");
    std::vector<Hit> lines;
    for (const auto &entry : fs::directory_iterator(SourcePath("command"))) {
        if (entry.path().extension() != ".cpp")
            continue;
        std::istringstream in(ReadFile(entry.path().string()));
        std::string line;
        bool inside = false;
        for (int number = 1; std::getline(in, line); ++number) {
            if (!inside && (std::regex_search(line, handler) || line.rfind("const Row kRows[] = {", 0) == 0)) {
                inside = true;
                ++*handlers;
            } else if (inside && (line == "}" || line == "};")) {
                inside = false;
            }
            if (inside && std::regex_search(line, ret))
                lines.push_back({entry.path().string() + ":" + std::to_string(number), line});
        }
    }
    return lines;
}

TEST(Names, CommandHandlersReturnNamedResults)
{
    const std::regex bare(R"(\breturn\s+(-?[0-9]+|[^;]*\?\s*-?[0-9]+\s*:\s*-?[0-9]+)\s*;)");
    size_t handlers = 0;
    std::vector<Hit> returns = HandlerReturns(&handlers);
    EXPECT_GT(handlers, 70u) << "the command handlers were not found under " << SourcePath("command");
    EXPECT_GT(returns.size(), 120u);
    std::string list;
    for (const Hit &h : returns)
        if (std::regex_search(h.line, bare))
            list += "  " + h.where + ": " + h.line + "\n";
    EXPECT_TRUE(list.empty()) << "command result by number:\n" << list;
}

// The rules above would pass on an empty scan; they do see the calls they govern.
TEST(Names, TheScanSeesTheCallsItGoverns)
{
    size_t lines_read = 0;
    EXPECT_GT(Scan(std::regex(R"(PostMonitorOperate\(OP_)"), &lines_read).size(), 40u);
    EXPECT_GT(Scan(std::regex(R"(ShareMemory\((ITEM|MONITOR|GNSS_ITEM)_)"), &lines_read).size(), 100u);
}

}  // namespace
