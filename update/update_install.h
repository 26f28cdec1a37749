// Installing what a package brought: the application, libraries, the unzip
// tool, a new configuration file and the web pages; the selection and
// status words shared with the web server; the cloud-ordered download.
#pragma once

#include <functional>
#include <string>

// Selection and result word (monitor item 29): bit component+4 changes only
// for ok 0 or 1.  get_update_info: the word's low byte.
void set_update_success_failed(int component, int ok);
int get_update_info();

// chmod 777, owner and group root, each followed by 1 s.  0 or -1.
int change_file_mode(const char *system_path);
// Libraries of "/usrdata/update/" into "/usr/lib/".
int update_lib_so();
// Libraries (when "libINSRTK_LIB.so" came), the unzip tool, a new
// configuration file.
int update_other();
// Operation 45: unpack "/usrdata/J6.zip" and install the software part.
// 0 installed or skipped, -1 refused (an archive that does not unpack:
// nothing installed, the display/radio/OEM chain does not run).
int update_ec20_web();

// Copies a file beside its destination and renames it into place, so the
// destination is always either the old file or the whole new one.  The
// source is removed afterwards.  0 or -1.
int Update_InstallFile(const std::string &source, const std::string &destination, unsigned mode);
// "/usrdata/update/EG*" as "/app/j6": 0 installed, 1 none in the package,
// -1 failed (the old application is kept).
int Update_InstallApplication();
// "/usrdata/update/www.bin" as the web pages (an archive that does not check
// leaves the old pages in place; a link where the pages were is removed
// itself, never what it points to).  0 installed, 1 none, -1 refused.
int Update_InstallWebPages(bool final_sync);
// A web pages archive fit to unpack into "/WEBSERVER/": every member in its
// "www" folder, nothing Update_CheckArchive refuses.
bool Update_CheckWebPages(const std::string &system_path, std::string *reason);

// True from a refused package until the next one (the chain stops).
bool Update_PackageRefused();
void Update_SetPackageRefused(bool refused);
// Waits until update_ec20_web has finished a run begun after `generation`
// (Update_InstallGeneration before posting operation 45); false on time-out.
unsigned Update_InstallGeneration();
bool Update_WaitInstallFinished(unsigned generation, int timeout_ms);

// Results of the chain (display, radio, OEM board) change: waiters wake.
void Update_Notify();
// Waits until the condition holds (checked at every Update_Notify); false
// on time-out.
bool Update_WaitUntil(const std::function<bool()> &condition, int timeout_ms);

// The cloud platform's download order.
struct UpdateFtpOrder {
    int port;
    std::string user, password, host, path;
};
// 1 verified and installation requested, 0 download failed or MD5
// mismatch, -1 other failure (also for fields that are not plain text).
int updata_func(const UpdateFtpOrder &ftp);

// The cloud platform's update order (command 8) as a download: the order's
// account, server and path fields as updata_func takes them.
struct CloudUpdateOrder;
int Cloud_DownloadUpdate(const CloudUpdateOrder *order);
