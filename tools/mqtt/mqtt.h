// MQTT publishing of a run's records, with Home Assistant's MQTT discovery, through libmosquitto
// (Debian's libmosquitto-dev, the client library of the Mosquitto project).
//
// The poll loop never waits on the broker: each record's values and alarms are copied into the
// device's one slot under a short lock (MqttTee, a sink in front of the format's), and the
// publisher's own thread sends what changed, and everything again at least every
// `republish_s`. libmosquitto's network thread does the I/O and reconnects with a backoff of 1 to
// 30 s. While the broker is away nothing queues but the slots: the latest state of each device
// wins, and the states replaced unsent are counted and said when the broker is back.
//
// Topics, under `topic` (default "zne-host/HOSTNAME"):
//   TOPIC/status                 "online" (birth) and "offline" (last will, and at the end)
//   TOPIC/ID/availability        "online" while the device is up (a record within three of its
//                                intervals and its reply timeout), else "offline"
//   TOPIC/ID/state               the mapped values as one JSON object (or, with per_value,
//                                TOPIC/ID/value/NAME, one number each)
//   TOPIC/ID/alarm/LABEL         "ON" or "OFF" (smoke, water_leak, ...)
// and, under `discovery_prefix`, Home Assistant's sensor and binary_sensor config topics.
// Everything but the state (when `retain` is off) is retained.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <json/value.h>

#include "fields/field_map.h"
#include "output/sink.h"

struct mosquitto;

namespace znehost {

struct MqttSettings {
  std::string url;  // as given: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
  bool tls = false;
  std::string host;
  uint16_t port = 1883;
  std::string ca_file;  // mqtts: the CA the broker's certificate must chain to (else the system's)
  std::string user;     // "" for none
  std::string password_file;  // "" for none: the password is the file's first line
  std::string client_id;      // default "zne-host-HOSTNAME"
  std::string topic;          // default "zne-host/HOSTNAME"
  std::string discovery_prefix = "homeassistant";  // "" for no discovery
  int qos = 0;
  bool retain = true;      // the state topics too
  bool per_value = false;  // one topic per value rather than one JSON object
  unsigned republish_s = 60;
};

// Letters, digits, "_" and "-" of `text`, anything else as "_": as Home Assistant's node and
// object ids take them.
std::string mqtt_id_part(std::string_view text);

// Reads mqtt://HOST[:PORT] or mqtts://HOST[:PORT] into `s` (the default port 1883, or 8883 with
// TLS); throws HostError (usage) "OPTION: ..." when it is not one.
void parse_mqtt_url(const std::string& option, const std::string& url, MqttSettings& s);
// Fills the defaults that depend on the machine (client id and topic from the host name) and
// checks the whole: throws HostError (usage).
void finish_mqtt_settings(MqttSettings& s);
// The password in `path`: its first line. The file must be a regular file that others cannot
// read; throws HostError (usage) naming the file, never its content.
std::string read_password_file(const std::string& path);

// What Home Assistant is told of a value (one per entry of the map, or per numeric field without
// one): its config topic and payload. Pure, for the tests.
struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // JSON
};
struct MqttDevice;
std::vector<DiscoveryMessage> discovery_messages(const MqttSettings& s, const MqttDevice& d);
// The host's own entity (its connectivity), which the units name as their via_device.
DiscoveryMessage host_discovery_message(const MqttSettings& s);

// A device as the publisher keeps it: its description, copied from the run at device_added(),
// and its latest state.
struct MqttDevice {
  uint32_t id = 0;
  std::string name;
  std::string uri;
  std::vector<MappedField> values;  // the map's entries; empty: the record's numeric fields
  bool mapped = false;
  std::chrono::milliseconds up_within{0};

  // The latest state (under the publisher's lock).
  std::vector<double> latest;
  std::array<int8_t, 6> alarms{{-1, -1, -1, -1, -1, -1}};  // -1: not reported yet
  bool has_record = false;
  std::chrono::steady_clock::time_point last_record{};
  bool dirty = false;
  // What the broker was last sent (the publisher thread's own).
  std::array<int8_t, 6> sent_alarms{{-1, -1, -1, -1, -1, -1}};
  int sent_available = -1;
  std::vector<double> sent_latest;
  bool announced = false;
  std::chrono::steady_clock::time_point last_state_sent{};
};

class MqttPublisher {
 public:
  // Connects, waiting for the broker's answer for at most `wait`. Throws HostError (usage) when
  // the broker refuses the login or the settings cannot be used (a password file, a CA file);
  // a broker that cannot be reached is a line on standard error, and is tried again in the
  // background.
  explicit MqttPublisher(MqttSettings settings,
                         std::chrono::milliseconds wait = std::chrono::seconds(5));
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // From the poll loop's thread: a device set up, and each record's values and alarms. Neither
  // waits for the broker.
  void device_added(const DeviceInfo& info);
  void record(const RoundRecord& record);

  // Says "offline" for the host, and disconnects: at the end of the run. At most `wait`.
  void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

  // States replaced unsent while the broker was away, in all.
  uint64_t replaced() const { return replaced_total_.load(); }

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_log(mosquitto*, void* self, int level, const char* text);
  void run();
  void publish(const std::string& topic, const std::string& payload, bool retain);
  void send_device(MqttDevice& d, const MqttDevice& snapshot, bool everything,
                   std::chrono::steady_clock::time_point now);
  void say(const std::string& line);

  MqttSettings s_;
  std::string password_;
  mosquitto* mosq_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_; a device_added() of a known id replaces its entry whole, and the publisher
  // thread holds its own reference to the one it sends.
  std::vector<std::shared_ptr<MqttDevice>> devices_;
  bool stopping_ = false;
  // Set by libmosquitto's thread.
  bool connected_ = false;
  bool fresh_ = false;  // connected anew: everything goes out again
  int connack_ = -1;    // the last CONNACK code; -1 before any
  bool lost_said_ = false;
  bool attempt_failed_ = false;  // a connection attempt ended without a CONNACK
  std::chrono::steady_clock::time_point restarted_{};
  bool refused_said_ = false;
  bool running_ = false;  // past the start: a refusal is a line, no longer the end
  std::string last_log_;
  std::chrono::steady_clock::time_point lost_at_{};
  uint64_t replaced_ = 0;  // since the broker went away
  std::atomic<uint64_t> replaced_total_{0};
  std::atomic<int> in_flight_{0};
  bool stopped_ = false;
  std::thread thread_;
};

// The sink that hands a run's records to `publisher`, in front of `inner` (every event goes on
// to it unchanged).
std::unique_ptr<Sink> make_mqtt_tee(std::unique_ptr<Sink> inner, OutputBuffer& buffer,
                                    EventClock& clock, MqttPublisher& publisher);

}  // namespace znehost
