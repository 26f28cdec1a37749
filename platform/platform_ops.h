// Named operations of the module: register writes, files, the card, mounts,
// services and restarts.  Every one returns 0 when done and -1 on failure
// (errno set, one line printed naming what failed).
//
// On the module each runs the program the system has always used for it, by
// argument vector and never through a shell, or the system call itself where
// no program is needed (files, sync).  On a PC each acts on the files under
// the root and journals, one line to $RECEIVER_ROOT/var/log/commands.log, the
// command the module runs for it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// i2cset -f -y BUS ADDRESS REGISTER VALUE (register 0..255, value 0..255).
// On a PC the byte lands in the register image (Platform_I2cImagePath).
[[nodiscard]] int Platform_I2cSet(int bus, int address, int reg, int value);

// Files; paths are system paths ("/app/ConfigFile.txt").
// cp FROM TO -rf: a file or a whole directory; into TO when it is a directory.
[[nodiscard]] int Platform_CopyFile(const std::string &from, const std::string &to);
// mv FROM TO -f: into TO when it is a directory.
[[nodiscard]] int Platform_MoveFile(const std::string &from, const std::string &to);
// rm -f PATH: a file; one already missing is no failure.
[[nodiscard]] int Platform_RemoveFile(const std::string &path);
// rm PATH -rf: a file or a directory with all it holds; missing is no failure.
[[nodiscard]] int Platform_RemoveTree(const std::string &path);
// mkdir -p PATH.
[[nodiscard]] int Platform_MakeDirectory(const std::string &path);
// chmod MODE PATH with an octal mode (0777, 0444).
[[nodiscard]] int Platform_SetMode(const std::string &path, mode_t mode);
// chmod a+x [-R] PATH.
[[nodiscard]] int Platform_MakeExecutable(const std::string &path, bool recursive);
// touch PATH.
[[nodiscard]] int Platform_Touch(const std::string &path);
// sed -i 'Nc TEXT' PATH: line N (from 1) becomes TEXT; a file with fewer
// lines is left as it is.
[[nodiscard]] int Platform_ReplaceLine(const std::string &path, int line, const std::string &text);
// sync.
[[nodiscard]] int Platform_Sync();

// Restarts: reboot, shutdown -h now.  They return only on failure; on a PC
// the process ends with PLATFORM_EXIT_REBOOT or PLATFORM_EXIT_SHUTDOWN.
[[nodiscard]] int Platform_Reboot();
[[nodiscard]] int Platform_PowerOff();

// The card.  The module's partition scripts: /home/root/fdisk/fdisk.sh
// (partition and format) and /home/root/fdisk/deldisk.sh (remove the
// partition).  mkfs.vfat -F 32 -I DEVICE formats it.  On a PC partitioning
// and formatting empty the card's directory.
[[nodiscard]] int Platform_PartitionCard();
[[nodiscard]] int Platform_DeleteCardPartition();
[[nodiscard]] int Platform_FormatCard(const std::string &device);

// Mounts: mount DEVICE DIR; mount -af; mount -o remount rw /; umount [-l] DIR;
// fuser -k DIR (or fuser -mk DIR for every user of its file system).
[[nodiscard]] int Platform_Mount(const std::string &device, const std::string &dir);
[[nodiscard]] int Platform_MountAll();
[[nodiscard]] int Platform_RemountRootWritable();
[[nodiscard]] int Platform_Unmount(const std::string &dir, bool lazy);
[[nodiscard]] int Platform_KillUsers(const std::string &dir, bool whole_mount);

// Processes: killall NAME; kill PID.
[[nodiscard]] int Platform_StopProgram(const std::string &name);
[[nodiscard]] int Platform_KillProcess(pid_t pid);
// The web server: /usr/sbin/lighttpd -f /etc/lighttpd.conf.
[[nodiscard]] int Platform_StartWebServer();

// Sets the clock to local time "YYYY-MM-DD hh:mm:ss" in zone CST-8:
// date -s "TIME" with TZ=CST-8.
[[nodiscard]] int Platform_SetClock(const std::string &local_time);

// Any other program the module runs (network programs, servers): argv[0] is
// looked up in PATH.  With `background` the call returns once it started.
// 0 when it ran and exited with 0 (or started, in the background).  On a PC
// a program the host does not emulate is a failure.
[[nodiscard]] int Platform_RunProgram(const std::vector<std::string> &argv, bool background = false);
