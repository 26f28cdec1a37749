// Binding of the closed inertial RTK library that the update installs
// (/usr/lib/libINSRTK_LIB.so) into the call table of ins/insrtk_lib.h.
#pragma once

#include <string>

// Where the update puts the library.
constexpr const char *INSLIB_PATH = "/usr/lib/libINSRTK_LIB.so";

// Loads the library at `file` (a path on this machine) and points the call
// table at it when every call is there; otherwise the table keeps (or goes
// back to) the stand-in.  One log line says which is in use.  Returns true
// when the library is in use.
bool InsLib_Load(const std::string &file);

// At start-up: the library where this platform keeps INSLIB_PATH.  On a PC
// that is under the host root, where normally nothing is, so the stand-in
// answers there.
bool InsLib_LoadInstalled();
