# Cross build for 32-bit little-endian MIPS Linux with Debian's cross compiler
# (g++-mipsel-linux-gnu), against the sysroot that scripts/mipsel-sysroot.sh unpacks from Debian's
# mipsel packages. Programs built here run on this machine under qemu-mipsel-static, which CTest
# uses as the cross-compiling emulator, so the unit tests run unchanged.
#
#   scripts/mipsel-sysroot.sh
#   cmake --preset mipsel && cmake --build --preset mipsel && ctest --preset mipsel
#
# TQ_MIPSEL_SYSROOT (cache variable or environment) names another sysroot.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(TQ_MIPSEL_TRIPLET mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${TQ_MIPSEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TQ_MIPSEL_TRIPLET}-g++)
# Debian's multiarch directory names: where the sysroot's libraries and CMake packages are.
set(CMAKE_LIBRARY_ARCHITECTURE ${TQ_MIPSEL_TRIPLET})

if(NOT TQ_MIPSEL_SYSROOT)
  if(DEFINED ENV{TQ_MIPSEL_SYSROOT})
    set(TQ_MIPSEL_SYSROOT "$ENV{TQ_MIPSEL_SYSROOT}")
  else()
    get_filename_component(TQ_MIPSEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot-mipsel"
                           ABSOLUTE)
  endif()
endif()
set(TQ_MIPSEL_SYSROOT "${TQ_MIPSEL_SYSROOT}" CACHE PATH
    "Sysroot made by scripts/mipsel-sysroot.sh: mipsel libraries, headers and runtime")
if(NOT EXISTS "${TQ_MIPSEL_SYSROOT}/.tq-sysroot")
  message(FATAL_ERROR "No mipsel sysroot in ${TQ_MIPSEL_SYSROOT}: run scripts/mipsel-sysroot.sh")
endif()
# try_compile projects read this file again; hand them the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TQ_MIPSEL_SYSROOT)

# 32-bit MIPS has no 64-bit atomic instructions: GCC turns std::atomic<uint64_t> operations into
# calls to libatomic, which it does not link by itself. Linked last, and only into what calls it.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")

# The compiler keeps its own C library and libstdc++ (/usr/mipsel-linux-gnu); everything else is
# looked up in the sysroot and never on the build machine. Programs (the emulator, code
# generators) are the build machine's.
set(CMAKE_FIND_ROOT_PATH "${TQ_MIPSEL_SYSROOT}" /usr/${TQ_MIPSEL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and test discovery run under QEMU's user mode. -L makes the guest's absolute paths
# (the dynamic loader /lib/ld.so.1, the library directories) resolve inside the sysroot first.
find_program(TQ_QEMU_MIPSEL NAMES qemu-mipsel-static qemu-mipsel)
if(TQ_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TQ_QEMU_MIPSEL};-L;${TQ_MIPSEL_SYSROOT}")
else()
  message(WARNING "qemu-mipsel-static not found: mipsel programs can be built but not run here "
                  "(scripts/deps.sh cross installs it)")
endif()
