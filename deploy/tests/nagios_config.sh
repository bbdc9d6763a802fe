#!/usr/bin/env bash
# The sample Nagios definitions (deploy/nagios/zne-host.cfg) as Nagios reads them: Debian's
# nagios4 verifies a main config that holds them beside the few objects every config needs, and
# each command line is run as Nagios expands it ($USER1$ as the built zne-host's directory, the
# arguments of the test's own: the built-in simulator), its status and output as a plugin's.
# Usage: nagios_config.sh SAMPLE ZNE_HOST FIELDS. Exit 77 when nagios4 is not installed.
set -euo pipefail
sample=$1 zne_host=$2 fields=$3
nagios=$(command -v nagios4 || true)
[ -n "$nagios" ] || { echo "skipped: needs nagios4-core" >&2; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Nagios reads its config as its own user, when it is started as root.
chmod 755 "$dir"
mkdir -m 1777 "$dir/spool"
cat > "$dir/base.cfg" <<CFG
define timeperiod {
    timeperiod_name always
    alias Always
    sunday 00:00-24:00
    monday 00:00-24:00
    tuesday 00:00-24:00
    wednesday 00:00-24:00
    thursday 00:00-24:00
    friday 00:00-24:00
    saturday 00:00-24:00
}
define command {
    command_name notify-none
    command_line /bin/true
}
define contact {
    contact_name admin
    host_notifications_enabled 0
    service_notifications_enabled 0
    host_notification_period always
    service_notification_period always
    host_notification_options n
    service_notification_options n
    host_notification_commands notify-none
    service_notification_commands notify-none
}
define host {
    host_name server-room
    address 127.0.0.1
    max_check_attempts 1
    check_period always
    contacts admin
    notification_period always
}
define service {
    name generic-service
    register 0
    max_check_attempts 3
    check_interval 5
    retry_interval 1
    check_period always
    notification_period always
    contacts admin
}
CFG
cat > "$dir/nagios.cfg" <<CFG
log_file=$dir/nagios.log
cfg_file=$dir/base.cfg
cfg_file=$sample
resource_file=$dir/resource.cfg
status_file=$dir/status.dat
temp_file=$dir/nagios.tmp
temp_path=$dir/spool
lock_file=$dir/nagios.lock
check_result_path=$dir/spool
object_cache_file=$dir/objects.cache
precached_object_file=$dir/objects.precache
state_retention_file=$dir/retention.dat
command_file=$dir/nagios.cmd
illegal_macro_output_chars=\`~\$&|'"<>
CFG
echo "\$USER1\$=$(dirname "$zne_host")" > "$dir/resource.cfg"
out=$("$nagios" -v "$dir/nagios.cfg" 2>&1) || { echo "$out" >&2; echo "FAIL: nagios4 -v refused the sample" >&2; exit 1; }
grep -q 'Total Errors:   0' <<< "$out" || { echo "$out" >&2; exit 1; }
if grep -q 'Total Warnings: [1-9]' <<< "$out"; then
  echo "$out" >&2; echo "FAIL: nagios4 warned about the sample" >&2; exit 1
fi

# Each command line as Nagios expands it, with the test's arguments.
line_of() {
  awk -v name="$1" '$1 == "command_name" && $2 == name { want = 1 }
    want && $1 == "command_line" { sub(/^[ \t]*command_line[ \t]+/, ""); print; exit }' "$sample"
}
expand() {
  local line=$1; shift
  line=${line//\$USER1\$/$(dirname "$zne_host")}
  local n=1
  for arg in "$@"; do line=${line//\$ARG$n\$/$arg}; n=$((n + 1)); done
  printf '%s' "$line"
}
status=0
cmd=$(expand "$(line_of check_tq8240r)" sim 1 "$fields" "-w temperature_1=20 -c temperature_1=30")
set +e
output=$(sh -c "$cmd"); rc=$?
set -e
if [ "$rc" -ne 1 ] || [[ "$output" != "TQ8240R WARNING - device 1 (sim): temperature_1=23.5 °C (warning 20)"* ]]; then
  echo "FAIL: check_tq8240r gave $rc: $output" >&2; status=1
fi
[ -n "$(line_of check_tq8240r_host)" ] || { echo "FAIL: no check_tq8240r_host" >&2; status=1; }
[ "$status" -eq 0 ] && echo "the sample Nagios definitions verify, and check_tq8240r runs"
exit "$status"
