#!/usr/bin/env bash
# Builds the sysroot for the 32-bit little-endian MIPS cross build from Debian's own mipsel
# packages: the libraries the plug-in, the stand-in framework and the unit tests compile and link
# against, unpacked with dpkg -x. Nothing is installed into the machine: apt runs with a private
# state, list and cache directory beside the sysroot, and the machine's dpkg architectures stay as
# they are. The C library and libstdc++ come from the cross toolchain (/usr/mipsel-linux-gnu); the
# sysroot links them into lib/ so that qemu-mipsel-static -L <sysroot> finds the dynamic loader
# and every library a test program needs.
#
# Usage: scripts/mipsel-sysroot.sh [SYSROOT]   (default: build/sysroot-mipsel in the source tree)
# Set TQ_SYSROOT_FORCE=1 to build it again even when it is up to date.
set -euo pipefail

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sysroot=${1:-$src_dir/build/sysroot-mipsel}
arch=mipsel
triplet=mipsel-linux-gnu
toolchain_lib=/usr/$triplet/lib

# What the cross build needs: jsoncpp, the Boost headers, GoogleTest and GoogleMock for the plug-in,
# the stand-in framework and the unit tests, and SQLite for the host command line when the host
# tools are built for mipsel too. Headers and static libraries come from the -dev packages, shared
# libraries from their runtime packages.
packages=(libjsoncpp-dev libjsoncpp25 libboost1.74-dev libgtest-dev libgmock-dev libsqlite3-dev
  libsqlite3-0)

fail() {
  echo "mipsel-sysroot.sh: $*" >&2
  exit 1
}

for tool in apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool not found (Debian's apt and dpkg are needed)"
done
[ -e "$toolchain_lib/ld.so.1" ] ||
  fail "$toolchain_lib/ld.so.1 not found: install the cross compiler first (scripts/deps.sh cross)"

stamp="$sysroot/.tq-sysroot"
# The sysroot directory is replaced whole: refuse one that this script did not make.
if [ -e "$sysroot" ] && [ ! -f "$stamp" ] && [ -n "$(ls -A "$sysroot" 2>/dev/null)" ]; then
  fail "$sysroot exists and is not a sysroot made by this script: remove it or name another"
fi
want_stamp="packages: ${packages[*]}"
if [ "${TQ_SYSROOT_FORCE:-0}" != 1 ] && [ -f "$stamp" ] && [ "$(head -n1 "$stamp")" = "$want_stamp" ]; then
  echo "mipsel-sysroot.sh: $sysroot is up to date"
  exit 0
fi

# apt's private state: its own package lists for mipsel only, an empty dpkg status so that nothing
# installed on this machine takes part, and its own download cache.
apt_dir="$sysroot.apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs"
: >"$apt_dir/status"
apt_opts=(
  -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root" -qq
)

echo "mipsel-sysroot.sh: reading the $arch package lists"
apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 ||
  fail "apt-get update for $arch failed (see $apt_dir/update.log)"

echo "mipsel-sysroot.sh: downloading ${packages[*]}"
rm -f "$apt_dir/debs/"*.deb
(cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download "${packages[@]}") \
  >"$apt_dir/download.log" 2>&1 ||
  fail "apt-get download of the $arch packages failed (see $apt_dir/download.log)"

# Unpack into a fresh directory and put it in place only when complete, so that an interrupted
# run never leaves a half-built sysroot that looks finished.
staging="$sysroot.new"
rm -rf "$staging"
mkdir -p "$staging"
for deb in "$apt_dir/debs/"*.deb; do
  dpkg-deb --extract "$deb" "$staging" || fail "cannot unpack $deb"
done

# The runtime from the cross toolchain, where the mipsel dynamic loader looks for it: the loader
# itself at /lib/ld.so.1, libc, libm, libstdc++, libgcc_s and the rest beside it.
mkdir -p "$staging/lib"
for lib in "$toolchain_lib"/*.so.[0-9]*; do
  ln -s "$lib" "$staging/lib/$(basename "$lib")"
done

{
  echo "$want_stamp"
  for deb in "$apt_dir/debs/"*.deb; do
    # shellcheck disable=SC2016  # dpkg-deb's own field names, not shell variables
    dpkg-deb --show --showformat='${Package} ${Version}\n' "$deb"
  done
} >"$staging/.tq-sysroot"

rm -rf "$sysroot"
mv "$staging" "$sysroot"
echo "mipsel-sysroot.sh: sysroot ready in $sysroot"
