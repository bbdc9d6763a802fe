#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing. Everything it
# and apt print goes to standard error: standard output stays for the command that runs it
# (scripts/run.sh --format jsonl, say).
# Usage: scripts/deps.sh [build|package|native|cross|all]   (default: native, what the tests need)
set -euo pipefail

what=${1:-native}
# build: what building the programs and running them needs (scripts/run.sh): the compiler and
# CMake; jsoncpp; Boost's headers (Asio, Beast; the framework's thread and date_time headers);
# SQLite; libisal-dev, the gzip of zne-host's metrics endpoint, ISA-L's igzip, and
# libdeflate-dev, its gzip where ISA-L is not packaged (-DZNE_GZIP=libdeflate builds with it
# here); libmosquitto-dev, zne-host's MQTT client; libssl-dev, libyaml-cpp-dev and libcrypt-dev,
# the metrics endpoint's TLS, web config and bcrypt.
build=(cmake make g++ pkg-config libjsoncpp-dev libboost-dev libboost-thread-dev
  libboost-date-time-dev libsqlite3-dev libisal-dev libdeflate-dev libmosquitto-dev libssl-dev
  libyaml-cpp-dev libcrypt-dev)
# package: the Debian package's build (dpkg-buildpackage -us -uc -b), besides.
package=(dpkg-dev debhelper)
# native: everything the tests need (scripts/test.sh), besides: GoogleTest and Google
# Benchmark; sqlite3; clang, clang-format and the sanitizer runtime of the fuzz build;
# libmodbus-dev, a Modbus client written elsewhere, that the simulator's tests read it with;
# libcpp-httplib-dev and zlib1g-dev, the HTTP client of the metrics tests and their gzip
# decoder; prometheus, promtool and a real server that the metrics tests and deploy/'s rules
# and dashboard are checked with; python3, that test's script (the standard library only);
# fakeroot, lintian, systemd (systemd-analyze, systemctl --root), man-db and groff-base, git:
# the package test (it lists the source with git), the unit's and the man pages' tests;
# chromium, chromium-driver and python3-selenium: the status page tested in a real browser;
# iproute2, nftables, vde-switch and vde-wirefilter: the units behind slow, lossy and cut links,
# in network namespaces of the test's own; golang-go and
# golang-github-influxdata-influxdb1-client-dev: InfluxDB's own line protocol parser, that the
# influx output is read back with; libmonitoring-plugin-perl and nagios4-core: `zne-host
# check`'s output read by the monitoring plugins' own library, and the sample Nagios definitions
# verified; mosquitto, mosquitto-clients and openssl: the broker the MQTT test starts (in a
# network namespace of its own, with a CA and certificate the test makes) and the subscriber it
# reads it with; curl, apache2-utils (htpasswd) and libnss3-tools (certutil): the web config's
# TLS client, its hashes and the test CA the browser trusts.
tests=(libgtest-dev libgmock-dev libbenchmark-dev sqlite3 clang clang-format libclang-rt-14-dev
  libmodbus-dev libcpp-httplib-dev zlib1g-dev prometheus python3 fakeroot lintian systemd
  man-db groff-base git chromium chromium-driver python3-selenium iproute2 nftables vde-switch
  vde-wirefilter golang-go golang-github-influxdata-influxdb1-client-dev
  libmonitoring-plugin-perl nagios4-core mosquitto mosquitto-clients openssl curl apache2-utils
  libnss3-tools)
cross=(cmake make g++-mipsel-linux-gnu qemu-user-static dpkg-dev)

case "$what" in
  build) want=("${build[@]}") ;;
  package) want=("${build[@]}" "${package[@]}") ;;
  native) want=("${build[@]}" "${package[@]}" "${tests[@]}") ;;
  cross) want=("${cross[@]}") ;;
  all) want=("${build[@]}" "${package[@]}" "${tests[@]}" "${cross[@]}") ;;
  *) echo "deps.sh: unknown set '$what' (build, package, native, cross or all)" >&2; exit 2 ;;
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
