#!/usr/bin/env bash
# `cpack -G DEB` of the build BUILD: zne-host_VERSION_<arch>.deb with its dependencies computed
# from the binaries, the config under /etc/zne-host as conffiles and the unit in the systemd unit
# folder; lintian finds no error in it (when installed). Unpacked with dpkg-deb -x into a
# temporary root, its zne-host polls its simulator, and `systemd-analyze verify` (when there)
# accepts its unit.
# Usage: package_test.sh BUILD VERSION
source "$(dirname "$0")/common.sh"
build=$1
version=$2

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
arch=$(dpkg --print-architecture)
deb=$work/out/zne-host_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$work/out")"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libjsoncpp25 libsqlite3-0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# Every system library zne-host is linked with (the metrics' gzip among them: libisal2, or
# libdeflate0 where the build had no ISA-L) comes from a package named in Depends.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for needed in $(readelf -d "$build/tools/zne-host" | sed -n 's/.*Shared library: \[\(.*\)\]$/\1/p'); do
  owner=$(dpkg -S "*/$multiarch/$needed" 2>/dev/null | sed -n '1s/:.*//p' || true)
  [ -z "$owner" ] || grep -qw "$owner" <<<"$depends" ||
    fail "Depends lacks $owner (of $needed): $depends"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
printf '/etc/zne-host/site.json\n/etc/zne-host/settings.json\n' | cmp -s - "$work/conffiles" ||
  fail "conffiles: $(cat "$work/conffiles")"

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for f in ./usr/bin/zne-host ./usr/bin/tq8240r-sim ./usr/lib/zne-host/tq8240r.so \
  ./usr/lib/zne-host/libzne_framework.so ./etc/zne-host/site.json ./etc/zne-host/settings.json \
  ./lib/systemd/system/zne-host.service ./usr/share/man/man1/zne-host.1.gz \
  ./usr/share/man/man1/tq8240r-sim.1.gz ./usr/share/doc/zne-host/copyright \
  ./usr/share/doc/zne-host/changelog.gz; do
  grep -qxF "$f" "$work/contents" || fail "the package lacks $f"
done

if command -v lintian >/dev/null; then
  lintian "$deb" >"$work/lintian" 2>&1 || true
  ! grep -q '^E: ' "$work/lintian" || fail "lintian: $(grep '^E: ' "$work/lintian")"
  grep -E '^[EW]: ' "$work/lintian" >&2 || true
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
start_sim "$root/usr/bin/tq8240r-sim"
poll_sim "$root/usr/bin/zne-host" --device "tcp://127.0.0.1:$sim_port"
loaded_from "$root/usr"

if command -v systemd-analyze >/dev/null; then
  # The unit as installed, with its programs in the unpacked root, and its man page there.
  sed -e "s|/usr/bin/zne-host|$root/usr/bin/zne-host|" "$root/lib/systemd/system/zne-host.service" \
    >"$work/zne-host.service"
  MANPATH=$root/usr/share/man systemd-analyze verify "$work/zne-host.service" >"$work/verify" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/verify")"
fi
echo "package $(basename "$deb"): ok"
