// Home Assistant's discovery configs as zne-host makes them, for every unit a field map may name:
// the device class, the unit's spelling and the state class Home Assistant takes together.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "fields/field_map.h"
#include "mqtt/mqtt.h"

namespace {

// A text that does not parse fails the running test and is printed with it, but the test goes on
// with whatever the reader left in v. ASSERT_TRUE would not compile here, since it returns without
// a value.
Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
  return v;
}

znehost::MqttSettings settings() {
  znehost::MqttSettings s;
  znehost::parse_mqtt_url("--mqtt", "mqtt://127.0.0.1", s);
  // Set after the URL is parsed, so these two stand whatever the parse wrote. The ids and topics
  // expected below are built from this client_id.
  s.client_id = "zne-host-box";
  s.topic = "zne/box";
  return s;
}

TEST(MqttDiscovery, EachUnitHasHomeAssistantsClassSpellingAndStateClass) {
  struct Case {
    const char* unit;
    const char* name;
    const char* kind;
    const char* device_class;  // "" for none
    const char* symbol;        // "" for no unit_of_measurement
    const char* state_class;
  };
  // The unit alone does not decide the row: percent has the humidity class for humidity_1 but none
  // for fan_speed, and joules go from total to total_increasing when the kind is counter.
  const Case cases[] = {
      {"celsius", "temperature_1", "gauge", "temperature", "\u00b0C", "measurement"},
      {"percent", "humidity_1", "gauge", "humidity", "%", "measurement"},
      {"percent", "fan_speed", "gauge", "", "%", "measurement"},
      {"seconds", "running_time", "gauge", "duration", "s", "measurement"},
      {"volts", "supply", "gauge", "voltage", "V", "measurement"},
      {"amperes", "load", "gauge", "current", "A", "measurement"},
      {"watts", "power", "gauge", "power", "W", "measurement"},
      {"joules", "energy", "gauge", "energy", "J", "total"},
      {"joules", "energy_used", "counter", "energy", "J", "total_increasing"},
      {"hertz", "mains", "gauge", "frequency", "Hz", "measurement"},
      {"pascals", "pressure", "gauge", "pressure", "Pa", "measurement"},
      {"meters", "level", "gauge", "distance", "m", "measurement"},
      {"bytes", "log_size", "gauge", "data_size", "B", "measurement"},
      {"ratio", "duty", "gauge", "", "", "measurement"},
      {nullptr, "events", "counter", "", "", "total_increasing"},
  };
  for (const Case& c : cases) {
    Json::Value map(Json::objectValue);
    map["reg22"]["name"] = c.name;
    map["reg22"]["kind"] = c.kind;
    // A null unit leaves the key out of the map altogether, since a JSON string cannot be made
    // from a null pointer.
    if (c.unit != nullptr) {
      map["reg22"]["unit"] = c.unit;
    }
    const znehost::FieldMap fields =
        znehost::parse_field_map(map, [](const Json::Value&) { return std::string(); });
    znehost::MqttDevice d;
    d.id = 7;
    d.name = "hall";
    d.values = fields.entries();
    const auto messages = znehost::discovery_messages(settings(), d);
    // Fatal because messages[0] is read next; a wrong count therefore ends the whole test, not
    // just this row.
    ASSERT_EQ(messages.size(), 1u + 6u) << c.name;  // the value and the six alarms
    EXPECT_EQ(messages[0].topic,
              std::string("homeassistant/sensor/zne-host-box_7/") + c.name + "/config");
    const Json::Value v = parse(messages[0].payload);
    // The "" default makes an absent key compare equal to the table's "", the way a row says that
    // none is expected.
    EXPECT_EQ(v.get("device_class", "").asString(), c.device_class) << c.name;
    EXPECT_EQ(v.get("unit_of_measurement", "").asString(), c.symbol) << c.name;
    EXPECT_EQ(v["state_class"].asString(), c.state_class) << c.name;
    EXPECT_EQ(v["unique_id"].asString(), std::string("zne-host-box_7_") + c.name);
    EXPECT_EQ(v["value_template"].asString(), std::string("{{ value_json.") + c.name + " }}");
    // The same string the host's own message gives as its first identifier, checked in the next
    // test; that match ties the unit to the host.
    EXPECT_EQ(v["device"]["via_device"].asString(), "zne-host-box");
  }
}

TEST(MqttDiscovery, NamesWithWhatJsonEscapesStayOneDocument) {
  znehost::MqttDevice d;
  d.id = 3;
  // A quote, a backslash and a newline would each break a JSON string if written raw, so the name
  // must come back from the parse unchanged.
  d.name = "store \"B\"\\\n";
  for (const auto& m : znehost::discovery_messages(settings(), d)) {
    const Json::Value v = parse(m.payload);
    EXPECT_EQ(v["device"]["name"].asString(), d.name);
  }
  const Json::Value host = parse(znehost::host_discovery_message(settings()).payload);
  EXPECT_EQ(host["device_class"].asString(), "connectivity");
  EXPECT_EQ(host["device"]["identifiers"][0].asString(), "zne-host-box");
}

TEST(MqttSettings, PasswordFileMustBeTheServicesAlone) {
  // A writable array, because mkdtemp replaces the X's in place; from then on dir holds the real
  // path.
  char dir[] = "/tmp/zne-mqtt-pw-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/pw";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Two lines, to show that the password is the first one without its newline.
  std::fputs("hunter2\nsecond line\n", f);
  std::fclose(f);
  // Set explicitly, so that the umask has no say in the mode.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(znehost::read_password_file(path), "hunter2");
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  try {
    znehost::read_password_file(path);
    ADD_FAILURE() << "a file others can read is taken";
  } catch (const std::exception& e) {
    // The message names the file, never what it holds.
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("others can read it"), std::string::npos);
  }
  // mkdtemp makes the directory with mode 0700, so this refusal cannot come from others being able
  // to read it.
  EXPECT_THROW(znehost::read_password_file(dir), std::exception);  // a directory
  // The file goes first, as rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
