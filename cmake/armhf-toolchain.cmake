# Cross-build for the module's application processor (32-bit ARM, hard float,
# glibc) with Zig's clang toolchain, at glibc 2.17's symbol versions, with the
# C++ runtime and the third-party libraries linked in (scripts/armhf-deps.sh
# builds them once into its cache folder):
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
#         -DRECEIVER_ARMHF_DEPS=$(scripts/armhf-deps.sh)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RECEIVER_TRIPLET arm-linux-gnueabihf)

# try_compile projects see the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RECEIVER_ARMHF_DEPS)
if(NOT RECEIVER_ARMHF_DEPS)
  if(DEFINED ENV{RECEIVER_ARMHF_DEPS})
    set(RECEIVER_ARMHF_DEPS $ENV{RECEIVER_ARMHF_DEPS})
  elseif(DEFINED ENV{RECEIVER_DEPS_CACHE})
    set(RECEIVER_ARMHF_DEPS $ENV{RECEIVER_DEPS_CACHE})
  else()
    set(RECEIVER_ARMHF_DEPS $ENV{HOME}/.cache/receiver-armhf)
  endif()
endif()
if(NOT EXISTS ${RECEIVER_ARMHF_DEPS}/deps.cmake)
  message(FATAL_ERROR "No module toolchain in ${RECEIVER_ARMHF_DEPS}: run scripts/armhf-deps.sh first")
endif()
include(${RECEIVER_ARMHF_DEPS}/deps.cmake)

set(CMAKE_C_COMPILER ${RECEIVER_ARMHF_TOOLCHAIN_BIN}/cc)
set(CMAKE_CXX_COMPILER ${RECEIVER_ARMHF_TOOLCHAIN_BIN}/c++)
set(CMAKE_AR ${RECEIVER_ARMHF_TOOLCHAIN_BIN}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${RECEIVER_ARMHF_TOOLCHAIN_BIN}/ranlib CACHE FILEPATH "" FORCE)

# Ahead of the toolchain's own stat and readdir functions (see the source,
# cmake/armhf-glibc-stat.c).
set(CMAKE_EXE_LINKER_FLAGS_INIT "${RECEIVER_ARMHF_GLIBC_SHIM}")

# Only the libraries built for the floor are found, never the build machine's.
set(CMAKE_FIND_ROOT_PATH ${RECEIVER_ARMHF_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(pc_path)
foreach(prefix ${RECEIVER_ARMHF_PREFIXES})
  list(APPEND pc_path ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pc_path "${pc_path}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_path}")
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and ctest run the ARM binaries through qemu-user.  Programs
# the tests start themselves (j6, oemsim, shmtool) need the kernel's binfmt
# registration of qemu-arm (scripts/test-armhf.sh does it as root).
find_program(RECEIVER_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(RECEIVER_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RECEIVER_QEMU_ARM})
endif()
