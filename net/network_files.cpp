#include "net/network_files.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/platform.h"

bool NetFile_LineValue(const std::string &value)
{
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool NetFile_Read(const std::string &system_path, std::string *text)
{
    std::ifstream in(Platform_Path(system_path), std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

int NetFile_Write(const std::string &system_path, const std::string &text)
{
    std::string path = Platform_Path(system_path);
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::remove(temporary.c_str());
            return -1;
        }
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : -1;
}

int NetFile_ReplaceLine(const std::string &system_path, int line, const std::string &text)
{
    if (line < 1 || !NetFile_LineValue(text))
        return -1;
    std::string content;
    if (!NetFile_Read(system_path, &content))
        return -1;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t nl = content.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, nl - start));
        start = nl + 1;
    }
    if (static_cast<int>(lines.size()) < line)
        lines.resize(static_cast<size_t>(line));
    lines[static_cast<size_t>(line - 1)] = text;
    std::string out;
    for (const auto &l : lines)
        out += l + "\n";
    return NetFile_Write(system_path, out);
}
