/*
 * Publishes readings, alarms and availability of devices to an MQTT broker, with Home Assistant
 * discovery. MqttTee passes devices and rounds to MqttPublisher, which copies them into one slot
 * per device under mutex_. A thread of its own looks at the slots about ten times a second, takes
 * a snapshot and has send_device publish what changed; libmosquitto's thread does the network, and
 * its callbacks set flags the other threads read. While the broker is away a slot keeps just the
 * latest state, and a new connection has everything sent again.
 */
#include "mqtt/mqtt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "base/errors.h"
#include "base/record.h"
#include "cli/arguments.h"
#include "service/install_paths.h"

namespace znehost {

namespace {

using Clock = std::chrono::steady_clock;

// Outgoing messages libmosquitto may hold at once; past it states wait in their slots.
constexpr int kMaxInFlight = 512;

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An alarm's topic part: its English label with "_" for spaces ("water_leak").
std::string alarm_slug(std::string_view label) {
  return mqtt_id_part(label);
}

// Home Assistant's device class of an alarm.
const char* alarm_class(std::string_view label) {
  // The labels must match those of kModel.alarms letter for letter; one that matches none becomes
  // "problem".
  if (label == "smoke" || label == "smoke detector 2") {
    return "smoke";
  }
  if (label == "water leak") {
    return "moisture";
  }
  if (label == "temperature too high") {
    return "heat";
  }
  if (label == "temperature too low") {
    return "cold";
  }
  return "problem";
}

// Home Assistant's device class of a value in `unit` (the map's unit names), "" for none. A
// percentage is a humidity only by its name, since a map's percent may be anything.
std::string value_class(const MappedField& v) {
  const std::string_view unit = v.unit != nullptr ? v.unit->name : std::string_view();
  if (unit == "celsius") {
    return "temperature";
  }
  if (unit == "percent") {
    return v.name.find("humidity") != std::string::npos ? "humidity" : "";
  }
  if (unit == "seconds") {
    return "duration";
  }
  if (unit == "volts") {
    return "voltage";
  }
  if (unit == "amperes") {
    return "current";
  }
  if (unit == "watts") {
    return "power";
  }
  if (unit == "joules") {
    return "energy";
  }
  if (unit == "hertz") {
    return "frequency";
  }
  if (unit == "pascals") {
    return "pressure";
  }
  if (unit == "meters") {
    return "distance";
  }
  if (unit == "bytes") {
    return "data_size";
  }
  return "";
}

// Device 3 of a client whose id part is "host" is "host_3". This text stands in discovery topics,
// unique ids and device identifiers, so another form would make Home Assistant see new devices
// beside the old.
std::string node_id(const MqttSettings& s, uint32_t device) {
  return mqtt_id_part(s.client_id) + "_" + std::to_string(device);
}

// With mode "all" an entity is available only while both topics say "online": the host's status,
// which the last will turns to "offline", and the device's own, which send_device keeps up.
std::string availability_block(const MqttSettings& s, uint32_t device) {
  return "\"availability\":[{\"topic\":" + json_string(s.topic + "/status") +
         "},{\"topic\":" + json_string(s.topic + "/" + std::to_string(device) + "/availability") +
         "}],\"availability_mode\":\"all\",\"payload_available\":\"online\","
         "\"payload_not_available\":\"offline\"";
}

std::string origin_block() {
  return "\"origin\":{\"name\":\"zne-host\",\"sw_version\":" + json_string(host_version()) + "}";
}

// A device without a name is called by the model and its number. via_device must equal the
// identifier in host_discovery_message, or Home Assistant cannot link the device to the host.
std::string device_block(const MqttSettings& s, const MqttDevice& d) {
  const std::string name =
      d.name.empty() ? std::string(kModel.name) + " " + std::to_string(d.id) : d.name;
  return "\"device\":{\"identifiers\":[" + json_string(node_id(s, d.id)) +
         "],\"name\":" + json_string(name) + ",\"model\":" + json_string(kModel.name) +
         ",\"via_device\":" + json_string(mqtt_id_part(s.client_id)) + "}";
}

std::string value_text(const MappedField& entry, double value) {
  // JSON has no NaN or infinity, so a value that is none goes out as null, on per-value topics
  // too.
  if (!std::isfinite(value)) {
    return "null";
  }
  char text[kValueTextSize];
  return std::string(text, format_value(entry, value, text));
}

std::string mosquitto_text(int rc) {
  if (rc == MOSQ_ERR_ERRNO) {
    return std::strerror(errno);
  }
  return mosquitto_strerror(rc);
}

// Forwards each event it overrides to the sink it wraps, and gives the publisher two of them: a
// device that is added and a round's checked record. The publisher ignores records of devices it
// does not know, so device_added has to come first.
class MqttTee final : public Sink {
 public:
  MqttTee(std::unique_ptr<Sink> inner, OutputBuffer& buffer, EventClock& clock,
          MqttPublisher& publisher)
      : Sink(buffer, clock), inner_(std::move(inner)), publisher_(publisher) {}

  void device_added(const DeviceInfo& d) override {
    publisher_.device_added(d);
    inner_->device_added(d);
  }
  void record_checked(const RoundRecord& r) override {
    publisher_.record(r);
    inner_->record_checked(r);
  }
  void publish(uint32_t device, int data_id, const uint8_t* data, std::size_t len, bool flag,
               const NamedValues& values) override {
    inner_->publish(device, data_id, data, len, flag, values);
  }
  void alarm(uint32_t device, const AlarmView& a) override { inner_->alarm(device, a); }
  // Not a reading: nothing is published for it.
  void restored(uint32_t device, int data_id, const uint8_t* data, std::size_t len,
                std::string_view read_at, const NamedValues& values) override {
    inner_->restored(device, data_id, data, len, read_at, values);
  }
  void history(uint32_t device, std::size_t len, int64_t row) override {
    inner_->history(device, len, row);
  }
  void lost(uint32_t device, std::string_view reason) override { inner_->lost(device, reason); }
  void no_reply(uint32_t device, uint32_t held, std::optional<double> age_s,
                unsigned timeout_ms) override {
    inner_->no_reply(device, held, age_s, timeout_ms);
  }
  void dropped(uint32_t device, uint64_t bytes) override { inner_->dropped(device, bytes); }
  void bad_reply(uint32_t device, std::string_view code, std::string_view reason,
                 std::string_view hint) override {
    inner_->bad_reply(device, code, reason, hint);
  }
  void log(uint32_t device, std::string_view text) override { inner_->log(device, text); }
  void error(uint32_t device, std::string_view text) override { inner_->error(device, text); }
  void round_end(uint32_t device, bool published) override { inner_->round_end(device, published); }
  void alarm_change(uint32_t device, const AlarmView& a) override {
    inner_->alarm_change(device, a);
  }
  void device_down(uint32_t device, uint64_t rounds) override {
    inner_->device_down(device, rounds);
  }
  void device_up(uint32_t device, double down_s) override { inner_->device_up(device, down_s); }
  void bad_replies_ended(uint32_t device, std::string_view code, uint64_t count) override {
    inner_->bad_replies_ended(device, code, count);
  }
  void output_dropped(uint64_t events, double seconds) override {
    inner_->output_dropped(events, seconds);
  }
  void stored_record(int64_t row, uint32_t device, int data_id, std::string_view time,
                     const std::vector<uint8_t>& record, const FieldMap* fields) override {
    inner_->stored_record(row, device, data_id, time, record, fields);
  }
  void decoded_record(const std::vector<uint8_t>& record, const FieldMap* fields) override {
    inner_->decoded_record(record, fields);
  }
  void end_run(const RunSummary& summary, Log& err) override { inner_->end_run(summary, err); }

 private:
  std::unique_ptr<Sink> inner_;
  MqttPublisher& publisher_;
};

}  // namespace

// Describes the host itself as a sensor fed by the status topic. It carries no availability block:
// with one, a lost host would show as unavailable instead of off.
DiscoveryMessage host_discovery_message(const MqttSettings& s) {
  const std::string node = mqtt_id_part(s.client_id);
  DiscoveryMessage m;
  m.topic = s.discovery_prefix + "/binary_sensor/" + node + "/connectivity/config";
  m.payload = "{\"name\":\"connectivity\",\"unique_id\":" + json_string(node + "_connectivity") +
              ",\"state_topic\":" + json_string(s.topic + "/status") +
              ",\"payload_on\":\"online\",\"payload_off\":\"offline\","
              "\"device_class\":\"connectivity\",\"device\":{\"identifiers\":[" +
              json_string(node) + "],\"name\":" + json_string(s.client_id) +
              ",\"model\":\"zne-host\",\"sw_version\":" + json_string(host_version()) + "}," +
              origin_block() + "}";
  return m;
}

// Makes one config per value and one per alarm, with the same availability, device and origin
// blocks. The state topics named here must be the ones send_device publishes to, so change both
// together.
std::vector<DiscoveryMessage> discovery_messages(const MqttSettings& s, const MqttDevice& d) {
  std::vector<DiscoveryMessage> out;
  const std::string node = node_id(s, d.id);
  const std::string base = s.topic + "/" + std::to_string(d.id);
  const std::string common =
      availability_block(s, d.id) + "," + device_block(s, d) + "," + origin_block();
  for (const MappedField& v : d.values) {
    DiscoveryMessage m;
    m.topic = s.discovery_prefix + "/sensor/" + node + "/" + mqtt_id_part(v.name) + "/config";
    std::string p =
        "{\"name\":" + json_string(v.name) + ",\"unique_id\":" + json_string(node + "_" + v.name);
    // Either each value has a topic of its own, or all share one JSON object and the template
    // picks the value by name, as in "{{ value_json.temp }}".
    if (s.per_value) {
      p += ",\"state_topic\":" + json_string(base + "/value/" + v.name);
    } else {
      p += ",\"state_topic\":" + json_string(base + "/state") +
           ",\"value_template\":" + json_string("{{ value_json." + v.name + " }}");
    }
    if (v.unit != nullptr && !v.unit->symbol.empty()) {
      p += ",\"unit_of_measurement\":" + json_string(v.unit->symbol);
    }
    const std::string cls = value_class(v);
    if (!cls.empty()) {
      p += ",\"device_class\":" + json_string(cls);
    }
    // A counter only grows; an energy is a total in Home Assistant's statistics whatever its
    // kind (it refuses "measurement" for one).
    const char* state_class = v.kind == ValueKind::counter ? "total_increasing"
                              : cls == "energy"            ? "total"
                                                           : "measurement";
    p += std::string(",\"state_class\":\"") + state_class + "\"";
    if (v.decimals >= 0) {
      p += ",\"suggested_display_precision\":" + std::to_string(v.decimals);
    }
    p += "," + common + "}";
    m.payload = std::move(p);
    out.push_back(std::move(m));
  }
  for (const AlarmSignal& a : kModel.alarms) {
    DiscoveryMessage m;
    const std::string slug = alarm_slug(a.label);
    m.topic = s.discovery_prefix + "/binary_sensor/" + node + "/" + slug + "/config";
    m.payload = "{\"name\":" + json_string(a.label) +
                ",\"unique_id\":" + json_string(node + "_alarm_" + slug) +
                ",\"state_topic\":" + json_string(base + "/alarm/" + slug) +
                ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\",\"device_class\":" +
                json_string(alarm_class(a.label)) + "," + common + "}";
    out.push_back(std::move(m));
  }
  return out;
}

// Sets the client up, starts the library's thread and waits up to `wait` for the broker's answer.
// Settings that cannot work (an unreadable CA file, a failed certificate, a refused login) throw;
// a broker that is merely away does not, and the library keeps trying. The publishing thread
// starts last, when the members it uses are set.
MqttPublisher::MqttPublisher(MqttSettings settings, std::chrono::milliseconds wait)
    : s_(std::move(settings)) {
  if (!s_.password_file.empty()) {
    password_ = read_password_file(s_.password_file);
  }
  if (!s_.ca_file.empty() && access(s_.ca_file.c_str(), R_OK) != 0) {
    throw usage_error("mqtt CA file " + s_.ca_file + ": " + std::strerror(errno));
  }
  mosquitto_lib_init();
  // The session is a clean one (true): the broker keeps no session for this client between
  // connections, which fits sending everything again on each connect. `this` comes back to the
  // callbacks as `self`.
  mosq_ = mosquitto_new(s_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    throw runtime_failure("mqtt: cannot make a client: " + std::string(std::strerror(errno)));
  }
  // No destructor runs when a constructor throws, so the client is freed here. The error is
  // returned for the caller to throw.
  auto fail = [this](const std::string& what, int rc) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return usage_error("mqtt: " + what + ": " + mosquitto_text(rc));
  };
  mosquitto_connect_callback_set(mosq_, &MqttPublisher::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::on_disconnect);
  mosquitto_publish_callback_set(mosq_, &MqttPublisher::on_publish);
  mosquitto_log_callback_set(mosq_, &MqttPublisher::on_log);
  if (!s_.user.empty()) {
    const int rc = mosquitto_username_pw_set(mosq_, s_.user.c_str(),
                                             password_.empty() ? nullptr : password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      throw fail("cannot set the user", rc);
    }
  }
  if (s_.tls) {
    // The broker's certificate must chain to the CA file (or the system's CAs) and name the
    // host: libmosquitto checks both unless told not to, which it never is here.
    const int rc =
        s_.ca_file.empty()
            ? mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
            : mosquitto_tls_set(mosq_, s_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      throw fail("cannot use the CA file " + s_.ca_file, rc);
    }
    mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
  }
  const std::string will_topic = s_.topic + "/status";
  // The will travels in the connect request, so it has to be set before connecting. The broker
  // publishes it, retained, when the connection breaks without a disconnect; 7 is the length of
  // "offline".
  mosquitto_will_set(mosq_, will_topic.c_str(), 7, "offline", s_.qos, true);
  mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
  // At most 64 messages await acknowledgement at a time and the library queues the rest;
  // in_flight_ counts both kinds.
  mosquitto_max_inflight_messages_set(mosq_, 64);
  // Does not wait for the broker's answer. A failure known at once sets attempt_failed_, so the
  // wait below ends without using up its time.
  const int rc = mosquitto_connect_async(mosq_, s_.host.c_str(), s_.port, 30);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mutex_);
    attempt_failed_ = true;
    lost_said_ = true;
    lost_at_ = Clock::now();
    say("cannot reach the broker at " + s_.url + ": " + mosquitto_text(rc) +
        "; trying again in the background");
  }
  const int started = mosquitto_loop_start(mosq_);
  if (started != MOSQ_ERR_SUCCESS) {
    throw fail("cannot start its thread", started);
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Ends on the broker's answer, on a failed attempt or after `wait`. A negative connack_ means
    // that no answer has come.
    changed_.wait_for(lock, wait, [this] { return connack_ >= 0 || attempt_failed_; });
    // A failed certificate is told from an unreachable broker by the wording of the library's last
    // warning or error, so this depends on that text.
    const bool untrusted = connack_ < 0 && (last_log_.find("certificate") != std::string::npos ||
                                            last_log_.find("OpenSSL") != std::string::npos);
    if (untrusted) {
      // The broker's certificate does not verify against the CA file: a setting to fix, not a
      // broker to wait for.
      const std::string why = last_log_;
      // Unlocked before the library's thread is stopped: stopping joins it, and a callback waiting
      // for mutex_ would never finish. The text is copied first, while the lock still covers it.
      lock.unlock();
      mosquitto_loop_stop(mosq_, true);
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
      throw usage_error("mqtt: the TLS connection to " + s_.url + " failed: " + why);
    }
    // In MQTT 3.1.1 code 4 is a bad user name or password and 5 is not authorized, which trying
    // again with the same settings would not cure. Other refusals do not end the start.
    if (connack_ == 4 || connack_ == 5) {
      const int code = connack_;
      lock.unlock();
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, true);
      mosquitto_destroy(mosq_);
      mosq_ = nullptr;
      throw usage_error("mqtt: the broker at " + s_.url +
                        " refused the login: " + mosquitto_connack_string(code));
    }
    // Skipped when on_disconnect or the failed connect has already said it. Setting lost_said_
    // also makes on_connect report how long the broker was away.
    if (connack_ < 0 && !lost_said_) {
      lost_said_ = true;
      lost_at_ = Clock::now();
      say("no answer from the broker at " + s_.url +
          (last_log_.empty() ? std::string() : " (" + last_log_ + ")") +
          "; trying again in the background");
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on on_connect reports a refusal itself.
    running_ = true;
  }
  thread_ = std::thread([this] { run(); });
}

MqttPublisher::~MqttPublisher() {
  stop();
}

void MqttPublisher::say(const std::string& line) {
  const std::string text = "zne-host: mqtt: " + line + "\n";
  // One write, so that the line stays whole beside the host's own.
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

// The callbacks run on libmosquitto's thread. Their lines are written after the lock is let go:
// a slow standard error must not hold the poll loop's copy into a slot.
void MqttPublisher::on_connect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->connack_ = rc;
    if (rc == 0) {
      p->connected_ = true;
      // Has run() send discovery, status and states again, as a restarted broker may have lost its
      // retained messages.
      p->fresh_ = true;
      p->in_flight_ = 0;
      p->refused_said_ = false;
      if (p->lost_said_) {
        const double away = std::chrono::duration<double>(Clock::now() - p->lost_at_).count();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", away);
        line = "connected to the broker at " + p->s_.url + " again after " + seconds + " s; " +
               std::to_string(p->replaced_) + " states were replaced unsent meanwhile";
      }
      p->lost_said_ = false;
      p->replaced_ = 0;
    } else if (!p->refused_said_ && p->running_) {
      // At start the constructor says it, once, and the run ends.
      p->refused_said_ = true;
      line = "the broker at " + p->s_.url +
             " refused the connection: " + mosquitto_connack_string(rc) + "; trying again";
    }
    p->changed_.notify_all();
  }
  if (!line.empty()) {
    p->say(line);
  }
}

void MqttPublisher::on_disconnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPublisher*>(self);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    const bool was = p->connected_;
    p->connected_ = false;
    p->attempt_failed_ = true;
    // Writes a line for a loss that was not asked for (rc not 0), once per outage: lost_said_
    // stays set through failed retries until on_connect clears it. A refused login also ends in a
    // disconnect, but there connack_ is above 0 and `was` is false, so it is not reported twice.
    if (rc != 0 && !p->stopping_ && !p->lost_said_ && (was || p->connack_ < 0)) {
      p->lost_said_ = true;
      p->lost_at_ = Clock::now();
      line = "lost the broker at " + p->s_.url + ": " + mosquitto_text(rc) +
             (p->last_log_.empty() ? std::string() : " (" + p->last_log_ + ")") +
             "; reconnecting, the latest state of each device is kept";
    }
    p->changed_.notify_all();
  }
  if (!line.empty()) {
    p->say(line);
  }
}

void MqttPublisher::on_publish(mosquitto*, void* self, int) {
  auto* p = static_cast<MqttPublisher*>(self);
  // A late acknowledgement of a message counted before on_connect's reset must not take the count
  // below zero.
  if (p->in_flight_.load() > 0) {
    --p->in_flight_;
  }
}

void MqttPublisher::on_log(mosquitto*, void* self, int level, const char* text) {
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) {
    return;
  }
  auto* p = static_cast<MqttPublisher*>(self);
  std::lock_guard<std::mutex> lock(p->mutex_);
  p->last_log_ = std::string(text).substr(0, 300);
}

// Builds the slot outside the lock and puts it in at the end. A known device gets a new object in
// its old place instead of being changed, because run() may be using the old one without the lock;
// the shared_ptr it copied keeps that one alive.
void MqttPublisher::device_added(const DeviceInfo& info) {
  auto d = std::make_shared<MqttDevice>();
  d->id = info.id;
  d->name = std::string(info.name);
  d->uri = std::string(info.uri);
  // The longest a record counts as current: an interval of 10000 ms and a timeout of 2000 ms give
  // 32000 ms. 3ull makes the sum at least 64 bits wide.
  d->up_within = std::chrono::milliseconds(3ull * info.interval_ms + info.timeout_ms);
  // With a field map its entries are the values; without one the built-in fields are, except those
  // of the two encodings skipped below. `mapped` tells record() which way to fill them.
  if (info.fields != nullptr && !info.fields->empty()) {
    d->values = info.fields->entries();
    d->mapped = true;
  } else {
    for (const Field& f : kFields) {
      if (f.encoding == Encoding::wire || f.encoding == Encoding::time) {
        continue;
      }
      MappedField m;
      m.field = f;
      m.name = f.name;
      d->values.push_back(std::move(m));
    }
  }
  // NaN stands for a value not known yet.
  d->latest.assign(d->values.size(), std::nan(""));
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& known : devices_) {
    if (known->id == info.id) {
      // A rename or a restart: announced again with what it is now.
      d->latest = known->latest;
      d->alarms = known->alarms;
      d->has_record = known->has_record;
      d->last_record = known->last_record;
      known = std::move(d);
      changed_.notify_all();
      return;
    }
  }
  devices_.push_back(std::move(d));
  changed_.notify_all();
}

// Runs on the poll loop, so it only copies into the slot under the lock and leaves sending to
// run(). A record of another length than the model's, or of a device without a slot, is ignored.
void MqttPublisher::record(const RoundRecord& r) {
  if (!kModel.is_record(r.len)) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& dp : devices_) {
    MqttDevice& d = *dp;
    if (d.id != r.device) {
      continue;
    }
    // The slot still holds a state that was never sent and is now replaced; on_connect reports how
    // many. Replacing one while connected is not counted.
    if (d.dirty && !connected_) {
      ++replaced_;
      ++replaced_total_;
    }
    if (d.mapped && r.values.any() && r.values.map->entries().size() == d.values.size()) {
      std::copy(r.values.values, r.values.values + d.values.size(), d.latest.begin());
    } else if (!d.mapped) {
      for (std::size_t i = 0; i < d.values.size(); ++i) {
        d.latest[i] = field_number(d.values[i].field, r.data);
      }
    }
    // `k` is the alarm's place in kModel.alarms, the index send_device uses too. An alarm the
    // round does not mention keeps its former state.
    for (std::size_t i = 0; i < r.alarm_count; ++i) {
      std::size_t k = 0;
      for (const AlarmSignal& a : kModel.alarms) {
        // By its label: a round's record carries its checks' names, not their signals.
        if (a.label == r.alarms[i].label && k < d.alarms.size()) {
          d.alarms[k] = r.alarms[i].state ? 1 : 0;
        }
        ++k;
      }
    }
    d.has_record = true;
    // Set whether or not mapped values came with the round: a record arrived, so the device counts
    // as available.
    d.last_record = Clock::now();
    d.dirty = true;
    return;
  }
}

void MqttPublisher::publish(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), s_.qos, retain);
  // Only messages the library took are counted, since only those come back through on_publish.
  if (rc == MOSQ_ERR_SUCCESS) {
    ++in_flight_;
  }
}

// Publishes one device from its snapshot. `d` supplies the fixed description and remembers what
// was sent; `now_state` holds the slot's changing part as copied under the lock. `everything` is
// set after a connect and forces the topics out again.
void MqttPublisher::send_device(MqttDevice& d, const MqttDevice& now_state, bool everything,
                                Clock::time_point now) {
  const std::string base = s_.topic + "/" + std::to_string(d.id);
  // Done once per slot object, and device_added makes a new one for a rename, which brings the
  // announcement round again. With an empty prefix nothing is sent, yet the device counts as
  // announced.
  if (!d.announced || everything) {
    if (!s_.discovery_prefix.empty()) {
      for (const DiscoveryMessage& m : discovery_messages(s_, d)) {
        publish(m.topic, m.payload, true);
      }
    }
    d.announced = true;
  }
  // A device without a record is offline. With up_within at 32 s, a record 30 s old is online and
  // one 33 s old is not. It is worked out anew each round, so it can turn without a new record.
  const int available = now_state.has_record && now - now_state.last_record <= d.up_within ? 1 : 0;
  if (available != d.sent_available || everything) {
    publish(base + "/availability", available ? "online" : "offline", true);
    d.sent_available = available;
  }
  if (!now_state.has_record) {
    return;
  }
  const bool due = now - d.last_state_sent >= std::chrono::seconds(s_.republish_s);
  // On change (a NaN, a value that is none, is the same as the last NaN), and every
  // republish_s whatever changed.
  // The snapshot holds the values only when the device is dirty (or everything goes out); else
  // what was sent last is what there is.
  const bool fresh_values = now_state.dirty || everything;
  const std::vector<double>& latest = fresh_values ? now_state.latest : d.sent_latest;
  const std::array<int8_t, 6>& alarms = fresh_values ? now_state.alarms : d.sent_alarms;
  // Before the first sending sent_latest is empty, so the sizes differ and that counts as a
  // change. NaN never equals itself: without the isnan test a device with one missing value would
  // be sent again for each record.
  bool changed = d.sent_latest.size() != latest.size();
  for (std::size_t i = 0; !changed && i < latest.size(); ++i) {
    const double a = latest[i];
    const double b = d.sent_latest[i];
    changed = !(a == b || (std::isnan(a) && std::isnan(b)));
  }
  // A new record with the same values is not sent. A due round sends even without a new record,
  // then from sent_latest.
  if ((now_state.dirty && changed) || due || everything) {
    if (latest.size() != d.values.size()) {
      return;  // nothing known yet to send
    }
    d.sent_latest = latest;
    if (s_.per_value) {
      for (std::size_t i = 0; i < d.values.size(); ++i) {
        publish(base + "/value/" + d.values[i].name, value_text(d.values[i], latest[i]), s_.retain);
      }
    } else {
      std::string json = "{";
      for (std::size_t i = 0; i < d.values.size(); ++i) {
        json +=
            (i == 0 ? "\"" : ",\"") + d.values[i].name + "\":" + value_text(d.values[i], latest[i]);
      }
      json += "}";
      publish(base + "/state", json, s_.retain);
    }
    d.last_state_sent = now;
  }
  std::size_t k = 0;
  for (const AlarmSignal& a : kModel.alarms) {
    const int8_t state = alarms[k];
    // Negative is an alarm not heard of yet. A state goes out when it differs from the one sent,
    // and again with each periodic or full sending. It is retained whatever s_.retain says, so a
    // late subscriber learns of a standing alarm.
    if (state >= 0 && (state != d.sent_alarms[k] || everything || due)) {
      publish(base + "/alarm/" + alarm_slug(a.label), state ? "ON" : "OFF", true);
      d.sent_alarms[k] = state;
    }
    ++k;
  }
}

// Holds mutex_ just long enough to copy and publishes after letting it go, so neither record() nor
// a callback waits for the sending.
void MqttPublisher::run() {
  std::vector<std::shared_ptr<MqttDevice>> devices;
  std::vector<MqttDevice> snapshot;
  restarted_ = Clock::now();
  while (true) {
    bool everything = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The publisher looks at the slots ten times a second; the poll loop never wakes it.
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      if (stopping_) {
        return;
      }
      if (!connected_) {
        // libmosquitto's thread ends after some failures (a TLS handshake that fails): while
        // the broker is away, it is started again every 30 s.
        const auto now = Clock::now();
        if (now - restarted_ >= std::chrono::seconds(30)) {
          restarted_ = now;
          // Released because stopping joins the library's thread, which may be in a callback that
          // wants mutex_.
          lock.unlock();
          mosquitto_loop_stop(mosq_, true);
          mosquitto_reconnect_async(mosq_);
          mosquitto_loop_start(mosq_);
        }
        continue;  // the slots keep the latest state
      }
      // Moved on while connected, so the 30 s count from the loss of the connection.
      restarted_ = Clock::now();
      // Leaves before fresh_ and the dirty flags are cleared, so the next round finds them as they
      // were. The test is made once for all devices, so a round that passes may go over the limit.
      if (in_flight_.load() > kMaxInFlight) {
        continue;
      }
      everything = fresh_;
      fresh_ = false;
      // The states as they are now, and the slots clean again.
      devices = devices_;
      // snapshot[i] belongs to devices[i]. Entries are reused between rounds, so latest and alarms
      // may hold old data when the slot was not dirty; send_device reads them only when `dirty` or
      // `everything` is set.
      snapshot.resize(devices_.size());
      for (std::size_t i = 0; i < devices_.size(); ++i) {
        MqttDevice& d = *devices_[i];
        // The values only when they are to be looked at: a device's own 10 times a second
        // otherwise cost a copy each for nothing.
        if (d.dirty || everything) {
          snapshot[i].latest = d.latest;
          snapshot[i].alarms = d.alarms;
        }
        snapshot[i].has_record = d.has_record;
        snapshot[i].last_record = d.last_record;
        // Copied, then cleared under the same lock: a record that comes later sets the flag again
        // and is seen in the next round.
        snapshot[i].dirty = d.dirty;
        d.dirty = false;
      }
    }
    const auto now = Clock::now();
    if (everything) {
      // Replaces the retained "offline" of the last will; without it the devices' entities would
      // stay unavailable, as they need both topics.
      publish(s_.topic + "/status", "online", true);
      if (!s_.discovery_prefix.empty()) {
        const DiscoveryMessage host = host_discovery_message(s_);
        publish(host.topic, host.payload, true);
      }
    }
    // What is sent of a device (announced, the alarms and availability sent) is this thread's
    // alone; the rest was copied above.
    for (std::size_t i = 0; i < devices.size(); ++i) {
      send_device(*devices[i], snapshot[i], everything, now);
    }
  }
}

// Ends things in a fixed order: publishing thread, "offline" message, connection, library's
// thread, client. A second call does nothing, so the destructor may follow an explicit stop.
void MqttPublisher::stop(std::chrono::milliseconds wait) {
  if (stopped_ || mosq_ == nullptr) {
    return;
  }
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Joined with the lock released, as run() needs it to see stopping_. After the join no other
  // thread calls publish.
  if (thread_.joinable()) {
    thread_.join();
  }
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected = connected_;
  }
  if (connected) {
    // A clean disconnect sends no last will: say "offline" first, and give it time to go out.
    publish(s_.topic + "/status", "offline", true);
    const auto end = Clock::now() + wait;
    // Waits for the acknowledgements still due, the "offline" among them, but no longer than
    // `wait`, so a slow broker cannot hold up the end.
    while (in_flight_.load() > 0 && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  mosquitto_disconnect(mosq_);
  // Connected, its thread ends with the disconnect; else it may be in a connect that waits for
  // the network (a broker that takes no connection), which is no wait for the end of a run.
  mosquitto_loop_stop(mosq_, !connected);
  // Freed only after the library's thread was stopped, since its callbacks use the client and this
  // object.
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  mosquitto_lib_cleanup();
}

// The tee takes over `inner` but keeps a mere reference to the publisher, which must outlive it.
std::unique_ptr<Sink> make_mqtt_tee(std::unique_ptr<Sink> inner, OutputBuffer& buffer,
                                    EventClock& clock, MqttPublisher& publisher) {
  return std::make_unique<MqttTee>(std::move(inner), buffer, clock, publisher);
}

}  // namespace znehost
