#!/usr/bin/env python3
"""The metrics endpoint behind its web config, as real clients meet it: a real zne-host polls a
simulator on loopback and serves over TLS with basic authentication; curl, a real Prometheus
and headless Chromium reach it.

- curl: the right login gets /metrics, / and /status.json; no login, a wrong password and an
  unknown name get 401 with `WWW-Authenticate: Basic`; plain HTTP to the TLS port gets the 400
  that says so; a client without the test CA, and one that offers only TLS 1.1, are refused.
- Client certificates (the web config rewritten in place, taken without a signal): none, one of
  another CA and an expired one are refused; the right one is served.
- An expired server certificate put in place of the good one is taken (curl refuses it), and the
  good one put back is taken again, without the listener closing.
- SIGHUP with the config naming another web config: its user logs in, the old one no longer.
- A web config broken in place is refused with a line on standard error; the one before serves.
- While wrong passwords are flooded at it, the unit is polled on time: no gap between two of its
  records is over three intervals (the checks run on threads of their own).
- Prometheus scrapes it with its scrape config's tls_config and basic_auth (password_file): the
  job with the right password is up with the host's series, the one with a wrong password down
  with a 401.
- Chromium opens the status page over TLS, trusting the test CA from its own certificate store,
  and shows the unit.
- No password is in the web configs, the run's config, the host's output and log, or its
  /proc/PID/cmdline and environ.

The certificates are made here at run time with openssl; the hashes with htpasswd (apache2-utils)
and `zne-host hash-password`, the passwords given on standard input. Addresses are loopback ones
drawn at random in 127.0.0.0/8, so that nothing picks a port by binding and closing it.
Exit status 0 when all held, 1 when one did not, 77 when a client is missing.
"""

import argparse
import base64
import http.client
import json
import os
import random
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

SKIP = 77
INTERVAL_MS = 200
PLAIN_TO_TLS = "Client sent an HTTP request to an HTTPS server."


class Checks:
    def __init__(self):
        self.failed = 0

    def expect(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            self.failed += 1
        return ok


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, timeout=60, **kw)


def loopback_address():
    """An address of 127.0.0.0/8 that no other test uses, in all likelihood."""
    return f"127.{random.randint(64, 250)}.{random.randint(1, 250)}.{random.randint(2, 250)}"


class Pki:
    """Certificate authorities and certificates, made with openssl in `d`."""

    def __init__(self, d):
        self.d = d

    def path(self, name):
        return os.path.join(self.d, name)

    def ca(self, name):
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", self.path(name + ".key"), "-out", self.path(name + ".crt"),
             "-days", "2", "-subj", f"/CN=zne test {name}",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        return name

    def leaf(self, name, ca, ext, expired=False):
        key, csr, crt = (self.path(name + s) for s in (".key", ".csr", ".crt"))
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", f"/CN=zne test {name}"])
        extfile = self.path(name + ".ext")
        with open(extfile, "w") as f:
            f.write("basicConstraints=CA:FALSE\n" + ext + "\n")
        if not expired:
            run(["openssl", "x509", "-req", "-in", csr, "-CA", self.path(ca + ".crt"),
                 "-CAkey", self.path(ca + ".key"), "-CAcreateserial", "-days", "1",
                 "-extfile", extfile, "-out", crt])
            return crt, key
        # A certificate whose time is over: `openssl ca` takes start and end dates.
        cadir = self.path(ca + "-db")
        os.makedirs(os.path.join(cadir, "new"), exist_ok=True)
        open(os.path.join(cadir, "index.txt"), "a").close()
        with open(os.path.join(cadir, "serial"), "w") as f:
            f.write(f"{random.randint(4096, 65535):04X}\n")
        cnf = os.path.join(cadir, "ca.cnf")
        with open(cnf, "w") as f:
            f.write(f"[ca]\ndefault_ca = c\n[c]\ndatabase = {cadir}/index.txt\n"
                    f"new_certs_dir = {cadir}/new\nserial = {cadir}/serial\n"
                    "default_md = sha256\npolicy = p\nunique_subject = no\n"
                    "[p]\ncommonName = supplied\n")
        run(["openssl", "ca", "-batch", "-config", cnf, "-cert", self.path(ca + ".crt"),
             "-keyfile", self.path(ca + ".key"), "-in", csr, "-out", crt, "-notext",
             "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
             "-extfile", extfile])
        return crt, key


def start_sim(sim):
    p = subprocess.Popen(["timeout", "120", sim, "--port", "0"], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()
    if not line.startswith("listening on 127.0.0.1:"):
        p.kill()
        raise SystemExit(f"simulator did not start: {line!r}")
    return p, int(line.rsplit(":", 1)[1])


class Curl:
    """curl against the endpoint; the login goes in on standard input, never the command line."""

    def __init__(self, work, base):
        self.work = work
        self.base = base

    def __call__(self, path, *args, login=None, base=None):
        body = os.path.join(self.work, "curl.body")
        head = os.path.join(self.work, "curl.head")
        for f in (body, head):
            if os.path.exists(f):
                os.unlink(f)
        config = f'user = "{login[0]}:{login[1]}"\n' if login else ""
        r = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", body, "-D", head,
                            "-w", "%{http_code}", "-K", "-", *args, (base or self.base) + path],
                           input=config, capture_output=True, text=True, timeout=30)

        def text(f):
            return open(f, errors="replace").read() if os.path.exists(f) else ""

        return {"rc": r.returncode, "code": r.stdout.strip(), "head": text(head),
                "body": text(body), "err": r.stderr.strip()}


class HostLog:
    """The host's standard error, read back for its lines."""

    def __init__(self, path):
        self.path = path

    def text(self):
        return open(self.path, errors="replace").read()

    def wait_for(self, what, count, deadline_s=10):
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            if self.text().count(what) >= count:
                return True
            time.sleep(0.1)
        return False


class Rounds:
    """The monotonic time of every record the host publishes, as its jsonl lines come."""

    def __init__(self, stream, keep):
        self.times = []
        self.lock = threading.Lock()
        self.keep = keep
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            self.keep.write(line)
            if '"event":"publish"' in line:
                with self.lock:
                    self.times.append(time.monotonic())

    def since(self, t):
        with self.lock:
            return [x for x in self.times if x >= t]


def basic(login):
    return "Basic " + base64.b64encode(f"{login[0]}:{login[1]}".encode()).decode()


def flood_wrong_logins(addr, ca, user, seconds, threads=24):
    """Clients that send wrong passwords as fast as they are answered; the answers' codes."""
    codes = {}
    lock = threading.Lock()
    end = time.monotonic() + seconds
    context = ssl.create_default_context(cafile=ca)

    def client():
        while time.monotonic() < end:
            try:
                c = http.client.HTTPSConnection(addr, 9108, context=context, timeout=5)
                c.request("GET", "/metrics",
                          headers={"Authorization": basic((user, secrets.token_hex(8)))})
                status = c.getresponse().status
                c.close()
            except OSError:
                status = "error"
            with lock:
                codes[status] = codes.get(status, 0) + 1

    ts = [threading.Thread(target=client) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return codes


def replace_file(path, text):
    """Written beside, then renamed over: a reader sees the old file or the new, whole."""
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def web_yaml(cert, key, users, client_ca=None):
    out = f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n  min_version: TLS12\n"
    if client_ca:
        out += f"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {client_ca}\n"
    out += "basic_auth_users:\n" + "".join(f"  {u}: '{h}'\n" for u, h in users.items())
    return out


def query(prom, q):
    url = f"http://{prom}:9090/api/v1/query?" + urllib.parse.urlencode({"query": q})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            doc = json.loads(r.read())
    except OSError:
        return None
    result = doc.get("data", {}).get("result", [])
    return result[0]["value"][1] if len(result) == 1 else None


def target_errors(prom):
    try:
        with urllib.request.urlopen(f"http://{prom}:9090/api/v1/targets", timeout=5) as r:
            doc = json.loads(r.read())
    except OSError:
        return {}
    return {t["labels"]["job"]: t.get("lastError", "") for t in doc["data"]["activeTargets"]}


def check_prometheus(checks, work, addr, ca, login, log):
    prom = loopback_address()
    good = os.path.join(work, "prom.pass")
    wrong = os.path.join(work, "wrong.pass")
    with open(good, "w") as f:
        f.write(login[1])
    with open(wrong, "w") as f:
        f.write(secrets.token_hex(8))

    def job(name, password_file):
        return (f"  - job_name: {name}\n    scheme: https\n    tls_config:\n      ca_file: {ca}\n"
                f"    basic_auth:\n      username: {login[0]}\n      password_file: {password_file}\n"
                f"    static_configs:\n      - targets: ['{addr}:9108']\n")

    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n" +
                job("good", good) + job("wrong", wrong))
    p = subprocess.Popen(["timeout", "60", "prometheus", f"--config.file={config}",
                          f"--storage.tsdb.path={os.path.join(work, 'prom-data')}",
                          f"--web.listen-address={prom}:9090", "--log.level=warn"],
                         stdout=log, stderr=log)
    try:
        end = time.monotonic() + 30
        up_good = up_wrong = rounds = None
        while time.monotonic() < end:
            time.sleep(0.5)
            up_good = query(prom, 'up{job="good"}')
            up_wrong = query(prom, 'up{job="wrong"}')
            rounds = query(prom, 'zne_host_device_rounds_total{job="good"}')
            if up_good == "1" and up_wrong == "0" and rounds is not None:
                break
        errors = target_errors(prom)
    finally:
        p.terminate()
        p.wait(10)
    checks.expect(up_good == "1" and rounds is not None and int(rounds) >= 1,
                  f"Prometheus scrapes over TLS with basic_auth: up {up_good}, rounds {rounds}")
    checks.expect(up_wrong == "0" and "401" in errors.get("wrong", ""),
                  f"a wrong password_file is refused: up {up_wrong}, "
                  f"{errors.get('wrong', '')!r}")


def check_browser(checks, args, work, base, ca, login):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        checks.expect(False, "python3-selenium is installed for the browser check")
        return
    # Chromium on Linux trusts what the NSS store in $HOME/.pki/nssdb holds: the test CA only.
    home = os.path.join(work, "home")
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"])
    run(["certutil", "-A", "-d", "sql:" + nssdb, "-t", "C,,", "-n", "zne test ca", "-i", ca])
    opts = Options()
    opts.binary_location = args.chromium
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              f"--user-data-dir={os.path.join(work, 'profile')}", "--window-size=1280,900"]:
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    env = dict(os.environ, HOME=home)
    driver = webdriver.Chrome(service=Service(executable_path=args.chromedriver, env=env),
                              options=opts)
    try:
        driver.set_page_load_timeout(15)
        # The login for every request of the page, its own fetches of /status.json too.
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                               {"headers": {"Authorization": basic(login)}})
        driver.get(base + "/")
        shown = None
        try:
            shown = WebDriverWait(driver, 10).until(lambda d: d.execute_script(
                "const s = document.querySelector('section.dev');"
                "return s && s.dataset.state ? s.dataset.state : null;"))
        except Exception:  # noqa: BLE001 - a timeout shows as None below
            pass
        secure = driver.execute_script("return window.isSecureContext && location.protocol")
        checks.expect(shown is not None and secure == "https:",
                      f"Chromium shows the status page over TLS with the test CA "
                      f"(unit {shown}, {secure})")
    finally:
        driver.quit()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zne-host", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--chromium", default=shutil.which("chromium"))
    ap.add_argument("--chromedriver", default=shutil.which("chromedriver"))
    args = ap.parse_args()
    missing = [t for t in ("openssl", "curl", "htpasswd", "prometheus", "certutil")
               if not shutil.which(t)]
    if missing or not args.chromium or not args.chromedriver:
        print("skipped: needs openssl, curl, htpasswd, prometheus, certutil, chromium and "
              f"chromedriver (scripts/deps.sh); missing: {missing}")
        return SKIP

    checks = Checks()
    work = tempfile.mkdtemp(prefix="zne-web-")
    procs = []
    host = None
    try:
        addr = loopback_address()
        base = f"https://{addr}:9108"
        pki = Pki(work)
        pki.ca("ca")
        pki.ca("clients")
        pki.ca("other")
        san = f"subjectAltName=IP:{addr}\nextendedKeyUsage=serverAuth"
        cert, key = pki.leaf("server", "ca", san)
        old_cert, old_key = pki.leaf("expired-server", "ca", san, expired=True)
        client = pki.leaf("client", "clients", "extendedKeyUsage=clientAuth")
        stranger = pki.leaf("stranger", "other", "extendedKeyUsage=clientAuth")
        lapsed = pki.leaf("lapsed", "clients", "extendedKeyUsage=clientAuth", expired=True)
        ca = pki.path("ca.crt")
        # The files the web config names: put in place, and replaced, under these names.
        live_cert, live_key = pki.path("live.crt"), pki.path("live.key")
        shutil.copy(cert, live_cert)
        shutil.copy(key, live_key)

        prom_login = ("prom", secrets.token_urlsafe(18))
        ops_login = ("ops", secrets.token_urlsafe(18))
        passwords = [prom_login[1], ops_login[1]]
        prom_hash = run(["htpasswd", "-niBC", "10", prom_login[0]], input=prom_login[1],
                        text=True).stdout.strip().split(":", 1)[1]
        ops_hash = run([args.zne_host, "hash-password", "--cost", "10"], input=ops_login[1] + "\n",
                       text=True).stdout.strip()
        checks.expect(ops_hash.startswith("$2y$10$") and len(ops_hash) == 60,
                      f"zne-host hash-password prints a bcrypt hash ({ops_hash[:7]}...)")

        web = os.path.join(work, "web.yml")
        web_ops = os.path.join(work, "web-ops.yml")
        replace_file(web, web_yaml("live.crt", "live.key", {"prom": prom_hash}))
        replace_file(web_ops, web_yaml("live.crt", "live.key", {"ops": ops_hash}))

        sim, sim_port = start_sim(args.sim)
        procs.append(sim)
        site = os.path.join(work, "site.json")
        site_doc = {"metrics": f"{addr}:9108", "web_config": "web.yml", "interval_ms": INTERVAL_MS,
                    "timeout_ms": 500, "devices": [{"device": f"tcp://127.0.0.1:{sim_port}",
                                                    "id": 1, "name": "rack 1"}]}
        replace_file(site, json.dumps(site_doc))
        err_path = os.path.join(work, "host.err")
        out_path = os.path.join(work, "host.out")
        # It ends by itself after its rounds (two minutes) should the test not end it.
        host = subprocess.Popen([args.zne_host, "run", "--config", site, "--rounds", "600",
                                 "--format", "jsonl"], stdout=subprocess.PIPE,
                                stderr=open(err_path, "w"), text=True)
        procs.append(host)
        out_keep = open(out_path, "w")
        rounds = Rounds(host.stdout, out_keep)
        log = HostLog(err_path)
        curl = Curl(work, base)
        tls = ["--cacert", ca]

        end = time.monotonic() + 15
        first = None
        while time.monotonic() < end:
            first = curl("/metrics", *tls, login=prom_login)
            if first["code"] == "200" and "zne_host_device_rounds_total" in first["body"]:
                break
            time.sleep(0.2)
        if not checks.expect(first and first["code"] == "200",
                             f"the endpoint serves over TLS ({first and first['code']}, "
                             f"{first and first['err'][:80]})"):
            return 1

        # curl, a case a row: the path, the options, what must come back.
        for what, path, opts, login, rc, code, needle in [
            ("the right login gets /metrics", "/metrics", tls, prom_login, 0, "200",
             "tq8240r_"),
            ("the right login gets the page", "/", tls, prom_login, 0, "200", "<html"),
            ("the right login gets /status.json", "/status.json", tls, prom_login, 0, "200",
             '"devices"'),
            ("no login is 401", "/metrics", tls, None, 0, "401", "Unauthorized"),
            ("no login for a path not served is 401 too", "/nothing", tls, None, 0, "401", ""),
            ("a wrong password is 401", "/metrics", tls, ("prom", "guess"), 0, "401", ""),
            ("an unknown name is 401", "/", tls, ("root", prom_login[1]), 0, "401", ""),
            ("plain HTTP to the TLS port is 400", "/metrics", [], prom_login, 0, "400",
             PLAIN_TO_TLS),
            ("a client without the test CA refuses the server", "/metrics", [], prom_login, 60,
             "000", ""),
            ("TLS 1.1 is refused", "/metrics", tls + ["--tls-max", "1.1"], prom_login, 35, "000",
             ""),
            ("TLS 1.2 is served", "/metrics", tls + ["--tls-max", "1.2"], prom_login, 0, "200",
             ""),
        ]:
            base_url = f"http://{addr}:9108" if what.startswith("plain") else None
            r = curl(path, *opts, login=login, base=base_url)
            ok = r["rc"] == rc and r["code"] == code and needle in r["body"]
            if code == "401":
                ok = ok and "WWW-Authenticate: Basic" in r["head"]
            checks.expect(ok, f"curl: {what} (exit {r['rc']}, {r['code']}, {r['err'][:80]})")

        # Client certificates: the web config rewritten in place is taken within a second or so.
        reads = log.text().count("read again")
        replace_file(web, web_yaml("live.crt", "live.key", {"prom": prom_hash},
                                   client_ca="clients.crt"))
        checks.expect(log.wait_for("read again", reads + 1),
                      "a changed web config is taken without a signal")
        for what, cert_key, served in [("no client certificate", None, False),
                                       ("a certificate of another CA", stranger, False),
                                       ("an expired certificate", lapsed, False),
                                       ("the right certificate", client, True)]:
            opts = tls + (["--cert", cert_key[0], "--key", cert_key[1]] if cert_key else [])
            r = curl("/metrics", *opts, login=prom_login)
            checks.expect((r["code"] == "200") == served and (served or r["rc"] != 0),
                          f"client certificates: {what} is {'served' if served else 'refused'} "
                          f"(exit {r['rc']}, {r['code']}, {r['err'][:70]})")

        # The server's certificate replaced by an expired one, then by the good one again.
        reads = log.text().count("read again")
        replace_file(web, web_yaml("live.crt", "live.key", {"prom": prom_hash}))
        log.wait_for("read again", reads + 1)
        reads += 1
        shutil.copy(old_key, live_key + ".new")
        shutil.copy(old_cert, live_cert + ".new")
        os.replace(live_key + ".new", live_key)
        os.replace(live_cert + ".new", live_cert)
        end = time.monotonic() + 10
        r = None
        while time.monotonic() < end:
            r = curl("/metrics", *tls, login=prom_login)
            if r["rc"] != 0:
                break
            time.sleep(0.2)
        checks.expect(r["rc"] == 60 and "expired" in r["err"],
                      f"an expired server certificate put in place is taken, and refused by curl "
                      f"({r['rc']}, {r['err'][:70]})")
        shutil.copy(key, live_key + ".new")
        shutil.copy(cert, live_cert + ".new")
        os.replace(live_key + ".new", live_key)
        os.replace(live_cert + ".new", live_cert)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            r = curl("/metrics", *tls, login=prom_login)
            if r["code"] == "200":
                break
            time.sleep(0.2)
        checks.expect(r["code"] == "200" and host.poll() is None,
                      "the renewed certificate is served by the same listener")

        # SIGHUP: the run's config now names the other web config.
        site_doc["web_config"] = "web-ops.yml"
        replace_file(site, json.dumps(site_doc))
        reads = log.text().count("read again")
        host.send_signal(signal.SIGHUP)
        log.wait_for("read again", reads + 1)
        new_user = curl("/metrics", *tls, login=ops_login)
        old_user = curl("/metrics", *tls, login=prom_login)
        checks.expect(new_user["code"] == "200" and old_user["code"] == "401",
                      f"SIGHUP takes the other web config: ops {new_user['code']}, "
                      f"prom {old_user['code']}")
        site_doc["web_config"] = "web.yml"
        replace_file(site, json.dumps(site_doc))
        host.send_signal(signal.SIGHUP)
        log.wait_for("read again", reads + 2)

        # A web config broken in place is said, and the one before goes on serving.
        replace_file(web, web_yaml("live.crt", "live.key", {"prom": prom_hash}) + "tls: 1\n")
        said = log.wait_for("the web config read before stays", 1)
        kept = curl("/metrics", *tls, login=prom_login)
        checks.expect(said and "tls: unknown key" in log.text() and kept["code"] == "200",
                      f"a broken web config is refused and the one before serves on "
                      f"({kept['code']})")
        reads = log.text().count("read again")
        replace_file(web, web_yaml("live.crt", "live.key", {"prom": prom_hash}))
        log.wait_for("read again", reads + 1)

        # Wrong passwords flooded while the unit is polled: its records stay on their grid.
        before = time.monotonic()
        codes = flood_wrong_logins(addr, ca, "prom", 6)
        during = rounds.since(before)
        gaps = [b - a for a, b in zip(during, during[1:])]
        worst = max(gaps) if gaps else None
        checks.expect(codes.get(401, 0) > 0 and set(codes) <= {401, 503},
                      f"a flood of wrong passwords gets 401 (or 503 past the checks in flight): "
                      f"{codes}")
        checks.expect(len(during) >= 6 / (INTERVAL_MS / 1000) * 0.8 and worst is not None and
                      worst < 3 * INTERVAL_MS / 1000,
                      f"polling stays on time meanwhile: {len(during)} records, longest gap "
                      f"{worst if worst is None else round(worst * 1000)} ms")
        good = curl("/metrics", *tls, login=prom_login)
        checks.expect(good["code"] == "200", "the right login is still served after the flood")

        check_prometheus(checks, work, addr, ca, prom_login, open(pki.path("prom.log"), "w"))
        check_browser(checks, args, work, base, ca, prom_login)

        # No password in clear anywhere the host keeps or shows.
        places = {"web.yml": open(web).read(), "web-ops.yml": open(web_ops).read(),
                  "site.json": open(site).read(), "the host's log": log.text(),
                  "the host's output": open(out_path).read()}
        for part in ("cmdline", "environ"):
            with open(f"/proc/{host.pid}/{part}", "rb") as f:
                places[f"/proc/PID/{part}"] = f.read().decode(errors="replace")
        leaked = [name for name, text in places.items() if any(p in text for p in passwords)]
        checks.expect(not leaked, f"no password in clear in {', '.join(places)}: {leaked}")

        start = time.monotonic()
        host.send_signal(signal.SIGTERM)
        host.wait(10)
        checks.expect(host.returncode == 0,
                      f"SIGTERM ends the run ({host.returncode}, "
                      f"{round((time.monotonic() - start) * 1000)} ms)")
    finally:
        # SIGTERM, which timeout(1) passes on to the simulator it runs.
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(10)
        if checks.failed:
            print(f"kept for a look: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
