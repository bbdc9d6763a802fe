#!/usr/bin/env bash
# `cmake --install` of the build BUILD into a temporary DESTDIR, the tree then moved elsewhere:
# the moved zne-host finds its framework library and its plug-in in the moved tree (RUNPATH and
# the default --plugin relative to the binary, no path into the build), polls the moved
# simulator, and both print VERSION. The sample config, as installed, runs as given save for
# its ports and cache path.
# Usage: install_test.sh BUILD VERSION
source "$(dirname "$0")/common.sh"
build=$1
version=$2

DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/zne-host >"$work/install.log" ||
  fail "cmake --install failed: $(cat "$work/install.log")"
mv "$work/stage/opt/zne-host" "$work/moved"
tree=$work/moved

for f in bin/zne-host bin/tq8240r-sim lib/zne-host/tq8240r.so lib/zne-host/libzne_framework.so \
  share/man/man1/zne-host.1 share/man/man1/tq8240r-sim.1 share/man/man5/zne-host.conf.5 \
  share/man/man5/zne-host-fields.5 share/doc/zne-host/copyright \
  share/doc/zne-host/examples/site.json share/doc/zne-host/examples/settings.json \
  share/doc/zne-host/examples/zne-host.service share/doc/zne-host/examples/tq8240r-sim.json \
  share/doc/zne-host/examples/zne-host-rules.yml share/doc/zne-host/examples/zne-host.json \
  share/doc/zne-host/examples/web-config.yml; do
  [ -f "$tree/$f" ] || fail "$f is not installed"
done
[ ! -e "$tree/etc" ] || fail "a plain install wrote etc/"

runpath=$(readelf -d "$tree/bin/zne-host" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib/zne-host' ] || fail "zne-host's RUNPATH is '$runpath'"
build_real=$(cd "$build" && pwd -P)
for f in "$tree"/bin/* "$tree"/lib/zne-host/*; do
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF "$build_real"; then
    fail "$f has a RUNPATH into the build"
  fi
done
ldd_out=$(env -i PATH=/usr/bin:/bin ldd "$tree/bin/zne-host")
grep -q "libzne_framework.so => $tree/bin/../lib/zne-host/libzne_framework.so" <<<"$ldd_out" ||
  fail "ldd: $ldd_out"
! grep -qF "$build_real" <<<"$ldd_out" || fail "ldd names the build: $ldd_out"

[ "$("$tree/bin/zne-host" --version)" = "zne-host $version" ] || fail "zne-host --version"
[ "$("$tree/bin/tq8240r-sim" --version)" = "tq8240r-sim $version" ] || fail "tq8240r-sim --version"

start_sim "$tree/bin/tq8240r-sim"
poll_sim "$tree/bin/zne-host" --device "tcp://127.0.0.1:$sim_port"
loaded_from "$tree"

# The sample config: the simulator's port, a free port for the metrics (one the simulator held
# and let go), the cache in the work folder.
metrics_port=$sim_port
stop_sim
start_sim "$tree/bin/tq8240r-sim"
mkdir "$work/etc"
cp "$tree/share/doc/zne-host/examples/settings.json" "$work/etc/"
sed -e "s|tcp://127.0.0.1:1502|tcp://127.0.0.1:$sim_port|" \
  -e "s|127.0.0.1:9108|127.0.0.1:$metrics_port|" -e "s|/var/lib/zne-host/|$work/|" \
  "$tree/share/doc/zne-host/examples/site.json" >"$work/etc/site.json"
poll_sim "$tree/bin/zne-host" --config "$work/etc/site.json"
[ -s "$work/device-1.cache" ] || fail "the sample config's cache was not written"
echo "installed tree: ok"
