#!/usr/bin/env python3
"""What hostile TLS clients cost zne-host's metrics endpoint behind its web config (TLS and a
bcrypt login). One zne-host polls DEVICES simulated units (tq8240r-sim, 64 to a simulator) on
loopback, every second, and serves /metrics over TLS with basic authentication. While each
attack runs, a good scrape (curl: a new connection, a full handshake, the right login, the whole
gzipped exposition) is timed every 0.2 s; curl's own time_total is taken, so the client's
start-up is not counted. The attacks, each from processes of their own:

  slow      200 clients sending a TLS ClientHello a byte every 0.5 s (the endpoint gives a
            handshake 5 s), connecting again when cut
  halfopen  100 TCP connections that send nothing, and 100 that finish the handshake and send
            nothing, connecting again when cut
  reneg     8 clients asking for TLS 1.2 renegotiation over and over (openssl s_client, "R")
  burst     1,000 TLS handshakes at once, again as soon as the last is done
  logins    24 clients sending wrong passwords as fast as they are answered
  all       every attack at once; SIGTERM is sent in the middle of it

It prints, for each, the good scrape's median, 95th percentile and longest time, and at the end
zne-host's peak resident memory (VmHWM) and how long SIGTERM took to end it.

Usage: bench/tls_hostile.py [--build build/release] [--devices 200] [--seconds 8]
Every process it starts ends by itself (timeout(1), bounded loops). The certificates are made at
run time with openssl in a temporary directory; the address is a loopback one drawn at random.
"""

import argparse
import asyncio
import base64
import json
import os
import random
import secrets
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

PORT = 9108


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, timeout=60, **kw)


def make_pki(d, addr):
    def p(n):
        return os.path.join(d, n)
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2",
         "-subj", "/CN=zne bench ca", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=zne bench"])
    with open(p("ext"), "w") as f:
        f.write(f"basicConstraints=CA:FALSE\nsubjectAltName=IP:{addr}\n"
                "extendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey",
         p("ca.key"), "-CAcreateserial", "-days", "1", "-extfile", p("ext"),
         "-out", p("server.crt")])
    return p("ca.crt")


# ----------------------------------------------------------------------------------------------
# The attacks, each run as `tls_hostile.py --attack KIND ADDR SECONDS [CA]` in a process of its
# own.

def client_hello(addr):
    """The bytes of a real ClientHello, as Python's OpenSSL would send it."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=False)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


async def attack_slow(addr, seconds, _ca):
    hello = client_hello(addr)
    end = time.monotonic() + seconds

    async def one():
        while time.monotonic() < end:
            try:
                r, w = await asyncio.open_connection(addr, PORT)
                for b in hello:
                    if time.monotonic() >= end:
                        break
                    w.write(bytes([b]))
                    await w.drain()
                    await asyncio.sleep(0.5)
                w.close()
            except OSError:
                await asyncio.sleep(0.1)

    await asyncio.gather(*(one() for _ in range(200)))


async def attack_halfopen(addr, seconds, ca):
    end = time.monotonic() + seconds
    ctx = ssl.create_default_context(cafile=ca)

    async def one(tls):
        while time.monotonic() < end:
            try:
                r, w = await asyncio.open_connection(addr, PORT, ssl=ctx if tls else None)
                # Nothing sent: wait until the endpoint cuts it, or the end.
                try:
                    await asyncio.wait_for(r.read(1), timeout=max(0.1, end - time.monotonic()))
                except asyncio.TimeoutError:
                    pass
                w.close()
            except (OSError, ssl.SSLError):
                await asyncio.sleep(0.1)

    await asyncio.gather(*(one(i % 2 == 1) for i in range(200)))


def attack_reneg(addr, seconds, ca):
    end = time.monotonic() + seconds
    procs = []
    while time.monotonic() < end:
        procs = [p for p in procs if p.poll() is None]
        while len(procs) < 8:
            procs.append(subprocess.Popen(
                ["timeout", "5", "openssl", "s_client", "-connect", f"{addr}:{PORT}", "-tls1_2",
                 "-CAfile", ca, "-quiet"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL))
            try:
                procs[-1].stdin.write(b"R\nR\nR\n")
                procs[-1].stdin.flush()
            except OSError:
                pass
        time.sleep(0.05)
    for p in procs:
        p.wait(10)


async def attack_burst(addr, seconds, ca):
    end = time.monotonic() + seconds
    ctx = ssl.create_default_context(cafile=ca)
    bursts = []

    async def one():
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection(addr, PORT, ssl=ctx), 10)
            w.close()
            return True
        except (OSError, ssl.SSLError, asyncio.TimeoutError):
            return False

    while time.monotonic() < end:
        t = time.monotonic()
        done = await asyncio.gather(*(one() for _ in range(1000)))
        bursts.append((sum(done), time.monotonic() - t))
    print(json.dumps({"bursts": bursts}))


def attack_logins(addr, seconds, ca):
    import http.client
    import threading
    end = time.monotonic() + seconds
    ctx = ssl.create_default_context(cafile=ca)

    def client():
        while time.monotonic() < end:
            try:
                c = http.client.HTTPSConnection(addr, PORT, context=ctx, timeout=5)
                token = base64.b64encode(f"prom:{secrets.token_hex(6)}".encode()).decode()
                c.request("GET", "/metrics", headers={"Authorization": "Basic " + token})
                c.getresponse().read()
                c.close()
            except OSError:
                time.sleep(0.05)

    ts = [threading.Thread(target=client) for _ in range(24)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


ATTACKS = {"slow": attack_slow, "halfopen": attack_halfopen, "reneg": attack_reneg,
           "burst": attack_burst, "logins": attack_logins}


def attack_main(kind, addr, seconds, ca):
    f = ATTACKS[kind]
    if asyncio.iscoroutinefunction(f):
        asyncio.run(f(addr, seconds, ca))
    else:
        f(addr, seconds, ca)


# ----------------------------------------------------------------------------------------------

def good_scrape(addr, ca, netrc):
    r = subprocess.run(["curl", "-s", "--compressed", "--cacert", ca, "--netrc-file", netrc,
                        "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                        "--max-time", "10", f"https://{addr}:{PORT}/metrics"],
                       capture_output=True, text=True, timeout=20)
    code, total = r.stdout.split()
    return code, float(total)


def scrape_during(addr, ca, netrc, seconds, attackers, on_half=None):
    samples = []
    failures = 0
    end = time.monotonic() + seconds
    half = time.monotonic() + seconds / 2
    while time.monotonic() < end:
        if on_half and time.monotonic() >= half:
            on_half()
            return samples, failures
        code, total = good_scrape(addr, ca, netrc)
        if code == "200":
            samples.append(total * 1000)
        else:
            failures += 1
        time.sleep(0.2)
    for a in attackers:
        a.wait(seconds + 30)
    return samples, failures


def summary(samples):
    if not samples:
        return "no good scrape answered"
    s = sorted(samples)
    p95 = s[min(len(s) - 1, int(len(s) * 0.95))]
    return (f"median {statistics.median(s):6.1f} ms, p95 {p95:6.1f} ms, "
            f"max {s[-1]:6.1f} ms ({len(s)} scrapes)")


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    return None


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--attack":
        attack_main(sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                    "release"))
    ap.add_argument("--devices", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=8)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    host_bin = os.path.join(args.build, "tools", "zne-host")
    sim_bin = os.path.join(args.build, "sim", "tq8240r-sim")
    plugin = os.path.join(args.build, "plugin", "tq8240r.so")
    work = tempfile.mkdtemp(prefix="zne-tls-bench-")
    procs = []
    try:
        addr = f"127.{random.randint(64, 250)}.{random.randint(1, 250)}.{random.randint(2, 250)}"
        ca = make_pki(work, addr)
        password = secrets.token_urlsafe(18)
        hashed = run(["htpasswd", "-niBC", "10", "prom"], input=password,
                     text=True).stdout.strip().split(":", 1)[1]
        with open(os.path.join(work, "web.yml"), "w") as f:
            f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                    f"basic_auth_users:\n  prom: '{hashed}'\n")
        netrc = os.path.join(work, "netrc")
        with open(netrc, "w") as f:
            f.write(f"machine {addr} login prom password {password}\n")
        ports = []
        for i in range((args.devices + 63) // 64):
            p = subprocess.Popen(["timeout", "900", sim_bin, "--port", "0"],
                                 stdout=subprocess.PIPE, text=True)
            procs.append(p)
            ports.append(int(p.stdout.readline().strip().rsplit(":", 1)[1]))
        config = {"metrics": f"{addr}:{PORT}", "web_config": "web.yml", "interval_ms": 1000,
                  "devices": [{"plugin": plugin, "device": f"tcp://127.0.0.1:{ports[i // 64]}",
                               "id": i + 1} for i in range(args.devices)]}
        with open(os.path.join(work, "site.json"), "w") as f:
            json.dump(config, f)
        host = subprocess.Popen([host_bin, "run", "--config", os.path.join(work, "site.json"),
                                 "--rounds", "600", "--quiet"], stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, "host.err"), "w"))
        procs.append(host)
        for _ in range(100):
            try:
                if good_scrape(addr, ca, netrc)[0] == "200":
                    break
            except ValueError:
                pass
            time.sleep(0.1)
        if host.poll() is not None:
            raise SystemExit("zne-host ended: " + open(os.path.join(work, "host.err")).read())
        time.sleep(1)
        load = os.getloadavg()
        print(f"zne-host {args.devices} devices, TLS 1.3 + basic auth (bcrypt cost 10); "
              f"{os.cpu_count()} CPUs, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        # What one bcrypt check costs a client: a wrong password's answer, against a right one's.
        wrong = os.path.join(work, "wrong.netrc")
        with open(wrong, "w") as f:
            f.write(f"machine {addr} login prom password {secrets.token_hex(8)}\n")
        times = {"wrong": [], "right": []}
        for _ in range(5):
            for name, rc in (("wrong", wrong), ("right", netrc)):
                times[name].append(good_scrape(addr, ca, rc)[1] * 1000)
        print(f"  a login: wrong password answered in {statistics.median(times['wrong']):.1f} ms "
              f"(a bcrypt check), the right one, remembered, in "
              f"{statistics.median(times['right']):.1f} ms (median of 5)")
        base, failures = scrape_during(addr, ca, netrc, args.seconds, [])
        print(f"  {'alone':9} {summary(base)}")
        me = os.path.abspath(__file__)

        def start(kind):
            return subprocess.Popen([sys.executable, me, "--attack", kind, addr,
                                     str(args.seconds), ca], stdout=subprocess.PIPE, text=True)

        for kind in ATTACKS:
            attackers = [start(kind)]
            samples, failures = scrape_during(addr, ca, netrc, args.seconds, attackers)
            extra = ""
            if kind == "burst":
                out = attackers[0].stdout.read().strip()
                bursts = json.loads(out)["bursts"] if out else []
                extra = "; bursts " + ", ".join(f"{n} in {t:.2f} s" for n, t in bursts)
            print(f"  {kind:9} {summary(samples)}, {failures} not answered 200{extra}")
        # Everything at once; SIGTERM half-way through.
        attackers = [start(kind) for kind in ATTACKS]
        stopped = {}

        def stop():
            stopped["rss"] = vm(host.pid, "VmHWM")
            t = time.monotonic()
            host.send_signal(signal.SIGTERM)
            host.wait(10)
            stopped["ms"] = (time.monotonic() - t) * 1000

        samples, failures = scrape_during(addr, ca, netrc, args.seconds * 2, attackers, stop)
        print(f"  {'all':9} {summary(samples)}, {failures} not answered 200")
        print(f"  peak memory (VmHWM) {stopped.get('rss')} MB; SIGTERM under every attack ended "
              f"the run in {stopped.get('ms', 0):.0f} ms (exit {host.returncode})")
        for a in attackers:
            a.wait(args.seconds * 2 + 30)
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                p.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
