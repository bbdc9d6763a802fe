#!/usr/bin/env bash
# Builds the plug-in, the stand-in framework and the unit tests for 32-bit little-endian MIPS
# Linux the way the plug-in for the controller is built (MinSizeRel and the flags of
# cmake/PluginFlags.cmake, the "controller" preset), and runs the tests under qemu-mipsel-static,
# the way CTest runs them natively. Installs the cross compiler and QEMU from Debian's packages
# when missing, builds the mipsel sysroot when it is not there yet (and reuses it after), then:
# configure, build, check that the plug-in's sources also compile soft-float, probe how the
# emulator treats unaligned loads, check and report the stripped size and the NEEDED entries of
# tq8240r.so, and run ctest. Last, the same plug-in and the tests that run its rounds built as
# MIPS16 code (the mipsel-mips16 preset), as OpenWrt compiles a package that does not opt out.
#
# Usage: scripts/test-mipsel.sh [extra ctest arguments]
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$src_dir/build/mipsel
sysroot=$src_dir/build/sysroot-mipsel
triplet=mipsel-linux-gnu
jobs=$(nproc 2>/dev/null || echo 2)
# The stripped plug-in may not grow past this (54 KiB).
size_limit=55296

fail() {
  echo "test-mipsel.sh: $*" >&2
  exit 1
}

cd "$src_dir"
bash scripts/deps.sh cross || fail "installing the cross compiler and QEMU failed"
bash scripts/mipsel-sysroot.sh "$sysroot" || fail "building the mipsel sysroot failed"

mkdir -p "$build_dir"
cmake --preset mipsel >"$build_dir/configure.log" 2>&1 || {
  cat "$build_dir/configure.log" >&2
  fail "configuring the mipsel build failed"
}
cmake --build --preset mipsel -j"$jobs" || fail "the mipsel build failed"

# What ships, compiled again with the controller's float ABI.
cmake -DCOMPILE_COMMANDS="$build_dir/compile_commands.json" -DSOURCE_DIR="$src_dir" \
  -DOUT_DIR="$build_dir/soft-float" -DREADELF="$triplet-readelf" \
  -P cmake/toolchains/check-soft-float.cmake || fail "the soft-float compile check failed"

# Does the emulator fault on a misaligned 32-bit load, as a MIPS CPU does? When it does, a test
# run here also catches a wider pointer bound to an odd record offset. The offset comes from argc
# so that the compiler cannot see it and must emit a plain lw.
probe_dir=$build_dir/unaligned-probe
mkdir -p "$probe_dir"
cat >"$probe_dir/probe.cpp" <<'PROBE'
#include <cstdint>
#include <cstdio>

int main(int argc, char**) {
  alignas(4) static unsigned char bytes[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
  const unsigned char* odd = bytes + argc;
  const uint32_t value = *reinterpret_cast<const volatile uint32_t*>(odd);
  std::printf("%08x\n", static_cast<unsigned>(value));
  return 0;
}
PROBE
"$triplet-g++" -O2 -o "$probe_dir/probe" "$probe_dir/probe.cpp" || fail "cannot build the probe"
probe_rc=0
# No core file from the expected fault; QEMU's and the shell's notes of it go to the err file.
{ (ulimit -c 0 && exec qemu-mipsel-static -L "$sysroot" "$probe_dir/probe") >"$probe_dir/out"; } \
  2>"$probe_dir/err" || probe_rc=$?
if [ "$probe_rc" -eq 0 ]; then
  echo "unaligned probe: qemu-mipsel-static does NOT fault on a misaligned lw (it read $(cat "$probe_dir/out")): an unaligned access in the driver would go unseen here"
elif grep -q 'Bus error' "$probe_dir/err"; then
  echo "unaligned probe: qemu-mipsel-static raises SIGBUS on a misaligned lw: here a wider load from an odd record offset fails the test that makes it"
else
  fail "the unaligned probe failed in another way (exit $probe_rc): $(head -n1 "$probe_dir/err")"
fi

# The plug-in as it would be installed: built as for the controller, stripped, and what it needs
# from the controller.
grep -qx 'CMAKE_BUILD_TYPE:STRING=MinSizeRel' "$build_dir/CMakeCache.txt" ||
  fail "the mipsel build is not MinSizeRel, as the controller's is"
plugin=$build_dir/plugin/tq8240r.so
"$triplet-strip" -o "$build_dir/tq8240r.stripped.so" "$plugin" || fail "cannot strip $plugin"
if "$triplet-readelf" -SW "$plugin" | grep -q ' \.pdr '; then
  fail "$plugin has a .pdr section: it was not built with the flags of cmake/PluginFlags.cmake"
fi
size=$(stat -c %s "$build_dir/tq8240r.stripped.so")
echo "tq8240r.so (mipsel, MinSizeRel, stripped): $size bytes (limit $size_limit)"
"$triplet-readelf" -d "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/tq8240r.so NEEDED: \1/p'
[ "$size" -le "$size_limit" ] ||
  fail "the stripped plug-in is $size bytes, more than $size_limit: see README.md (size)"

ctest --preset mipsel -j"$jobs" "$@"

# MIPS16: the plug-in and the tests that drive its rounds, compiled as MIPS16 code.
echo "== mipsel, MIPS16"
mips16_dir=$src_dir/build/mipsel-mips16
mkdir -p "$mips16_dir"
cmake --preset mipsel-mips16 >"$mips16_dir/configure.log" 2>&1 || {
  cat "$mips16_dir/configure.log" >&2
  fail "configuring the MIPS16 build failed"
}
cmake --build --preset mipsel-mips16 -j"$jobs" || fail "the MIPS16 build failed"
"$triplet-strip" -o "$mips16_dir/tq8240r.stripped.so" "$mips16_dir/plugin/tq8240r.so" ||
  fail "cannot strip the MIPS16 plug-in"
echo "tq8240r.so (mipsel, MIPS16, stripped): $(stat -c %s "$mips16_dir/tq8240r.stripped.so") bytes"
ctest --preset mipsel-mips16 -j"$jobs" "$@"
