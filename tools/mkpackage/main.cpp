// Builds update packages from files, for people and for the tests.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/mkpackage/send.h"
#include "update/update_package.h"

namespace {

// Prints the modes and naming rules to standard error; its 2 is the exit status of every wrong
// command line.
int Usage()
{
    std::fprintf(stderr,
                 "usage:\n"
                 "  mkpackage zip OUT [NAME=]FILE...     zip archive of the files (the package the web\n"
                 "                                       pages and port 17777 take as J6.zip)\n"
                 "  mkpackage serial OUT [NAME=]FILE...  the same archive as the serial image for COM1\n"
                 "                                       (\"eg25 update\"): MD5-checked records, zlib,\n"
                 "                                       AES Crypt with the package password\n"
                 "  mkpackage bt OUT KIND=FILE...        Bluetooth package: zip with cfg.ini naming each\n"
                 "                                       file and its MD5; KIND is os (a J6.zip), gnss,\n"
                 "                                       screen, radio or web\n"
                 "  mkpackage download OUT J6ZIP         the cloud download: zip of message.cfg (checkCode\n"
                 "                                       = MD5 of the archive) and J6.bin\n"
                 "  mkpackage send-serial IMAGE DEVICE   send a serial image as the PC tool does\n"
                 "                                       (e.g. DEVICE = $RECEIVER_ROOT/dev/ttyHSL0)\n"
                 "  mkpackage send-net ZIP HOST PORT [SEL]  send a zip to the upgrade port; SEL is the\n"
                 "                                       component selection, e.g. 1000 (software only,\n"
                 "                                       the default) or 1111\n"
                 "Names in packages are the file's base name unless NAME= is given: EG_j6 (the\n"
                 "application), *.so, unzip, NEW_ConfigFile.txt, www.bin, GNSS.bin, LCD.bin,\n"
                 "P7_LCD.bin, K31.bin, K37.bin.\n");
    return 2;
}

// Replaces data with the whole file read in binary; only a failed open gives false, and an empty
// file reads as an empty vector.
bool ReadFile(const std::string &path, std::vector<uint8_t> *data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Creates or truncates the file; the stream state checked afterwards covers both a failed open and
// a failed write.
bool WriteFile(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// Adds a (name, bytes) entry for each argument from index first on, in order, and stops at the
// first unreadable file.
bool Files(int argc, char **argv, int first, UpdateFileList *files)
{
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i], name, path = arg;
        // The first '=' splits, so a NAME never holds '=' while the path may: gnss=out/a=b.bin
        // reads out/a=b.bin under the name gnss.
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            path = arg.substr(eq + 1);
        } else {
            // Without NAME= the name is what follows the last '/': build/EG_j6 becomes EG_j6.
            size_t slash = arg.rfind('/');
            name = slash == std::string::npos ? arg : arg.substr(slash + 1);
        }
        std::vector<uint8_t> data;
        if (!ReadFile(path, &data)) {
            std::fprintf(stderr, "mkpackage: cannot read %s\n", path.c_str());
            return false;
        }
        files->emplace_back(name, std::move(data));
    }
    return true;
}

std::vector<uint8_t> Bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

int main(int argc, char **argv)
{
    // Line buffering lets the send modes' progress lines show at once even when standard output is
    // a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 4)
        return Usage();
    std::string mode = argv[1], out = argv[2];
    // In the send modes argv[2] is the file to send, not an output, and argv[3] the device or
    // host.
    if (mode == "send-serial" || mode == "send-net") {
        std::vector<uint8_t> package;
        if (!ReadFile(argv[2], &package)) {
            std::fprintf(stderr, "mkpackage: cannot read %s\n", argv[2]);
            return 1;
        }
        if (mode == "send-serial")
            return Send_Serial(package, argv[3]);
        if (argc < 5)
            return Usage();
        // The selection starts as 1000 and each character given overwrites one slot, 1 for '1' and
        // 0 for anything else; a shorter text keeps the rest, so 01 gives 0100 and 1111x gives
        // 1111.
        uint8_t selection[4] = {1, 0, 0, 0};
        if (argc > 5)
            for (int i = 0; i < 4 && argv[5][i]; ++i)
                selection[i] = argv[5][i] == '1';
        return Send_Network(package, argv[3], std::atoi(argv[4]), selection);
    }
    UpdateFileList files;
    if (!Files(argc, argv, 3, &files))
        return 1;
    std::vector<uint8_t> package;
    if (mode == "zip") {
        package = Update_BuildZip(files);
    } else if (mode == "serial") {
        if (Update_BuildImage(Update_BuildZip(files), &package) != 0) {
            std::fprintf(stderr, "mkpackage: the image could not be built\n");
            return 1;
        }
    } else if (mode == "bt") {
        package = Update_BuildBtPackage(files);
        // An empty result is taken as a KIND outside the list and ends with status 2, as usage
        // errors do.
        if (package.empty()) {
            std::fprintf(stderr, "mkpackage: kinds are os, gnss, screen, radio, web\n");
            return 2;
        }
    } else if (mode == "download") {
        // The one file is stored as J6.bin whatever NAME it was given.
        if (files.size() != 1)
            return Usage();
        const auto &archive = files.front().second;
        // checkCode is the hex string from Update_Md5Hex over the very bytes stored as J6.bin.
        std::string message = "{\"checkCode\":\"" + Update_Md5Hex(archive.data(), archive.size()) + "\"}";
        package = Update_BuildZip({{"message.cfg", Bytes(message)}, {"J6.bin", archive}});
    } else {
        return Usage();
    }
    // Exit status 1 marks file errors and 2 command-line errors; success prints the output's size.
    if (!WriteFile(out, package)) {
        std::fprintf(stderr, "mkpackage: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes\n", out.c_str(), package.size());
    return 0;
}
