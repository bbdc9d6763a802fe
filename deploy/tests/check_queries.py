#!/usr/bin/env python3
"""Runs every PromQL expression of the shipped dashboard and alert rules against a real
Prometheus scraping a real zne-host, and fails unless each returns at least one series.

zne-host polls its built-in simulated unit (device 7) with the sample field map and serves its
metrics on a loopback port; Prometheus (Debian's binary, a temporary storage directory) scrapes
it every second and loads the rules file. Then:

- the dashboard's device variable (label_values(zne_host_device_up, device)) must give device 7;
- every panel expression, with $device as 7 and $__rate_interval as 5s, must give a series;
- every rule Prometheus loaded must be healthy, and its expression with the comparison made a
  `bool` one (`up == 0` as `up == bool 0`) must give a series: the rule looks at series that
  exist, whether or not it fires.

Expressions over the values the field map names (tq8240r_temperature_1_celsius, ...) are only
there when zne-host exposes mapped values. Until then they must give nothing, and are reported
as pending; with --mapped-values they are required like the others (and without it a pending
expression that gives series is a failure, so that the switch is not forgotten).

Exit status 0 when every expression held, 1 when one did not, 77 when prometheus is missing.
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77
RATE_INTERVAL = "5s"  # four scrapes at 1 s and a margin, as Grafana's $__rate_interval would be
DEVICE = "7"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def metric_name(name, unit, kind):
    """The metric zne-host exposes for a field map entry: tq8240r_NAME[_UNIT][_total]."""
    metric = "tq8240r_" + name
    if unit and not metric.endswith("_" + unit):
        metric += "_" + unit
    if kind == "counter" and not metric.endswith("_total"):
        metric += "_total"
    return metric


def mapped_metrics(fields_file):
    with open(fields_file, encoding="utf-8") as f:
        entries = json.load(f)
    return {metric_name(e["name"], e.get("unit"), e.get("kind", "gauge")) for e in entries.values()}


def dashboard_expressions(dashboard_file):
    """(panel title, expression, device variable query) of the dashboard."""
    with open(dashboard_file, encoding="utf-8") as f:
        dashboard = json.load(f)
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    exprs = []
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            exprs.append((panel["title"], target["expr"]))
    return exprs, variables["device"]["definition"]


def substitute(expr):
    text = expr.replace("$__rate_interval", RATE_INTERVAL).replace("$device", DEVICE)
    if "$" in text:
        raise ValueError("a variable the test does not know: " + expr)
    return text


def as_bool(expr):
    """`A > 300` as `A > bool 300`: the series the rule compares, whatever their values."""
    m = re.fullmatch(r"(.*\S)\s*(==|!=|>=|<=|>|<)\s*(-?[0-9.]+(?:e[+-]?[0-9]+)?)\s*", expr, re.S)
    if not m:
        return None
    return f"{m.group(1)} {m.group(2)} bool {m.group(3)}"


class Prometheus:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def get(self, path, params=None):
        url = self.base + path + ("?" + urllib.parse.urlencode(params, doseq=True) if params else "")
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return json.load(r)
        except (urllib.error.URLError, OSError, ValueError):
            return None

    def series(self, expr):
        """The number of series an instant query gives; None when it fails."""
        doc = self.get("/api/v1/query", {"query": expr})
        if not doc or doc.get("status") != "success":
            return None
        return len(doc["data"]["result"])


# Every expression must hold by this time (set once the first scrapes are in): one that does not
# is asked once more after it, so that a run with many failures still ends soon.
deadline = [0.0]


def wait_until(condition, seconds=None):
    until = time.monotonic() + seconds if seconds is not None else deadline[0]
    while time.monotonic() < until:
        value = condition()
        if value:
            return value
        time.sleep(0.25)
    return condition()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zne-host", required=True)
    ap.add_argument("--dashboard", required=True)
    ap.add_argument("--rules", required=True)
    ap.add_argument("--fields", required=True)
    ap.add_argument("--mapped-values", action="store_true",
                    help="zne-host exposes the mapped values: require their expressions too")
    args = ap.parse_args()

    if shutil.which("prometheus") is None:
        print("prometheus is not installed (Debian's prometheus package, scripts/deps.sh)")
        return SKIP

    pending_metrics = set() if args.mapped_values else mapped_metrics(args.fields)
    panels, device_query = dashboard_expressions(args.dashboard)
    failures = []

    with tempfile.TemporaryDirectory(prefix="zne-host-queries-") as tmp:
        metrics_port = free_port()
        prometheus_port = free_port()
        config = os.path.join(tmp, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    f"rule_files: ['{os.path.abspath(args.rules)}']\n"
                    "scrape_configs:\n  - job_name: zne-host\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{metrics_port}']\n")
        host_log = open(os.path.join(tmp, "zne-host.log"), "wb")
        prom_log = open(os.path.join(tmp, "prometheus.log"), "wb")
        # Both end by themselves should this script be killed: the host after its rounds
        # (120 s), the server through timeout(1).
        host = subprocess.Popen(
            [args.zne_host, "run", "--id", DEVICE, "--rounds", "1200", "--interval-ms", "100",
             "--format", "jsonl", "--fields", args.fields,
             "--metrics", f"127.0.0.1:{metrics_port}"],
            stdout=subprocess.DEVNULL, stderr=host_log)
        prom = subprocess.Popen(
            ["timeout", "120", "prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(tmp, "data"),
             f"--web.listen-address=127.0.0.1:{prometheus_port}", "--log.level=warn"],
            stdout=prom_log, stderr=prom_log)
        try:
            p = Prometheus(prometheus_port)
            # Enough scrapes for a rate over RATE_INTERVAL.
            if not wait_until(lambda: p.series(
                    'count_over_time(up{job="zne-host"}[10s]) >= 6 and up{job="zne-host"} == 1'),
                    30):
                failures.append("Prometheus did not scrape zne-host in time")
            else:
                deadline[0] = time.monotonic() + 15
                check_variable(p, device_query, failures)
                check_panels(p, panels, pending_metrics, failures)
                check_rules(p, failures)
        finally:
            prom.terminate()
            host.terminate()
            for proc in (prom, host):
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            host_log.close()
            prom_log.close()
            if failures:
                for name in ("zne-host.log", "prometheus.log"):
                    with open(os.path.join(tmp, name), encoding="utf-8", errors="replace") as f:
                        text = f.read().strip()
                    if text:
                        print(f"--- {name}\n{text[-4000:]}")

    for f in failures:
        print("FAIL " + f)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


def check_variable(p, device_query, failures):
    m = re.fullmatch(r"label_values\((\w+), (\w+)\)", device_query)
    if not m:
        failures.append("device variable: not label_values(METRIC, LABEL): " + device_query)
        return
    doc = p.get(f"/api/v1/label/{m.group(2)}/values", {"match[]": m.group(1)})
    values = doc["data"] if doc and doc.get("status") == "success" else []
    print(f"{'ok' if DEVICE in values else 'FAIL':7} variable device = {values}  {device_query}")
    if DEVICE not in values:
        failures.append(f"device variable: {device_query} gives {values}, not device {DEVICE}")


def check_panels(p, panels, pending_metrics, failures):
    for title, expr in panels:
        try:
            query = substitute(expr)
        except ValueError as e:
            failures.append(f"panel {title}: {e}")
            continue
        pending = bool(set(re.findall(r"tq8240r_\w+", expr)) & pending_metrics)
        if pending:
            n = p.series(query)
            print(f"{'pending' if n == 0 else 'FAIL':7} {n} series  {title}: {query}")
            if n != 0:
                failures.append(f"panel {title}: {query} gives {n} series: mapped values are "
                                "exposed now, run this test with --mapped-values")
            continue
        n = wait_until(lambda: p.series(query))
        print(f"{'ok' if n else 'FAIL':7} {n} series  {title}: {query}")
        if not n:
            failures.append(f"panel {title}: {query} gives no series")


def check_rules(p, failures):
    doc = p.get("/api/v1/rules")
    rules = [r for g in (doc or {}).get("data", {}).get("groups", []) for r in g["rules"]]
    if not rules:
        failures.append("Prometheus loaded no rules")
    for rule in rules:
        name = rule["name"]
        if rule.get("health") == "err":
            failures.append(f"rule {name}: {rule.get('lastError')}")
        query = as_bool(rule["query"])
        if query is None:
            failures.append(f"rule {name}: not EXPR <comparison> NUMBER: {rule['query']}")
            continue
        n = wait_until(lambda: p.series(query))
        print(f"{'ok' if n else 'FAIL':7} {n} series  rule {name}: {query}")
        if not n:
            failures.append(f"rule {name}: {query} gives no series")


if __name__ == "__main__":
    sys.exit(main())
