// shmtool: reads and writes the shared-memory items of a running controller
// and posts operation requests, the way the web server does.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/config_file.h"
#include "platform/platform.h"
#include "record/record_manager.h"
#include "tools/shmtool/shmtool.h"

namespace {

// Prints the command summary to standard output. main shows it both for an explicit help request
// and for any argument list it cannot route.
void Usage()
{
    std::printf(
        "usage: shmtool COMMAND ...\n"
        "\n"
        "Reads and writes the shared memory of the controller running with the same\n"
        "RECEIVER_ROOT (or the module's fixed keys when it is not set), as the web\n"
        "server does.  Segments: config, monitor, gnss.  ITEM is a number or a name\n"
        "from 'shmtool list SEGMENT'; FIELD is a name from 'shmtool fields SEGMENT'\n"
        "such as TCP1.WorkMode or NtripClient.MountPoint (either case).\n"
        "\n"
        "  shmtool list SEGMENT              item numbers, names, offsets and sizes\n"
        "  shmtool fields SEGMENT [ITEM]     every field with its item, offset and type\n"
        "  shmtool get SEGMENT               every field of the segment as 'name = value'\n"
        "  shmtool get SEGMENT ITEM [--hex]  a block as 'name = value' lines (--hex: and its\n"
        "                                    bytes); a one-value item as bytes and value\n"
        "  shmtool get SEGMENT FIELD         one field as 'name = value'\n"
        "  shmtool set SEGMENT FIELD VALUE [FIELD VALUE ...]\n"
        "                                    store values by name; numbers, texts, dotted\n"
        "                                    addresses, data-stream lists such as 1004,1012\n"
        "  shmtool set SEGMENT ITEM HEX      overwrite the item from its first byte with the\n"
        "                                    given hex bytes (spaces and colons allowed)\n"
        "  shmtool set SEGMENT ITEM --text T store a text item\n"
        "  shmtool set SEGMENT ITEM --int N  store a 1- or 4-byte item as a number\n"
        "  shmtool op list                   operation codes and names\n"
        "  shmtool op CODE|NAME [SECONDS]    post an operation (waits while another one is\n"
        "                                    pending), then wait up to SECONDS (default 30)\n"
        "                                    for the controller's result state\n"
        "  shmtool counters                  the controller's frame, error and output counters\n"
        "  shmtool config-file               the configuration record in its file form\n"
        "  shmtool remove                    remove the three segments, their semaphores and the recording's\n"
        "                                    file-delete semaphore\n"
        "\n"
        "Data-stream fields of an output (COM1, COM2, TCP1, TCP2, NtripServer, REC1, REC2,\n"
        "Radio) are named as in the configuration file: TCP1.DS-EN (also TCP1.Enable),\n"
        "TCP1.DS-TYPE (a number or NMEA, EPH, R23, R30, R32, CMR, BINEX, QX, WEATHER,\n"
        "CUSTOM), and per group TCP1.DS-R30 (message IDs), TCP1.DS-R30-T (interval codes),\n"
        "TCP1.DS-R30-E (enables).  After changing a data stream, 'shmtool set monitor\n"
        "DSUpdateFlag 1' makes the controller ask the board for the new messages.\n"
        "\n"
        "examples:\n"
        "  shmtool get config TCP1\n"
        "  shmtool set config MaskAngle 15 && shmtool op mask-angle\n"
        "  shmtool set config TCP1.WorkMode 2 TCP1.Enable 1 TCP1.DS-TYPE R30 && shmtool op save\n"
        "  shmtool set config NtripClient.MountPoint XYZ\n"
        "  shmtool get monitor CardFreeSpace\n"
        "  shmtool get gnss GGA\n");
}

}  // namespace

// Routes argv[1] to one Shmtool_ handler and returns that handler's result as the exit status. A
// usage error gives 2, and a missing segment or a failed remove gives 1. Commands that need no
// attached memory are handled before AttachShareMemory, so they work with no controller running.
int main(int argc, char **argv)
{
    // With no command at all the help still prints but the exit status is 2, so a script that
    // forgot the command fails. An explicit -h or --help exits 0.
    if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
        Usage();
        return argc < 2 ? 2 : 0;
    }
    // Runs before any command, so every branch below, including the ones that need no controller,
    // sees the same platform set-up and root.
    Platform_Init();
    std::string command = argv[1];
    // The config segment is only a default; Shmtool_ParseSegment overwrites it for each command
    // that names a segment.
    int segment = SHM_SEGMENT_CONFIG;

    // What needs no running controller.
    if (command == "op" && argc >= 3 && !std::strcmp(argv[2], "list"))
        return Shmtool_OperateList();
    if (command == "counters")
        return Shmtool_Counters();
    // fields needs only the segment name. The optional ITEM filter is passed as nullptr when
    // absent.
    if (command == "fields") {
        if (argc < 3 || !Shmtool_ParseSegment(argv[2], &segment)) {
            Usage();
            return 2;
        }
        return Shmtool_Fields(segment, argc >= 4 ? argv[3] : nullptr);
    }

    // The semaphore is removed first because it can exist with no segments. A result of 1 lets the
    // command succeed even when there is nothing to attach, and a negative result fails it after
    // the segments are removed.
    if (command == "remove") {
        // The recording's file-delete semaphore goes with the segments; it
        // may outlive them (a controller killed before it removed it).
        int semaphore = FileDeleteSemaphoreRemove();
        if (AttachShareMemory() != 0) {
            if (semaphore == 1)
                return 0;
            std::fprintf(stderr, "no shared memory for root '%s'\n", Platform_Root().c_str());
            return 1;
        }
        // Bitwise OR does not short-circuit, so all three removals are attempted whatever the
        // first returns. Any nonzero result makes the exit status 1.
        int rc = RemoveShareMemory(&TolvanConfig) | RemoveShareMemory(&TolvanMonitor) | RemoveShareMemory(&TolvanGNSS);
        // A semaphore result of 0 or 1 passes; only a negative one fails the command here.
        return rc == 0 && semaphore >= 0 ? 0 : 1;
    }
    // Every command from here on reads or writes live segments, so a failed attach stops them all
    // with status 1.
    if (AttachShareMemory() != 0) {
        std::fprintf(stderr, "no shared memory for root '%s': is the controller running with this RECEIVER_ROOT?\n",
                     Platform_Root().c_str());
        return 1;
    }
    // argv + 2 starts at the operation code or name, with the optional wait in seconds after it.
    if (command == "op" && argc >= 3)
        return Shmtool_Operate(argc - 2, argv + 2);
    if (command == "config-file") {
        // The record is static so it stays off the stack. It is copied under the config semaphore
        // so the controller cannot change it mid-copy, and is only formatted after the semaphore
        // is released.
        static ConfigRecord record;
        semaphore_p(TolvanConfig.semid);
        std::memcpy(&record, TolvanConfig.data, sizeof record);
        semaphore_v(TolvanConfig.semid);
        return WriteConfigRecordLines(STDOUT_FILENO, &record) == 0 ? 0 : 1;
    }
    // list, get and set all need a segment name in argv[2]. An unknown command with a valid
    // segment still falls through to the usage text below.
    if (argc < 3 || !Shmtool_ParseSegment(argv[2], &segment)) {
        Usage();
        return 2;
    }
    if (command == "list")
        return Shmtool_List(segment);
    // get and set receive only the words after the segment, so argc - 3 counts the item, field or
    // value arguments.
    if (command == "get")
        return Shmtool_Get(segment, argc - 3, argv + 3);
    if (command == "set")
        return Shmtool_Set(segment, argc - 3, argv + 3);
    Usage();
    return 2;
}
