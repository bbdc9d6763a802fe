#!/usr/bin/env python3
"""`zne-host check` as Nagios or Icinga run it, its output read by the monitoring plugins' own
Perl library (check_output.pl: Monitoring::Plugin's performance data parser and threshold code).

Against simulators on loopback (one with every alarm input off, one with its smoke input on, and
a port whose simulator was stopped), each case checks the exit status and status word (the four
of them: OK, WARNING, CRITICAL, UNKNOWN), the one line of output laid out as the guidelines have
it, what the text says, and that every item of performance data parses (label, value, unit,
thresholds), with the library's own verdict on each value agreeing with the check's status.

Exit status 0 when all held, 1 when one did not, 77 when Perl's Monitoring::Plugin is missing.
"""

import argparse
import json
import os
import subprocess
import sys

SKIP = 77
STATUS = {0: "OK", 1: "WARNING", 2: "CRITICAL", 3: "UNKNOWN"}
FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def start_sim(sim, *extra):
    p = subprocess.Popen([sim, "--port", "0", *extra], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()
    if not line.startswith("listening on 127.0.0.1:"):
        p.kill()
        raise SystemExit(f"simulator did not start: {line!r}")
    return p, int(line.rsplit(":", 1)[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zne-host", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--fields", required=True)
    ap.add_argument("--reader", required=True)
    a = ap.parse_args()
    if subprocess.run(["perl", "-MMonitoring::Plugin::Performance", "-e", "1"],
                      capture_output=True).returncode != 0:
        print("skipped: needs libmonitoring-plugin-perl", file=sys.stderr)
        return SKIP

    quiet, quiet_port = start_sim(a.sim)
    smoke, smoke_port = start_sim(a.sim, "--set", "71=1")
    gone, gone_port = start_sim(a.sim)
    gone.terminate()
    gone.wait(timeout=10)
    ok_unit = ["--device", f"tcp://127.0.0.1:{quiet_port}", "--fields", a.fields]
    smoke_unit = ["--device", f"tcp://127.0.0.1:{smoke_port}", "--fields", a.fields]
    # (name, arguments, exit status, words the text must hold)
    cases = [
        ("alarms off, within the unit's limits", ok_unit, 0,
         ["temperature_1=23.5 \u00b0C", "humidity_1=45.6 %"]),
        ("smoke on", smoke_unit, 2, ["smoke ON"]),
        ("a warning threshold passed", ok_unit + ["-w", "temperature_1=20"], 1,
         ["temperature_1=23.5 \u00b0C (warning 20)"]),
        ("a critical threshold passed", ok_unit + ["-w", "humidity_1=40", "-c", "humidity_1=45"],
         2, ["humidity_1=45.6 % (critical 45)"]),
        # An inside range is the status's alone: the library's parser takes no "@" in
        # performance data, so it is left out there.
        ("an inside range", ok_unit + ["-c", "temperature_2=@24:25"], 2,
         ["temperature_2=24.1 \u00b0C (critical @24:25)"]),
        ("thresholds not passed", ok_unit + ["-w", "temperature_1=~:25,humidity_1=40:50"], 0,
         ["temperature_1=23.5 \u00b0C", "humidity_1=45.6 %"]),
        ("without a map", ["--device", f"tcp://127.0.0.1:{quiet_port}"], 0, ["no alarm"]),
        ("a unit that does not answer",
         ["--device", f"tcp://127.0.0.1:{gone_port}", "--timeout-ms", "500"], 2,
         ["cannot connect to", "Connection refused"]),
        ("a bad range", ok_unit + ["-w", "temperature_1=30:20"], 3, ["is not a range"]),
        ("a value that is not there", ok_unit + ["-c", "temprature_1=30"], 3,
         ["no value is called temprature_1"]),
        ("an unknown option", ["--colour"], 3, ["unknown option --colour"]),
    ]
    try:
        for name, args, want, words in cases:
            p = subprocess.run([a.zne_host, "check", *args], capture_output=True, text=True,
                               timeout=30)
            doc = json.loads(subprocess.run(["perl", a.reader], input=p.stdout,
                                            capture_output=True, text=True, timeout=30,
                                            check=True).stdout)
            check(p.returncode == want, f"{name}: exit {p.returncode}, not {want}: {p.stdout}")
            check(p.stderr == "", f"{name}: wrote to stderr: {p.stderr!r}")
            check(doc["lines"] == 1, f"{name}: {doc['lines']} lines, not one")
            check(doc.get("service") == "TQ8240R" and doc.get("status") == STATUS[want],
                  f"{name}: status line {p.stdout!r}")
            for w in words:
                check(w in doc.get("text", ""), f"{name}: {w!r} not in {doc.get('text')!r}")
            check(len(doc["perf"]) == doc["items"],
                  f"{name}: {doc['items']} items of performance data, "
                  f"{len(doc['perf'])} parsed: {p.stdout}")
            if want in (0, 1) or name.startswith("a critical"):
                # The plugins' own threshold code comes to the check's status, value by value.
                worst = max((item["status"] for item in doc["perf"]), default=0)
                check(worst == want, f"{name}: the library's thresholds give {worst}")
                check(len(doc["perf"]) > 0, f"{name}: no performance data")
            if want == 0 and "--fields" in args:
                by_label = {item["label"]: item for item in doc["perf"]}
                t = by_label.get("temperature_1", {})
                check(t.get("value") == 23.5 and t.get("uom") == "C", f"{name}: temperature_1 "
                      f"is {t}")
                # The unit's own limits are its critical range.
                check(t.get("critical") == "5:30", f"{name}: temperature_1's range {t}")
                h = by_label.get("humidity_1", {})
                check(h.get("uom") == "%" and h.get("min") == "0" and h.get("max") == "100",
                      f"{name}: humidity_1 is {h}")
                check(by_label.get("events", {}).get("uom") == "c", f"{name}: a counter's unit")
    finally:
        for p in (quiet, smoke):
            p.terminate()
            p.wait(timeout=10)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed", file=sys.stderr)
        return 1
    print(f"{len(cases)} check cases answered as monitoring plugins do")
    return 0


if __name__ == "__main__":
    sys.exit(main())
