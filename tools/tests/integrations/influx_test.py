#!/usr/bin/env python3
"""zne-host's InfluxDB line protocol read back by InfluxDB's own parser.

The parser is the models package of InfluxDB's 1.x Go client (Debian's
golang-github-influxdata-influxdb1-client-dev, built with Debian's golang-go into --work): the
same code that InfluxDB 1.x takes writes with. The test runs zne-host against two simulators on
loopback, one with its smoke input on and both with names that need escaping, with the sample
field map and a history database, and checks:

- every line of `run --format influx` parses, is measurement tq8240r with the device's id and
  name as tags, a time within the run in nanoseconds, and exactly the fields the jsonl of the
  same records has: each mapped value (a float, equal to jsonl's `values`) and every other
  numeric field (an integer, equal to jsonl's `fields`);
- `history --format influx` of the same database gives the same points, with each row's stored
  time to the nanosecond, and its values equal to `history --format jsonl`'s;
- without a map every numeric field is an integer equal to jsonl's.

Exit status 0 when all held, 1 when one did not, 77 when Go or the parser's package is missing.
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
PARSER_PACKAGE = "/usr/share/gocode/src/github.com/influxdata/influxdb1-client/models"
# Names with what line protocol escapes; a backslash before one of those, or at the end, is "/".
NAMES = {1: "hall, east=1 a\\b", 2: "store room\\"}
TAGGED = {1: "hall, east=1 a\\b", 2: "store room/"}
FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def build_parser(source, work):
    go = shutil.which("go")
    if go is None or not os.path.isdir(PARSER_PACKAGE):
        print("skipped: needs golang-go and golang-github-influxdata-influxdb1-client-dev",
              file=sys.stderr)
        sys.exit(SKIP)
    binary = os.path.join(work, "parse_lines")
    env = dict(os.environ, GOPATH="/usr/share/gocode", GO111MODULE="off",
               GOCACHE=os.path.join(work, "go-cache"), GOFLAGS="")
    subprocess.run([go, "build", "-o", binary, os.path.abspath(source)], check=True, env=env, timeout=240,
                   cwd=work)
    return binary


def parse(parser, text):
    p = subprocess.run([parser], input=text, capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise SystemExit("InfluxDB's parser refused the lines: " + p.stderr.strip())
    return [json.loads(line) for line in p.stdout.splitlines()]


def start_sim(sim, *extra):
    p = subprocess.Popen([sim, "--port", "0", *extra], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()
    if not line.startswith("listening on 127.0.0.1:"):
        p.kill()
        raise SystemExit(f"simulator did not start: {line!r}")
    return p, int(line.rsplit(":", 1)[1])


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise SystemExit(f"{cmd} ended with {p.returncode}: {p.stderr.strip()}")
    return p.stdout


NUMERIC_SKIP = ("raw", "update_time")


def expected_fields(event, mapped):
    """What a point's fields must be for a jsonl record event: {key: (type, value)}."""
    want = {}
    values = event.get("values", {}) if mapped else {}
    for name, value in values.items():
        if value is not None:
            want[name] = ("float", float(value))
    mapped_fields = set(mapped or ())
    for name, value in event["fields"].items():
        if name.startswith(NUMERIC_SKIP) or name in mapped_fields:
            continue
        want[name] = ("integer", value)
    return want


def compare(point, event, mapped, what):
    want = expected_fields(event, mapped)
    got = {k: (point["types"][k], v) for k, v in point["fields"].items()}
    check(set(got) == set(want), f"{what}: field keys differ: "
          f"{sorted(set(got) ^ set(want))}")
    for key in set(got) & set(want):
        check(got[key] == want[key], f"{what}: {key} is {got[key]}, jsonl says {want[key]}")


def stored_ns(text):
    return int(datetime.datetime.fromisoformat(text).timestamp() * 1000) * 1_000_000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zne-host", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--fields", required=True)
    ap.add_argument("--parser-source", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    parser = build_parser(a.parser_source, a.work)
    with open(a.fields) as f:
        mapped = {k for k in json.load(f)}

    sims = []
    try:
        sims.append(start_sim(a.sim, "--set", "71=1"))
        sims.append(start_sim(a.sim))
        with tempfile.TemporaryDirectory() as tmp:
            config = os.path.join(tmp, "site.json")
            db = os.path.join(tmp, "history.db")
            with open(config, "w") as f:
                json.dump({"interval_ms": 200, "fields": os.path.abspath(a.fields),
                           "history": db, "history_sync": "normal",
                           "devices": [{"device": f"tcp://127.0.0.1:{port}", "id": i + 1,
                                        "name": NAMES[i + 1]}
                                       for i, (_, port) in enumerate(sims)]}, f)
            before = time.time_ns()
            lines = run([a.zne_host, "run", "--config", config, "--rounds", "3",
                         "--format", "influx"])
            after = time.time_ns()
            points = parse(parser, lines)
            check(len(points) == 6 and len(lines.splitlines()) == 6,
                  f"6 records make 6 points, not {len(points)}")
            stored = [json.loads(l) for l in
                      run([a.zne_host, "history", "--db", db, "--format", "jsonl",
                           "--fields", a.fields]).splitlines()]
            check(len(stored) == 6, f"6 rows stored, not {len(stored)}")
            for device in (1, 2):
                live = [p for p in points if p["tags"].get("device") == str(device)]
                rows = [r for r in stored if r["device"] == device]
                check(len(live) == 3 and len(rows) == 3, f"device {device}: 3 points and rows")
                for n, (p, r) in enumerate(zip(live, rows)):
                    what = f"run, device {device}, point {n}"
                    check(p["measurement"] == "tq8240r", f"{what}: measurement")
                    check(p["tags"] == {"device": str(device), "name": TAGGED[device]},
                          f"{what}: tags {p['tags']}")
                    check(before <= p["time_ns"] <= after, f"{what}: time within the run")
                    # A point's time is when its record was published, just before it was
                    # stored with the time of its receipt.
                    check(abs(p["time_ns"] - stored_ns(r["time"])) < 1_000_000_000,
                          f"{what}: time {p['time_ns']} far from the row's {r['time']}")
                    compare(p, r, mapped, what)
                check(rows[0]["fields"]["smoke_alarm"] == (1 if device == 1 else 0),
                      f"device {device}: the smoke input as the simulator has it")

            back = parse(parser, run([a.zne_host, "history", "--db", db, "--format", "influx",
                                      "--fields", a.fields]))
            check(len(back) == 6, f"history gives 6 points, not {len(back)}")
            for n, (p, r) in enumerate(zip(back, stored)):
                what = f"history, row {r['row']}"
                check(p["tags"] == {"device": str(r["device"])}, f"{what}: tags {p['tags']}")
                check(p["time_ns"] == stored_ns(r["time"]), f"{what}: time {p['time_ns']} is "
                      f"not the stored {r['time']}")
                compare(p, r, mapped, what)

            raw = parse(parser, run([a.zne_host, "history", "--db", db, "--format", "influx",
                                     "--last", "1"]))
            plain = json.loads(run([a.zne_host, "history", "--db", db, "--format", "jsonl",
                                    "--last", "1"]))
            check(len(raw) == 1, "--last 1 gives one point")
            compare(raw[0], plain, None, "history without a map")
            check(all(t == "integer" for t in raw[0]["types"].values()),
                  "without a map every field is an integer")
    finally:
        for p, _ in sims:
            p.terminate()
            p.wait(timeout=10)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed", file=sys.stderr)
        return 1
    print("influx lines parse back with the values of jsonl")
    return 0


if __name__ == "__main__":
    sys.exit(main())
