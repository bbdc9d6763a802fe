#!/usr/bin/env bash
# The Debian package as dpkg-buildpackage makes it from a copy of the source tree SRC (its files
# as git lists them): its version is the project's VERSION, its dependencies come from the
# binaries, the config under /etc/zne-host are conffiles, lintian finds no error or warning.
# Installed with dpkg into a root the test makes (maintainer scripts run outside it, as dpkg
# does for such a root, with a policy-rc.d there that starts nothing), every file the README's
# Install table names is there, the unit is enabled as on a first install, `systemd-analyze
# verify` and `security` pass on the installed unit, and its zne-host polls its simulator. After
# `systemctl enable` and a purge, the root holds exactly what it held before the install.
# Usage: package_test.sh SRC VERSION
source "$(dirname "$0")/common.sh"
src=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)

command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null || {
  echo "dpkg-buildpackage or debhelper is missing (scripts/deps.sh installs them)" >&2
  exit 77
}
[ -d "$src/.git" ] || [ -f "$src/.git" ] || {
  echo "$src is not a git checkout: its files cannot be listed" >&2
  exit 77
}

# The build: in a copy, so that the build writes nothing into the source tree.
mkdir "$work/pkg" "$work/pkg/src"
(cd "$src" && git ls-files -z --cached --others --exclude-standard) |
  grep -zv '^build/' | (cd "$src" && tar --null -T - -cf -) | tar -xf - -C "$work/pkg/src"
(cd "$work/pkg/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
  >"$work/build.log" 2>&1 || fail "dpkg-buildpackage failed: $(tail -n 40 "$work/build.log")"
arch=$(dpkg --print-architecture)
deb=$work/pkg/zne-host_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$work/pkg")"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "Version $(dpkg-deb -f "$deb" Version) is not the project's $version (debian/changelog)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libjsoncpp25 libsqlite3-0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# Every system library zne-host is linked with (the metrics' gzip among them: libisal2, or
# libdeflate0 where the build had no ISA-L) comes from a package named in Depends.
dpkg-deb -x "$deb" "$work/unpacked"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for needed in $(readelf -d "$work/unpacked/usr/bin/zne-host" | sed -n 's/.*Shared library: \[\(.*\)\]$/\1/p'); do
  owner=$(dpkg -S "*/$multiarch/$needed" 2>/dev/null | sed -n '1s/:.*//p' || true)
  [ -z "$owner" ] || grep -qw "$owner" <<<"$depends" ||
    fail "Depends lacks $owner (of $needed): $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
printf '/etc/zne-host/settings.json\n/etc/zne-host/site.json\n' | cmp -s - <(sort "$work/conffiles") ||
  fail "conffiles: $(cat "$work/conffiles")"

if command -v lintian >/dev/null; then
  lintian --pedantic -I "$deb" >"$work/lintian" 2>&1 || true
  ! grep -qE '^[EW]: ' "$work/lintian" || fail "lintian: $(grep -E '^[EW]: ' "$work/lintian")"
  grep -E '^[IP]: ' "$work/lintian" >&2 || true
fi

# A root of its own for dpkg: its database, the folders of systemd's a Debian system has, and a
# policy-rc.d that lets no service start.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/usr/sbin" \
  "$root/etc/systemd/system" "$root/var/lib/systemd" "$root/var/lib/private"
touch "$root/var/lib/dpkg/status"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
listing() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort); }
listing >"$work/before"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(fakeroot)
dpkg_root() {
  "${as_root[@]}" dpkg --root="$root" --force-script-chrootless --force-depends \
    --force-not-root --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1 ||
    fail "dpkg $*: $(cat "$work/dpkg.log")"
}
dpkg_root -i "$deb"

# Every path in the README's Install table (the lines of "| `/...` |").
sed -n '/^## Install/,/^## /p' "$src/README.md" | grep -oE '^\| `/[^|]*\|' |
  grep -oE '`/[^`]*`' | tr -d '`' | sed 's/, /\n/g' >"$work/named" || true
[ -s "$work/named" ] || fail "no paths in the README's Install table"
while IFS= read -r path; do
  case $path in
    /var/lib/*) continue ;; # made by systemd when the service starts
  esac
  [ -e "$root$path" ] || fail "the README names $path, which the package does not install"
done <"$work/named"
[ -L "$root/etc/systemd/system/multi-user.target.wants/zne-host.service" ] ||
  fail "the install did not enable the unit: $(ls -R "$root/etc/systemd" 2>&1)"

if command -v systemd-analyze >/dev/null; then
  # The unit as installed, with its programs in the root, and its man page there.
  sed -e "s|/usr/bin/zne-host|$root/usr/bin/zne-host|g" "$root/lib/systemd/system/zne-host.service" \
    >"$work/zne-host.service"
  MANPATH=$root/usr/share/man systemd-analyze verify "$work/zne-host.service" >"$work/verify" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/verify")"
  bash "$here/unit_test.sh" "$root/lib/systemd/system/zne-host.service" ||
    fail "the installed unit's exposure"
fi

start_sim "$root/usr/bin/tq8240r-sim"
poll_sim "$root/usr/bin/zne-host" --device "tcp://127.0.0.1:$sim_port"
loaded_from "$root/usr"
stop_sim
"$root/usr/bin/zne-host" check-config "$root/etc/zne-host/site.json" >"$work/check.out" ||
  fail "check-config of the installed config: $(cat "$work/check.out")"

# As a user enables it, with history and a cache as the service leaves them; then a purge.
if command -v systemctl >/dev/null; then
  "${as_root[@]}" systemctl --root="$root" enable zne-host.service >>"$work/dpkg.log" 2>&1 ||
    fail "systemctl enable: $(cat "$work/dpkg.log")"
fi
mkdir "$root/var/lib/private/zne-host"
ln -s private/zne-host "$root/var/lib/zne-host"
touch "$root/var/lib/private/zne-host/history.db" "$root/var/lib/private/zne-host/device-1.cache"
dpkg_root --purge zne-host
listing >"$work/after"
diff "$work/before" "$work/after" >"$work/left" ||
  fail "the purge left (>) or took (<): $(cat "$work/left")"
echo "package $(basename "$deb"): ok"
