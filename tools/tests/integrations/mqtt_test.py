#!/usr/bin/env python3
"""zne-host publishing to a real Mosquitto broker (Debian's mosquitto), as Home Assistant reads it.

The test runs in a network namespace of its own (it starts itself again under `unshare -n` and
brings its loopback up), so that the broker, the simulators and zne-host take fixed loopback
ports that nothing else on the machine can hold. Debian's mosquitto_sub (mosquitto-clients)
reads what is published, with its retain flags.

- TLS and a password file: a broker with a password file (mosquitto_passwd) and a TLS listener
  whose certificate a CA of the test's own signed. zne-host connects with the CA file and its
  password file; every discovery config topic is checked field by field against Home Assistant's
  documented MQTT discovery schema (the keys each of sensor and binary_sensor takes, the required
  ones, unit and class spellings, unique ids, the device block with via_device, availability);
  the state JSON holds every value a template names; the six alarms are OFF. The password is in
  no output.
- A unit that goes down and comes back with its smoke input on: its availability goes offline,
  then online, and the smoke alarm ON.
- The broker killed and started again while zne-host polls a unit every 100 ms: one line when it
  goes and one when it is back, the discovery and state published again, and the unit's rounds
  on time all along (its record count and no skipped round).
- One topic per value, not retained: each value on its own topic, which its discovery names.
- A broker that refuses the login: exit status 2 and one clear line. A CA that did not sign the
  broker's certificate: exit status 2 too.

Exit status 0 when all held, 1 when one did not, 77 when mosquitto, its clients, openssl or
unshare are missing.
"""

import argparse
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
FAILURES = []
PLAIN_PORT = 1883
TLS_PORT = 8883
SIM_PORT = 1502
PASSWORD = "s3cret-for-this-test"
TOPIC = "site/zne"
CLIENT = "zne-host-test"

# Home Assistant's MQTT discovery: the keys each platform takes (in their long forms, as the
# integration documents them; those zne-host sends must all be among them) and those required.
COMMON_KEYS = {"name", "unique_id", "object_id", "state_topic", "availability",
               "availability_mode", "availability_topic", "payload_available",
               "payload_not_available", "device", "origin", "value_template", "qos",
               "enabled_by_default", "entity_category", "expire_after", "force_update", "icon",
               "json_attributes_template", "json_attributes_topic", "device_class",
               "availability_template", "encoding", "platform"}
SENSOR_KEYS = COMMON_KEYS | {"unit_of_measurement", "state_class", "suggested_display_precision",
                             "last_reset_value_template", "options"}
BINARY_KEYS = COMMON_KEYS | {"payload_on", "payload_off", "off_delay"}
DEVICE_KEYS = {"identifiers", "connections", "name", "model", "manufacturer", "sw_version",
               "hw_version", "via_device", "suggested_area", "configuration_url", "serial_number",
               "model_id"}
SENSOR_CLASSES = {"temperature", "humidity", "duration", "voltage", "current", "power", "energy",
                  "frequency", "pressure", "distance", "data_size"}
BINARY_CLASSES = {"smoke", "moisture", "heat", "cold", "problem", "connectivity"}
# Each class with the unit Home Assistant spells for it.
CLASS_UNITS = {"temperature": {"°C"}, "humidity": {"%"}, "duration": {"s"}}
ID_PART = re.compile(r"^[a-zA-Z0-9_-]+$")


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)
    return ok


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=60, **kw)


class Broker:
    def __init__(self, work, name, lines):
        self.conf = os.path.join(work, name + ".conf")
        with open(self.conf, "w") as f:
            f.write("persistence false\nlog_dest stderr\n" + lines)
        self.log = open(os.path.join(work, name + ".log"), "w")
        self.p = None

    def start(self):
        self.p = subprocess.Popen(["mosquitto", "-c", self.conf], stderr=self.log,
                                  stdout=self.log)
        time.sleep(0.3)
        if self.p.poll() is not None:
            raise SystemExit(f"mosquitto did not start: see {self.log.name}")

    def kill(self):
        if self.p and self.p.poll() is None:
            self.p.kill()
            self.p.wait(timeout=10)


class Subscriber:
    """mosquitto_sub on `topics`, each message kept with its retain flag and when it came."""

    def __init__(self, port, topics, extra):
        cmd = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-F", "%r\t%t\t%p", "-q", "1",
               *extra]
        for t in topics:
            cmd += ["-t", t]
        self.messages = []
        self.lock = threading.Lock()
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        time.sleep(0.3)

    def _read(self):
        for line in self.p.stdout:
            retain, topic, payload = line.rstrip("\n").split("\t", 2)
            with self.lock:
                self.messages.append((time.monotonic(), retain == "1", topic, payload))

    def since(self, t0=0.0):
        with self.lock:
            return [m for m in self.messages if m[0] >= t0]

    def last(self, topic):
        for m in reversed(self.since()):
            if m[2] == topic:
                return m[3]
        return None

    def wait_for(self, topic, payload=None, t0=0.0, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for m in self.since(t0):
                if m[2] == topic and (payload is None or m[3] == payload):
                    return m
            time.sleep(0.05)
        return None

    def stop(self):
        self.p.terminate()
        self.p.wait(timeout=10)


class Host:
    """zne-host run with jsonl output, its records counted as they come."""

    def __init__(self, zne_host, args):
        self.p = subprocess.Popen([zne_host, "run", "--format", "jsonl", *args],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.records = []
        self.events = []
        self.err = []
        self.readers = [threading.Thread(target=self._out, daemon=True),
                        threading.Thread(target=self._err, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _out(self):
        for line in self.p.stdout:
            e = json.loads(line)
            self.events.append(e)
            if e["event"] == "publish":
                self.records.append(time.monotonic())

    def _err(self):
        for line in self.p.stderr:
            self.err.append(line.rstrip("\n"))

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            status = self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(timeout=10)
            status = None
        # The last lines (the summary) may still be on their way to the readers.
        for reader in self.readers:
            reader.join(timeout=10)
        return status


def start_sim(sim, *extra):
    p = subprocess.Popen([sim, "--port", str(SIM_PORT), *extra], stdout=subprocess.PIPE,
                         text=True)
    line = p.stdout.readline().strip()
    if not line.startswith("listening on 127.0.0.1:"):
        p.kill()
        raise SystemExit(f"simulator did not start: {line!r}")
    return p


def make_certs(work):
    """A CA, a broker certificate it signed for 127.0.0.1, and another CA that signed nothing."""
    def ssl(*args):
        run(["openssl", *args], cwd=work)
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
        "broker.key", "-out", "broker.csr")
    with open(os.path.join(work, "san.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    ssl("x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "san.cnf", "-out", "broker.pem")
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other CA",
        "-keyout", "other.key", "-out", "other.pem")


def check_discovery(messages, state_json):
    """Every config topic as Home Assistant's MQTT discovery reads it."""
    configs = {t: p for (_, r, t, p) in messages if t.endswith("/config")}
    unique = set()
    hosts = set()
    sensors = binaries = 0
    for topic, payload in configs.items():
        parts = topic.split("/")
        if not check(len(parts) == 5 and parts[0] == "homeassistant" and
                     parts[1] in ("sensor", "binary_sensor") and ID_PART.match(parts[2]) and
                     ID_PART.match(parts[3]) and parts[4] == "config", f"topic {topic}"):
            continue
        c = json.loads(payload)
        allowed = SENSOR_KEYS if parts[1] == "sensor" else BINARY_KEYS
        check(set(c) <= allowed, f"{topic}: keys not in the schema: {set(c) - allowed}")
        check(isinstance(c.get("state_topic"), str) and c["state_topic"].startswith(TOPIC + "/"),
              f"{topic}: state_topic")
        check(isinstance(c.get("unique_id"), str) and c["unique_id"] not in unique,
              f"{topic}: unique_id {c.get('unique_id')} missing or not unique")
        unique.add(c.get("unique_id"))
        d = c.get("device", {})
        check(set(d) <= DEVICE_KEYS and d.get("identifiers") and d.get("name"),
              f"{topic}: device block {d}")
        check(c.get("origin", {}).get("name") == "zne-host", f"{topic}: origin")
        if c.get("device_class") == "connectivity":
            hosts.add(d["identifiers"][0])
            check(c["state_topic"] == TOPIC + "/status" and c["payload_on"] == "online" and
                  c["payload_off"] == "offline", f"{topic}: the host's connectivity")
            continue
        check(d.get("model") == "TQ8240R" and d.get("via_device") == CLIENT,
              f"{topic}: device model and via_device {d}")
        av = c.get("availability", [])
        check([a.get("topic") for a in av] == [TOPIC + "/status",
                                               c["state_topic"].rsplit("/", 1)[0]
                                               .replace("/alarm", "") + "/availability"]
              and c.get("availability_mode") == "all" and c.get("payload_available") == "online"
              and c.get("payload_not_available") == "offline", f"{topic}: availability {av}")
        if parts[1] == "sensor":
            sensors += 1
            cls = c.get("device_class")
            check(cls is None or cls in SENSOR_CLASSES, f"{topic}: device_class {cls}")
            if cls in CLASS_UNITS:
                check(c.get("unit_of_measurement") in CLASS_UNITS[cls],
                      f"{topic}: unit {c.get('unit_of_measurement')} for {cls}")
            check(c.get("state_class") in ("measurement", "total", "total_increasing"),
                  f"{topic}: state_class")
            m = re.fullmatch(r"\{\{ value_json\.(\w+) \}\}", c.get("value_template", ""))
            check(m and m.group(1) in state_json, f"{topic}: template {c.get('value_template')}")
        else:
            binaries += 1
            check(c.get("device_class") in BINARY_CLASSES and c.get("payload_on") == "ON" and
                  c.get("payload_off") == "OFF", f"{topic}: binary sensor {c}")
    check(hosts == {CLIENT}, f"one host device: {hosts}")
    return sensors, binaries, configs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zne-host", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--fields", required=True)
    ap.add_argument("--in-namespace", action="store_true")
    a = ap.parse_args()
    for tool in ("mosquitto", "mosquitto_sub", "mosquitto_passwd", "openssl", "unshare", "ip"):
        if shutil.which(tool) is None:
            print(f"skipped: needs {tool}", file=sys.stderr)
            return SKIP
    if not a.in_namespace:
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            print("skipped: cannot make a network namespace (unshare -n needs root)",
                  file=sys.stderr)
            return SKIP
        p = subprocess.run(["unshare", "-n", "--", sys.executable, *sys.argv, "--in-namespace"],
                           timeout=240)
        return p.returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open(a.fields) as f:
        mapped = [e["name"] for e in json.load(f).values()]

    work = tempfile.mkdtemp(prefix="zne-mqtt-")
    # mosquitto started as root reads its files as its own user.
    os.chmod(work, 0o755)
    started = []
    try:
        make_certs(work)
        for name in ("ca.pem", "broker.pem", "broker.key"):
            os.chmod(os.path.join(work, name), 0o644)
        passwd = os.path.join(work, "passwd")
        run(["mosquitto_passwd", "-b", "-c", passwd, "zne", PASSWORD])
        os.chmod(passwd, 0o644)
        secret = os.path.join(work, "zne.password")
        with open(secret, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(secret, 0o600)
        broker = Broker(work, "broker",
                        f"password_file {passwd}\nallow_anonymous false\n"
                        f"listener {PLAIN_PORT} 127.0.0.1\n"
                        f"listener {TLS_PORT} 127.0.0.1\ncafile {work}/ca.pem\n"
                        f"certfile {work}/broker.pem\nkeyfile {work}/broker.key\n")
        broker.start()
        started.append(broker)
        sub_auth = ["-u", "zne", "-P", PASSWORD]
        sim = start_sim(a.sim)
        started.append(sim)
        sub = Subscriber(TLS_PORT, ["homeassistant/#", TOPIC + "/#"],
                         sub_auth + ["--cafile", f"{work}/ca.pem"])
        mqtt = ["--mqtt-user", "zne", "--mqtt-password-file", secret, "--mqtt-client-id", CLIENT,
                "--mqtt-topic", TOPIC, "--mqtt-qos", "1"]
        unit = ["--device", f"tcp://127.0.0.1:{SIM_PORT}", "--id", "7", "--fields", a.fields,
                "--rounds", "0", "--interval-ms", "200", "--timeout-ms", "300"]

        # TLS and a password file; discovery as Home Assistant reads it.
        host = Host(a.zne_host, unit + mqtt + ["--mqtt", f"mqtts://127.0.0.1:{TLS_PORT}",
                                               "--mqtt-ca", f"{work}/ca.pem"])
        base = f"{TOPIC}/7"
        check(sub.wait_for(base + "/availability", "online") is not None, "device 7 online")
        check(sub.wait_for(base + "/alarm/smoke", "OFF") is not None, "smoke OFF")
        time.sleep(0.5)
        state = json.loads(sub.last(base + "/state") or "{}")
        check(set(state) == set(mapped), f"the state holds every mapped value: {sorted(state)}")
        check(state.get("temperature_1") == 23.5 and state.get("humidity_1") == 45.6,
              f"state values {state}")
        check(sub.last(TOPIC + "/status") == "online", "the host's birth message")
        sensors, binaries, configs = check_discovery(sub.since(), state)
        check(sensors == len(mapped) and binaries == 6,
              f"{sensors} sensors and {binaries} binary sensors")
        # A subscriber that comes later gets every config, the state, the availability and the
        # alarms from the broker's retained messages.
        late = Subscriber(TLS_PORT, ["homeassistant/#", TOPIC + "/#"],
                          sub_auth + ["--cafile", f"{work}/ca.pem"])
        time.sleep(0.5)
        kept = {t for (_, r, t, p) in late.since() if r}
        late.stop()
        check(set(configs) <= kept, f"config topics not retained: {set(configs) - kept}")
        for topic in ("/state", "/availability", "/alarm/smoke"):
            check(base + topic in kept, f"{base + topic} retained")
        for alarm in ("smoke", "water_leak", "temperature_too_high", "temperature_too_low",
                      "humidity_too_high", "smoke_detector_2"):
            check(sub.last(f"{base}/alarm/{alarm}") == "OFF", f"alarm {alarm} OFF")

        # The unit goes down, and comes back with its smoke input on.
        t0 = time.monotonic()
        sim.terminate()
        sim.wait(timeout=10)
        check(sub.wait_for(base + "/availability", "offline", t0) is not None,
              "device 7 offline once its unit is gone")
        t1 = time.monotonic()
        sim = start_sim(a.sim, "--set", "71=1")
        started.append(sim)
        check(sub.wait_for(base + "/availability", "online", t1) is not None,
              "device 7 online again")
        check(sub.wait_for(base + "/alarm/smoke", "ON", t1) is not None, "smoke ON")
        status = host.stop()
        check(status == 0, f"zne-host's status {status}: {host.err}")
        check(sub.wait_for(TOPIC + "/status", "offline", t1) is not None,
              "the host says offline at its end")
        everything = "\n".join(host.err) + json.dumps(host.events)
        check(PASSWORD not in everything, "the password is in no output")

        # A broker killed and started again while a unit is polled every 100 ms.
        plain = mqtt + ["--mqtt", f"mqtt://127.0.0.1:{PLAIN_PORT}"]
        fast = ["--device", f"tcp://127.0.0.1:{SIM_PORT}", "--id", "8", "--fields", a.fields,
                "--rounds", "0", "--interval-ms", "100", "--timeout-ms", "300"]
        sub.stop()
        sub = Subscriber(PLAIN_PORT, [TOPIC + "/#", "homeassistant/#"], sub_auth)
        host = Host(a.zne_host, fast + plain)
        check(sub.wait_for(f"{TOPIC}/8/state") is not None, "device 8's state")
        sub.stop()
        t_gone = time.monotonic()
        broker.kill()
        time.sleep(3.0)
        t_back = time.monotonic()
        broker.start()
        sub = Subscriber(PLAIN_PORT, [TOPIC + "/#", "homeassistant/#"], sub_auth)
        # libmosquitto tries again within its backoff (at most 30 s; 1, 2, 4 s here).
        check(sub.wait_for(f"{TOPIC}/8/state", timeout=15) is not None,
              "the state published again after the broker came back")
        check(sub.wait_for("homeassistant/sensor/zne-host-test_8/temperature_1/config",
                           timeout=5) is not None, "discovery published again")
        check(sub.wait_for(TOPIC + "/status", "online", timeout=5) is not None, "birth again")
        during = [t for t in host.records if t_gone + 0.3 <= t <= t_back]
        # 100 ms rounds over the 2.7 s window: 27, less a round at either end.
        check(len(during) >= 24, f"{len(during)} records while the broker was away")
        status = host.stop()
        check(status == 0, f"zne-host's status {status}")
        skipped = [e for e in host.events if e.get("event") == "error"]
        check(not skipped, f"errors while the broker was away: {skipped}")
        lost = [l for l in host.err if "lost the broker" in l]
        back = [l for l in host.err if "again after" in l]
        check(len(lost) == 1 and len(back) == 1, f"one line each way: {host.err}")
        summary = [l for l in host.err if l.startswith("zne-host: device 8")]
        check(summary and "rounds skipped" not in summary[0], f"no skipped rounds: {summary}")

        # One topic per value, the states not retained.
        t0 = time.monotonic()
        host = Host(a.zne_host, ["--device", f"tcp://127.0.0.1:{SIM_PORT}", "--id", "9",
                                 "--fields", a.fields, "--rounds", "0", "--interval-ms", "200"] +
                    plain + ["--mqtt-per-value", "--mqtt-no-retain"])
        value = sub.wait_for(f"{TOPIC}/9/value/temperature_1", "23.5", t0)
        check(value is not None, "temperature_1 on its own topic")
        conf = sub.wait_for("homeassistant/sensor/zne-host-test_9/humidity_1/config", None, t0)
        c = json.loads(conf[3]) if conf else {}
        check(c.get("state_topic") == f"{TOPIC}/9/value/humidity_1" and
              "value_template" not in c, f"a value's own topic in its discovery: {c}")
        check(host.stop() == 0, "zne-host with one topic per value ends cleanly")
        late = Subscriber(PLAIN_PORT, [f"{TOPIC}/9/#"], sub_auth)
        time.sleep(0.5)
        kept = {t for (_, r, t, p) in late.since() if r}
        late.stop()
        check(f"{TOPIC}/9/value/temperature_1" not in kept and f"{TOPIC}/9/availability" in kept,
              f"values not retained, availability retained: {sorted(kept)}")

        # A refused login, and a CA that did not sign the broker's certificate: status 2.
        with open(secret, "w") as f:
            f.write("not-the-password\n")
        p = subprocess.run([a.zne_host, "run", *unit, *plain], capture_output=True, text=True,
                           timeout=30)
        check(p.returncode == 2 and "refused the login" in p.stderr and
              p.stderr.count("\n") == 1, f"refused login: {p.returncode} {p.stderr!r}")
        p = subprocess.run([a.zne_host, "run", *unit, *mqtt, "--mqtt",
                            f"mqtts://127.0.0.1:{TLS_PORT}", "--mqtt-ca", f"{work}/other.pem"],
                           capture_output=True, text=True, timeout=30)
        check(p.returncode == 2 and "TLS" in p.stderr, f"untrusted broker: {p.returncode} "
              f"{p.stderr!r}")
        os.chmod(secret, 0o644)
        p = subprocess.run([a.zne_host, "run", *unit, *plain], capture_output=True, text=True,
                           timeout=30)
        check(p.returncode == 2 and "others can read it" in p.stderr,
              f"a password file others can read: {p.returncode} {p.stderr!r}")
        sub.stop()
    finally:
        for s in started:
            if isinstance(s, Broker):
                s.kill()
            elif s.poll() is None:
                s.terminate()
                s.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} checks failed", file=sys.stderr)
        return 1
    print("MQTT and Home Assistant discovery hold against a real broker")
    return 0


if __name__ == "__main__":
    sys.exit(main())
