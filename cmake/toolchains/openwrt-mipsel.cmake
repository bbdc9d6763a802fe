# Cross build for the controller itself: 32-bit little-endian MIPS, soft float, with an OpenWrt
# SDK's own compiler and C library (musl) and the libraries built into that SDK's staging
# directory. The plug-in's float and double arguments cross the boundary to the host framework,
# so the plug-in must use the controller's float ABI: build what ships with this file, not with
# Debian's hard-float mipsel compiler.
#
# The SDK comes from the controller's firmware build (an unpacked openwrt-sdk-* folder). jsoncpp
# and the Boost headers must be in its staging directory:
#
#   export OPENWRT_SDK=/path/to/openwrt-sdk-...-mipsel_24kc_gcc-..._musl.Linux-x86_64
#   export STAGING_DIR=$OPENWRT_SDK/staging_dir
#   (cd "$OPENWRT_SDK" && ./scripts/feeds update -a && ./scripts/feeds install jsoncpp boost &&
#    make defconfig && make package/jsoncpp/compile package/boost/compile)
#   cmake -S . -B build/openwrt-mipsel \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/openwrt-mipsel.cmake \
#     -DCMAKE_BUILD_TYPE=MinSizeRel -DTQ_BUILD_TESTS=OFF -DTQ_BUILD_HOST_TOOLS=OFF
#   cmake --build build/openwrt-mipsel --target tq8240r
#
# Variables (cache or environment):
#   OPENWRT_SDK            the SDK's top folder (required)
#   OPENWRT_TOOLCHAIN_DIR  staging_dir/toolchain-* to use, when the SDK holds more than one
#   OPENWRT_TARGET_DIR     staging_dir/target-* to use, when the SDK holds more than one

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

foreach(var OPENWRT_SDK OPENWRT_TOOLCHAIN_DIR OPENWRT_TARGET_DIR)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
if(NOT OPENWRT_SDK)
  message(FATAL_ERROR "OPENWRT_SDK is not set: give the OpenWrt SDK's folder "
                      "(-DOPENWRT_SDK=... or the environment)")
endif()
set(OPENWRT_SDK "${OPENWRT_SDK}" CACHE PATH "OpenWrt SDK folder")
if(NOT IS_DIRECTORY "${OPENWRT_SDK}/staging_dir")
  message(FATAL_ERROR "${OPENWRT_SDK} has no staging_dir: not an OpenWrt SDK")
endif()

# Exactly one toolchain and one target staging folder for little-endian MIPS, unless named.
function(_tq_openwrt_pick var pattern)
  if(${var})
    return()
  endif()
  file(GLOB found LIST_DIRECTORIES true "${OPENWRT_SDK}/staging_dir/${pattern}")
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "${OPENWRT_SDK}/staging_dir holds ${n} folders matching ${pattern}: "
                        "name the one to use with ${var}")
  endif()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()
_tq_openwrt_pick(OPENWRT_TOOLCHAIN_DIR "toolchain-mipsel_*")
_tq_openwrt_pick(OPENWRT_TARGET_DIR "target-mipsel_*")
set(OPENWRT_TOOLCHAIN_DIR "${OPENWRT_TOOLCHAIN_DIR}" CACHE PATH "OpenWrt toolchain folder")
set(OPENWRT_TARGET_DIR "${OPENWRT_TARGET_DIR}" CACHE PATH "OpenWrt target staging folder")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OPENWRT_SDK OPENWRT_TOOLCHAIN_DIR
     OPENWRT_TARGET_DIR)

# The compiler's name carries the C library: mipsel-openwrt-linux-musl-g++ (or -gnu-, -uclibc-).
file(GLOB _tq_openwrt_cxx "${OPENWRT_TOOLCHAIN_DIR}/bin/mipsel-openwrt-linux-*-g++")
list(LENGTH _tq_openwrt_cxx _tq_n)
if(NOT _tq_n EQUAL 1)
  message(FATAL_ERROR "no single mipsel-openwrt-linux-*-g++ in ${OPENWRT_TOOLCHAIN_DIR}/bin")
endif()
string(REGEX REPLACE "g\\+\\+$" "" _tq_prefix "${_tq_openwrt_cxx}")
set(CMAKE_CXX_COMPILER "${_tq_prefix}g++")
set(CMAKE_C_COMPILER "${_tq_prefix}gcc")

# OpenWrt's compiler warns on every call when STAGING_DIR is not in the environment.
if(NOT DEFINED ENV{STAGING_DIR})
  message(WARNING "STAGING_DIR is not set: export STAGING_DIR=${OPENWRT_SDK}/staging_dir")
endif()

# The SDK's mipsel compilers default to soft float; say it so that a compiler that does not is
# caught at once (its C library headers then fail to match).
set(CMAKE_C_FLAGS_INIT "-msoft-float")
set(CMAKE_CXX_FLAGS_INIT "-msoft-float")

# 32-bit MIPS has no 64-bit atomic instructions: GCC turns std::atomic<uint64_t> operations into
# calls to libatomic, which it does not link by itself. Linked last, and only into what calls it.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")

# Libraries and headers only from the SDK; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH "${OPENWRT_TARGET_DIR}" "${OPENWRT_TOOLCHAIN_DIR}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
