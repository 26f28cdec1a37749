# Cross-build for the module's application processor (32-bit ARM, hard float,
# glibc) with Debian's cross compiler and the multiarch :armhf libraries:
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RECEIVER_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${RECEIVER_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RECEIVER_TRIPLET}-g++)
# Multiarch: headers in /usr/include, libraries and CMake packages in
# /usr/lib/arm-linux-gnueabihf.
set(CMAKE_LIBRARY_ARCHITECTURE ${RECEIVER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${RECEIVER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see the armhf .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${RECEIVER_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and ctest run the ARM binaries through qemu-user.  Programs
# the tests start themselves (j6, oemsim, shmtool) need the kernel's binfmt
# registration of qemu-arm (scripts/test-armhf.sh does it as root).
find_program(RECEIVER_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(RECEIVER_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RECEIVER_QEMU_ARM})
endif()

# GCC notes on every std::map instantiation that the argument passing of
# some types changed in GCC 7.1; nothing here crosses that boundary.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
