#!/usr/bin/env python3
"""Units behind links that are slow, lossy or cut, each beside a healthy unit on a perfect link.

Every case builds its own network namespaces: a host side, where zne-host runs and where the
healthy unit is a simulator on the namespace's own loopback, and a unit side, where the faulty
unit is a simulator on an address that exists only inside these namespaces. The two sides are
joined by a veth pair; a case with delay puts a third namespace between them, in which a VDE hub
and wirefilter carry the frames from one tap to the other and hold them back. Loss, one-way loss
and cuts are nftables rules on the unit side. Nothing leaves the namespaces the test made.

zne-host polls both units once a second with jsonl output; the test reads its events, its
summary lines and, while a link is cut, its memory and descriptors, and checks that
  - the healthy unit never misses a round,
  - what the faulty unit did is reported truthfully: the summary's counts are the events', and
    every round is a record, a timeout, a bad reply or a port error,
  - a late reply is reported as stale and never taken for a later round's,
  - a cut unit is polled again in the first round after its link returns,
  - nothing grows while a link is cut.

Usage: link_faults.py --zne-host PATH --sim PATH --plugin PATH [--sweep]
--sweep measures instead, for the README: the share of rounds done at each round-trip delay
and loss rate. Exit status 77 (a skip for CTest) when namespaces cannot be made here.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
PR_SET_PDEATHSIG = 1
libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """Runs in every child before exec: it gets SIGKILL when this script goes, however it goes."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    os.setpgid(0, 0)


def run(*cmd, check=True):
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=20)
    if check and out.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {out.returncode}: {out.stdout.strip()}")
    return out


def skip_reason():
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    for tool in ("ip", "nft", "vde_switch", "wirefilter"):
        if shutil.which(tool) is None:
            return f"{tool} is missing (scripts/deps.sh installs iproute2, nftables, vde-switch and vde-wirefilter)"
    probe = f"tqlfprobe{os.getpid()}"
    if run("ip", "netns", "add", probe, check=False).returncode != 0:
        return "cannot make a network namespace here (no privilege)"
    run("ip", "netns", "del", probe, check=False)
    return None


class Link:
    """A host side and a unit side, joined directly or through a delaying hub."""

    def __init__(self, index, delay_ms=0, jitter_ms=0):
        tag = f"tqlf{os.getpid() % 100000}x{index}"
        self.host, self.unit, self.mid = tag + "h", tag + "u", tag + "m"
        self.host_addr, self.unit_addr = f"10.231.{index}.1", f"10.231.{index}.2"
        self.namespaces = [self.host, self.unit]
        self.procs = []
        self.dir = tempfile.mkdtemp(prefix=tag)
        for ns in self.namespaces:
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        if delay_ms == 0:
            run("ip", "link", "add", "lfh", "netns", self.host, "type", "veth", "peer", "name", "lfu",
                "netns", self.unit)
        else:
            self._hub(delay_ms, jitter_ms)
        run("ip", "-n", self.host, "addr", "add", self.host_addr + "/30", "dev", "lfh")
        run("ip", "-n", self.unit, "addr", "add", self.unit_addr + "/30", "dev", "lfu")
        run("ip", "-n", self.host, "link", "set", "lfh", "up")
        run("ip", "-n", self.unit, "link", "set", "lfu", "up")
        # One table on the unit side, in which the cases put their loss and their cuts.
        self.nft("add table inet lf")
        self.nft("add chain inet lf in { type filter hook input priority 0; policy accept; }")
        self.nft("add chain inet lf out { type filter hook output priority 0; policy accept; }")

    def _hub(self, delay_ms, jitter_ms):
        # host lfh -- lfa [bridge ba] tapa -- hub -- wirefilter -- tapb [bridge bb] lfb -- lfu unit
        self.namespaces.append(self.mid)
        run("ip", "netns", "add", self.mid)
        run("ip", "link", "add", "lfh", "netns", self.host, "type", "veth", "peer", "name", "lfa",
            "netns", self.mid)
        run("ip", "link", "add", "lfu", "netns", self.unit, "type", "veth", "peer", "name", "lfb",
            "netns", self.mid)
        for bridge, port, tap in (("ba", "lfa", "tapa"), ("bb", "lfb", "tapb")):
            run("ip", "-n", self.mid, "link", "add", bridge, "type", "bridge")
            run("ip", "-n", self.mid, "tuntap", "add", tap, "mode", "tap")
            for dev in (port, tap):
                run("ip", "-n", self.mid, "link", "set", dev, "master", bridge)
                run("ip", "-n", self.mid, "link", "set", dev, "up")
            run("ip", "-n", self.mid, "link", "set", bridge, "up")
        sock = os.path.join(self.dir, "hub")
        # Each direction is held back by the delay and a jitter of up to +-jitter_ms.
        self.spawn(self.mid, ["vde_switch", "--hub", "--tap", "tapa", "--sock", sock],
                   "vde_switch.log")
        deadline = time.monotonic() + 5
        while not os.path.exists(os.path.join(sock, "ctl")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.spawn(self.mid, ["wirefilter", "-v", f"{sock}:tap://tapb", "-d",
                              f"{delay_ms}+{jitter_ms}"], "wirefilter.log")

    def nft(self, rule):
        run("ip", "netns", "exec", self.unit, "nft", *rule.split())

    def spawn(self, ns, cmd, log, stdout=None):
        err = open(os.path.join(self.dir, log), "w")
        proc = subprocess.Popen(["ip", "netns", "exec", ns, *cmd], stdin=subprocess.PIPE,
                                stdout=stdout or err, stderr=err, text=True,
                                preexec_fn=die_with_parent)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        for ns in self.namespaces:
            run("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def start_sim(link, ns, bind, args):
    proc = link.spawn(ns, [args.sim, "--bind", bind, "--port", "0"], f"sim-{ns}.log",
                      stdout=subprocess.PIPE)
    line = proc.stdout.readline()
    match = re.match(r"listening on ([0-9.]+):([0-9]+)", line)
    if not match:
        raise RuntimeError(f"simulator in {ns} did not start: {line!r}")
    return f"tcp://{match.group(1)}:{match.group(2)}"


def proc_status(pid):
    """The zne-host process's resident memory in kB and its open descriptors."""
    with open(f"/proc/{pid}/status") as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def zne_host_pid(wrapper_pid):
    """zne-host itself: `ip netns exec` execs it in place, so it keeps the wrapper's pid."""
    return wrapper_pid


class Case:
    def __init__(self, name, rounds=30, delay_ms=0, jitter_ms=0, loss=0, cut=None, one_way=False,
                 timeout_ms=2000, seconds=None):
        # With `seconds`, the run is stopped by SIGTERM then, whatever its rounds: how many of
        # the slots of that time each unit filled is the measure.
        self.seconds = seconds
        self.name, self.rounds, self.delay_ms, self.jitter_ms = name, rounds, delay_ms, jitter_ms
        self.loss, self.cut, self.one_way, self.timeout_ms = loss, cut, one_way, timeout_ms
        self.failures = []
        self.result = {}

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)

    def run(self, index, args):
        link = Link(index, self.delay_ms // 2, self.jitter_ms // 2)
        try:
            self._run(link, args)
        except Exception as e:  # a case that cannot run is a failure of that case, with its reason
            self.failures.append(f"{type(e).__name__}: {e}")
        finally:
            link.close()

    def _run(self, link, args):
        healthy = start_sim(link, link.host, "127.0.0.1", args)
        faulty = start_sim(link, link.unit, link.unit_addr, args)
        if self.loss:
            for chain in ("in", "out"):
                link.nft(f"add rule inet lf {chain} ip saddr != 127.0.0.0/8 numgen random mod 100 < {self.loss} drop")
        config = {"interval_ms": 1000, "timeout_ms": self.timeout_ms, "format": "jsonl",
                  "plugin": args.plugin, "devices": [{"device": healthy, "id": 1, "name": "healthy"},
                              {"device": faulty, "id": 2, "name": self.name}]}
        path = os.path.join(link.dir, "site.json")
        with open(path, "w") as f:
            json.dump(config, f)
        events_path = os.path.join(link.dir, "events.jsonl")
        with open(events_path, "w") as out:
            host = link.spawn(link.host, [args.zne_host, "run", "--config",
                                          path, "--rounds",
                                          str(0 if self.seconds else self.rounds)],
                              "zne-host.err", stdout=out)
        start = time.monotonic()
        samples = []
        back_at = None
        if self.cut:
            cut_from, cut_for = self.cut
            time.sleep(cut_from)
            # Both ways, or (one_way) only what the unit sends: its requests still arrive.
            if not self.one_way:
                link.nft("add rule inet lf in ip saddr != 127.0.0.0/8 drop")
            link.nft("add rule inet lf out ip daddr != 127.0.0.0/8 drop")
            # Memory and descriptors a few rounds into the cut, and at its end.
            time.sleep(4)
            samples.append(proc_status(zne_host_pid(host.pid)))
            time.sleep(cut_for - 4)
            samples.append(proc_status(zne_host_pid(host.pid)))
            link.nft("flush chain inet lf in")
            link.nft("flush chain inet lf out")
            back_at = time.time()
        if self.seconds:
            time.sleep(self.seconds)
            host.send_signal(signal.SIGTERM)
        try:
            host.wait(timeout=self.rounds * (1 + self.timeout_ms / 1000) + 30)
        except subprocess.TimeoutExpired:
            self.failures.append("zne-host did not end its rounds in time")
            return
        elapsed = time.monotonic() - start
        with open(events_path) as f:
            events = [json.loads(line) for line in f if line.strip()]
        with open(os.path.join(link.dir, "zne-host.err")) as f:
            summary = f.read()
        self._judge(events, summary, samples, back_at, elapsed, host.returncode)

    def _judge(self, events, summary, samples, back_at, elapsed, status):
        def of(device, kind):
            return [e for e in events if e.get("device") == device and e.get("event") == kind]

        counts = {}
        for device in (1, 2):
            line = re.search(rf"device {device} \(.*?\): rounds (\d+),(?: rounds skipped \d+,)? records (\d+), stored \d+, "
                             rf"lost \d+, bad replies (\d+).*?, no replies (\d+), port errors (\d+)",
                             summary)
            self.check(line is not None, f"no summary line for device {device}: {summary!r}")
            if line is None:
                return
            counts[device] = [int(g) for g in line.groups()]
        # Rounds asked: the run's, or one a second for the time it ran (the last may be cut short).
        asked = int(self.seconds) if self.seconds else self.rounds
        rounds, records, bad, none, errors = counts[1]
        self.check(rounds >= asked and records >= asked and bad + none + errors == 0,
                   f"the healthy unit missed rounds beside the faulty one: {counts[1]}")
        self.check(len(of(1, "publish")) == records,
                   f"the healthy unit published {len(of(1, 'publish'))}, the summary says {records}")

        rounds, records, bad, none, errors = counts[2]
        self.check(self.seconds or rounds == self.rounds,
                   f"the faulty unit had {rounds} rounds of {self.rounds}")
        stale = [e for e in of(2, "bad_reply") if e.get("code") == "stale_reply"]
        others = len(of(2, "bad_reply")) - len(stale)
        # The summary's bad replies are the rejected ones, with or without the stale copies.
        self.check(records == len(of(2, "publish")) and bad in (others, others + len(stale))
                   and none == len(of(2, "no_reply")) and errors == len(of(2, "error")),
                   f"summary {counts[2]} is not what the events say: publish "
                   f"{len(of(2, 'publish'))}, bad_reply {len(of(2, 'bad_reply'))}, "
                   f"no_reply {len(of(2, 'no_reply'))}, error {len(of(2, 'error'))}")
        # A stale reply is dropped while its round goes on; every other round that did not
        # publish was a timeout, another bad reply or a port error.
        # A run stopped by SIGTERM may have ended one round before it was counted.
        accounted = records + none + others + errors
        self.check(accounted == rounds or (self.seconds and accounted == rounds + 1),
                   f"rounds unaccounted for: {rounds} rounds, {records} records, {none} timeouts, "
                   f"{others} bad replies, {errors} port errors")
        self.check(status in (0, 3), f"exit status {status}")
        self.result = {"case": self.name, "asked": asked, "rounds": rounds, "records": records,
                       "no_reply": none,
                       "stale": len(stale), "bad": others, "errors": errors,
                       "seconds": round(elapsed, 1)}
        if self.cut:
            (rss1, fds1), (rss2, fds2) = samples
            self.check(rss2 - rss1 <= 512, f"memory grew by {rss2 - rss1} kB while the link was cut")
            self.check(fds2 <= fds1, f"descriptors went from {fds1} to {fds2} while the link was cut")
            # Event times are whole seconds: a second of slack either way.
            after = [e for e in of(2, "publish") if event_time(e) >= back_at - 1]
            self.check(bool(after), "no record after the link came back")
            failed = [event_time(e) for e in of(2, "error") if event_time(e) < back_at + 1]
            if after:
                back = event_time(after[0]) - back_at
                self.result["back_s"] = round(back, 1)
                # Connects that fail wait longer each time (doubling); the first after the link
                # returns is at most one such wait away: twice the last gap between failures,
                # or the next round where no connect failed.
                gap = failed[-1] - failed[-2] if len(failed) >= 2 else 1.0
                bound = 2 * gap + self.timeout_ms / 1000 + 1.0
                self.check(back <= bound, f"first record {back:.1f} s after the link returned, "
                                          f"more than one back-off ({bound:.1f} s)")
            self.result["rss_growth_kb"] = rss2 - rss1


def event_time(event):
    from datetime import datetime
    return datetime.fromisoformat(event["time"]).timestamp()


CASES = [
    Case("delay", delay_ms=300, jitter_ms=100),
    Case("loss-5", loss=5),
    Case("loss-30", loss=30),
    Case("cut", rounds=36, cut=(8, 20)),
    Case("one-way", rounds=30, cut=(8, 10), one_way=True),
]


def sweep_cases():
    cases = []
    for loss in (0, 5, 30):
        for rtt in (100, 250, 500, 750, 1000, 1500):
            cases.append(Case(f"rtt-{rtt}-loss-{loss}", seconds=60, delay_ms=rtt, loss=loss))
    return cases


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zne-host", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--sweep", action="store_true")
    parser.add_argument("--only", help="run the cases whose name starts so, alone")
    args = parser.parse_args()
    reason = skip_reason()
    if reason:
        print(f"link_faults: skipped: {reason}")
        return SKIP
    cases = sweep_cases() if args.sweep else CASES
    if args.only:
        cases = [c for c in cases if c.name.startswith(args.only)]
    threads = [threading.Thread(target=c.run, args=(i + 1, args)) for i, c in enumerate(cases)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = 0
    for case in cases:
        print(json.dumps(case.result or {"case": case.name}))
        for failure in case.failures:
            print(f"  FAIL {case.name}: {failure}")
            failed += 1
    if args.sweep:
        return 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
