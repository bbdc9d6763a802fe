#!/usr/bin/env python3
"""What MQTT publishing costs zne-host a round, beside service mode.

Runs in a network namespace of its own (it starts itself again under `unshare -n`), with Debian's
mosquitto on 127.0.0.1:1883 and one tq8240r-sim serving every device. For each mode zne-host polls
DEVICES devices every INTERVAL_MS for ROUNDS rounds, and once for 1 round; the difference of its
CPU time (user + system, every thread: the loop, the history writer, the MQTT publisher and
libmosquitto's) over the difference of rounds is the CPU per round, start-up left out.

  service         --quiet, standard output to /dev/null, NORMAL history (as bench/scale.sh's)
  service+mqtt    the same with --mqtt and Home Assistant discovery: the simulator's values do
                  not change, so a round copies them into the device's slot and a state goes out
                  only every --mqtt-republish-s (60)
  service+mqtt/1  the same with --mqtt-republish-s 1: at a 1 s interval every round's state,
                  six alarms and availability go out, the most a round can cost

Usage: bench/mqtt_cost.py BUILD_DIR [DEVICES] [ROUNDS] [INTERVAL_MS]   (1000 10 1000)
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def cpu_of(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=3600)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    devices = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    interval = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    if os.environ.get("TQ_MQTT_COST_NS") != "1":
        env = dict(os.environ, TQ_MQTT_COST_NS="1")
        return subprocess.run(["unshare", "-n", "--", sys.executable, *sys.argv], env=env).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    zne = os.path.join(build, "tools", "zne-host")
    sim_bin = os.path.join(build, "sim", "tq8240r-sim")
    fields = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy", "fields",
                          "tq8240r-sim.json")
    work = tempfile.mkdtemp(prefix="zne-mqtt-cost-")
    os.chmod(work, 0o755)
    procs = []
    try:
        conf = os.path.join(work, "m.conf")
        with open(conf, "w") as f:
            f.write("listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 100000\n")
        procs.append(subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        sim = subprocess.Popen([sim_bin, "--port", "1502", "--max-connections",
                                str(devices + 16)], stdout=subprocess.PIPE, text=True)
        sim.stdout.readline()
        procs.append(sim)
        time.sleep(0.3)
        config = os.path.join(work, "site.json")
        with open(config, "w") as f:
            json.dump({"interval_ms": interval, "timeout_ms": 2000, "quiet": True,
                       "fields": fields,
                       "devices": [{"device": "tcp://127.0.0.1:1502", "id": i + 1}
                                   for i in range(devices)]}, f)
        mqtt = ["--mqtt", "mqtt://127.0.0.1:1883", "--mqtt-topic", "bench"]
        modes = [("service", []), ("service+mqtt", mqtt),
                 ("service+mqtt/1", mqtt + ["--mqtt-republish-s", "1"])]
        print(f"{devices} devices, {rounds} rounds at {interval} ms, load "
              f"{os.getloadavg()[0]:.1f}")
        for name, extra in modes:
            per = []
            for n in (1, rounds):
                db = os.path.join(work, f"h-{name.replace('/', '_')}-{n}.db")
                per.append(cpu_of([zne, "run", "--config", config, "--rounds", str(n),
                                   "--history", db, "--history-sync", "normal", *extra]))
            cpu = (per[1] - per[0]) / (devices * (rounds - 1))
            print(f"{name:16s} {cpu * 1e6:7.1f} µs a round "
                  f"({per[1]:.2f} s CPU for {rounds} rounds, {per[0]:.2f} s for 1)")
        print(f"load {os.getloadavg()[0]:.1f} at the end")
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
