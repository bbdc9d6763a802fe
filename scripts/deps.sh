#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing. Everything it
# and apt print goes to standard error: standard output stays for the command that runs it
# (scripts/run.sh --format jsonl, say).
# Usage: scripts/deps.sh [native|cross|all]   (default: native)
set -euo pipefail

what=${1:-native}
# libmodbus-dev: a Modbus client written elsewhere, that the simulator's tests read it with.
# libisal-dev: the gzip of zne-host's metrics endpoint, ISA-L's igzip (its HTTP is Boost.Beast,
# in libboost-dev); libdeflate-dev: its gzip where ISA-L is not packaged (-DZNE_GZIP=libdeflate
# builds with it here). libcpp-httplib-dev and zlib1g-dev: the HTTP client of the metrics tests
# and their gzip decoder. prometheus: promtool and a real server, that the metrics tests check
# the endpoint with, and that deploy/'s rules and dashboard are tested against. python3: that
# test's script (the standard library only). help2man: the man pages. dpkg-dev
# (dpkg-shlibdeps), lintian and systemd (systemd-analyze): the Debian package and the service
# unit, and their tests. chromium, chromium-driver and python3-selenium: the status page tested
# in a real browser. iproute2, nftables, vde-switch and vde-wirefilter: the units behind slow,
# lossy and cut links, in network namespaces of the test's own.
# golang-go and golang-github-influxdata-influxdb1-client-dev: InfluxDB's own line protocol
# parser, that the influx output is read back with. libmonitoring-plugin-perl and
# nagios4-core: `zne-host check`'s output read by the monitoring plugins' own library, and the
# sample Nagios definitions verified. libmosquitto-dev: zne-host's MQTT client; mosquitto,
# mosquitto-clients and openssl: the broker its test starts (in a network namespace of its own,
# with a CA and certificate the test makes) and the subscriber it reads it with.
native=(cmake make g++ pkg-config libjsoncpp-dev libboost-dev libboost-thread-dev
  libboost-date-time-dev libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev sqlite3
  clang clang-format libclang-rt-14-dev libmodbus-dev libcpp-httplib-dev libisal-dev
  libdeflate-dev zlib1g-dev prometheus python3 help2man dpkg-dev lintian systemd chromium
  chromium-driver python3-selenium iproute2 nftables vde-switch vde-wirefilter
  golang-go golang-github-influxdata-influxdb1-client-dev libmonitoring-plugin-perl nagios4-core
  libmosquitto-dev mosquitto mosquitto-clients openssl)
cross=(cmake make g++-mipsel-linux-gnu qemu-user-static dpkg-dev)

case "$what" in
  native) want=("${native[@]}") ;;
  cross) want=("${cross[@]}") ;;
  all) want=("${native[@]}" "${cross[@]}") ;;
  *) echo "deps.sh: unknown set '$what' (native, cross or all)" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps.sh: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
