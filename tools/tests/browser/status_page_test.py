#!/usr/bin/env python3
"""The status page in a real browser: Debian's chromium, headless, driven through chromedriver,
loads the page from a real zne-host that polls three simulators on loopback, and the test reads
the DOM as the browser rendered it.

- Unit 1 is named `<img src=x onerror=alert(1)>` and its simulator has the smoke input set
  (`--set 71=1`): its smoke badge says ON, every other badge of every unit says off, and its name
  shows as that text, with no element made of it.
- Unit 2 shows the sample field map's temperature_1 as 23.5 °C.
- Unit 3's simulator is stopped: the page, left open, shows it DOWN within the staleness limit
  and a refresh, without a reload (its own script fetches it again).
- The page's own style and script run under its Content-Security-Policy (the hashes are right),
  the browser reports no violation, and the headers of / and /status.json are as they must be.

Screenshots of the page at a desktop's and a phone's width go to --out.
Exit status 0 when all held, 1 when one did not, 77 when chromium or selenium is missing.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
HOSTILE = "<img src=x onerror=alert(1)>"
INTERVAL_MS = 250
TIMEOUT_MS = 250
# zne-host's up check: three intervals and a timeout of the slowest device.
UP_WITHIN_S = (3 * INTERVAL_MS + TIMEOUT_MS) / 1000
REFRESH_S = 1.0  # the page fetches itself at the polling interval, at least every second


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sim(sim, *extra):
    """A simulator on a free loopback port; returns the process and its port."""
    p = subprocess.Popen([sim, "--port", "0", *extra], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()
    if not line.startswith("listening on 127.0.0.1:"):
        p.kill()
        raise SystemExit(f"simulator did not start: {line!r}")
    return p, int(line.rsplit(":", 1)[1])


def get(url, method="GET"):
    req = urllib.request.Request(url, method=method)
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.status, r.headers, r.read()


def wait_served(url, host, devices, deadline_s=10):
    """The first status document that lists all `devices` devices, each up. The endpoint listens
    before the devices are set up, so an early answer may list fewer of them."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if host.poll() is not None:
            raise SystemExit(f"zne-host ended with status {host.returncode}")
        try:
            status, _, body = get(url)
            doc = json.loads(body)
            if (status == 200 and len(doc["devices"]) == devices and
                    all(d["up"] for d in doc["devices"])):
                return doc
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("zne-host did not show every unit up in time")


class Checks:
    def __init__(self):
        self.failed = 0

    def expect(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            self.failed += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zne-host", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--fields", required=True)
    ap.add_argument("--out", required=True, help="folder for the screenshots")
    ap.add_argument("--chromium", default=os.environ.get("TQ_CHROMIUM") or shutil.which("chromium"))
    ap.add_argument("--chromedriver",
                    default=os.environ.get("TQ_CHROMEDRIVER") or shutil.which("chromedriver"))
    args = ap.parse_args()
    if not args.chromium or not args.chromedriver:
        print("skipped: chromium and chromedriver are needed (apt-get install chromium "
              "chromium-driver)")
        return SKIP
    try:
        from selenium import webdriver
        from selenium.common.exceptions import NoAlertPresentException, TimeoutException
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("skipped: python3-selenium is needed")
        return SKIP

    os.makedirs(args.out, exist_ok=True)
    checks = Checks()
    procs = []
    driver = None
    work = tempfile.mkdtemp(prefix="zne-page-")
    try:
        sims = [start_sim(args.sim, "--set", "71=1"), start_sim(args.sim), start_sim(args.sim)]
        procs += [p for p, _ in sims]
        port = free_port()
        config = {
            "metrics": f"127.0.0.1:{port}",
            "interval_ms": INTERVAL_MS,
            "timeout_ms": TIMEOUT_MS,
            "fields": os.path.abspath(args.fields),
            "devices": [
                {"device": f"tcp://127.0.0.1:{sims[0][1]}", "id": 1, "name": HOSTILE},
                {"device": f"tcp://127.0.0.1:{sims[1][1]}", "id": 2, "name": "rack 2"},
                {"device": f"tcp://127.0.0.1:{sims[2][1]}", "id": 3, "name": "rack 3"},
            ],
        }
        config_path = os.path.join(work, "site.json")
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f)
        host = subprocess.Popen([args.zne_host, "run", "--config", config_path, "--quiet"],
                                stdout=subprocess.DEVNULL)
        procs.append(host)
        base = f"http://127.0.0.1:{port}"
        doc = wait_served(base + "/status.json", host, len(config["devices"]))

        # The headers, and the JSON's copy of the hostile name.
        status, headers, page = get(base + "/")
        csp = headers.get("Content-Security-Policy", "")
        checks.expect(status == 200 and headers.get_content_type() == "text/html",
                      "GET / is an HTML page")
        checks.expect("default-src 'none'" in csp and "'sha256-" in csp and "unsafe" not in csp,
                      f"GET / has a strict Content-Security-Policy ({csp[:60]}...)")
        checks.expect(headers.get("X-Content-Type-Options") == "nosniff", "GET / is nosniff")
        status, headers, body = get(base + "/", "HEAD")
        checks.expect(status == 200 and body == b"" and "Content-Security-Policy" in headers,
                      "HEAD / answers with the headers and no body")
        status, headers, body = get(base + "/status.json")
        checks.expect(headers.get_content_type() == "application/json" and
                      "no-store" in headers.get("Cache-Control", "") and
                      headers.get("X-Content-Type-Options") == "nosniff",
                      "GET /status.json is JSON, not cached, nosniff")
        checks.expect(doc["devices"][0]["name"] == HOSTILE, "the JSON holds the name as given")

        opts = Options()
        opts.binary_location = args.chromium
        for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", f"--user-data-dir={os.path.join(work, 'profile')}",
                  "--window-size=1280,900"]:
            opts.add_argument(a)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(executable_path=args.chromedriver),
                                  options=opts)
        driver.set_page_load_timeout(15)
        driver.get(base + "/")
        driver.execute_script("window.zneLoaded = true;")

        # The page replaces its devices at every refresh: everything is read in one script, as
        # rendered (innerText), so that no element goes stale between two reads.
        read_page = """
            const out = {};
            for (const dev of document.querySelectorAll('section.dev')) {
              const alarms = {}, values = {};
              for (const li of dev.querySelectorAll('ul.alarms li'))
                alarms[li.dataset.alarm] = li.innerText;
              for (const tr of dev.querySelectorAll('tr[data-value]'))
                values[tr.dataset.value] = tr.querySelector('td.v').innerText;
              out[dev.dataset.device] = {
                state: dev.dataset.state, title: dev.querySelector('h2').innerText,
                status: dev.querySelector('.state').innerText, alarms, values,
                sparks: dev.querySelectorAll('svg.spark path').length};
            }
            return out;"""

        def cards():
            return driver.execute_script(read_page)

        def card(device):
            return cards()[str(device)]

        def badges(device):
            return card(device)["alarms"]

        b1 = badges(1)
        checks.expect(b1.get("smoke") == "smoke ON", f"unit 1: smoke shows ON ({b1.get('smoke')})")
        others = [(d, a, t) for d in (1, 2, 3) for a, t in badges(d).items()
                  if not (d == 1 and a == "smoke")]
        checks.expect(len(others) == 17 and all(t == a + " off" for _, a, t in others),
                      "every other alarm of every unit shows off")
        temp = card(2)["values"].get("temperature_1")
        checks.expect(temp == "23.5 °C", f"unit 2: temperature_1 shows 23.5 °C ({temp!r})")
        title = card(1)["title"]
        checks.expect(title == "#1" + HOSTILE, f"unit 1's name is text ({title!r})")
        checks.expect(not driver.find_elements(By.TAG_NAME, "img"), "no element made of a name")
        try:
            driver.switch_to.alert
            checks.expect(False, "no alert ran")
        except NoAlertPresentException:
            checks.expect(True, "no alert ran")
        border = driver.execute_script(
            "return getComputedStyle(document.querySelector('section.dev')).borderLeftWidth")
        checks.expect(border not in ("", "0px"), f"the page's style applies ({border})")
        sparks = card(2)["sparks"]
        checks.expect(sparks == len(card(2)["values"]) > 0, f"unit 2 has a sparkline per value "
                      f"({sparks})")

        # Unit 3 goes away; the open page must say so within the limit and a refresh.
        sim3 = sims[2][0]
        sim3.send_signal(signal.SIGTERM)
        sim3.wait(timeout=5)
        gone = time.monotonic()
        limit = UP_WITHIN_S + INTERVAL_MS / 1000 + REFRESH_S + 1.0
        try:
            WebDriverWait(driver, limit, poll_frequency=0.1).until(
                lambda d: card(3)["state"] == "down")
            took = time.monotonic() - gone
            state = card(3)["status"]
            checks.expect(state.startswith("DOWN"), f"unit 3 shows DOWN after {took:.1f} s "
                          f"(limit {UP_WITHIN_S:.1f} s and a refresh): {state!r}")
        except TimeoutException:
            checks.expect(False, f"unit 3 shows DOWN within {limit:.1f} s")
        checks.expect(card(1)["state"] == "up" and card(2)["state"] == "up",
                      "units 1 and 2 stay up")
        checks.expect(driver.execute_script("return window.zneLoaded === true"),
                      "the page updated itself without a reload")
        # Screenshots with a unit up, one with an alarm on, one down.
        driver.save_screenshot(os.path.join(args.out, "status-desktop.png"))
        driver.set_window_size(390, 844)
        time.sleep(0.3)
        wide = driver.execute_script("return document.documentElement.scrollWidth")
        checks.expect(wide <= 390, f"at a phone's width nothing is wider than the screen ({wide})")
        driver.save_screenshot(os.path.join(args.out, "status-phone.png"))
        driver.set_window_size(1280, 900)

        violations = [e["message"] for e in driver.get_log("browser")
                      if "Content Security Policy" in e["message"] or "Refused" in e["message"]]
        checks.expect(not violations, f"no policy violation in the console {violations[:2]}")
    finally:
        if driver is not None:
            driver.quit()
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
