// The host's JSON-lines output as the tests read it: each line an event object, the events of one
// name or device, their order, and the hex bytes a record is written as.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

namespace host_testing {

// Every line of `text` as a JSON object; a line that is not one fails the test.
inline std::vector<Json::Value> parse_jsonl(const std::string& text) {
  std::vector<Json::Value> events;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  builder["strictRoot"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (std::string line; std::getline(in, line);) {
    Json::Value v;
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors) || !v.isObject() ||
        !v["event"].isString()) {
      ADD_FAILURE() << "not a JSON event line: " << line << " (" << errors << ")";
      continue;
    }
    events.push_back(v);
  }
  return events;
}

inline std::vector<Json::Value> of(const std::vector<Json::Value>& events, const std::string& name,
                                   int device = -1) {
  std::vector<Json::Value> out;
  for (const Json::Value& e : events) {
    if (e["event"].asString() == name && (device < 0 || e["device"].asInt() == device)) {
      out.push_back(e);
    }
  }
  return out;
}

// The event names in order, for one device.
inline std::vector<std::string> sequence(const std::vector<Json::Value>& events, int device,
                                         const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const Json::Value& e : events) {
    const std::string name = e["event"].asString();
    if (e["device"].asInt() == device && std::find(keep.begin(), keep.end(), name) != keep.end()) {
      out.push_back(name);
    }
  }
  return out;
}

inline std::size_t count_events(const std::string& out, const std::string& name) {
  std::size_t n = 0;
  const std::string needle = "\"event\":\"" + name + "\"";
  for (auto pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

inline std::vector<uint8_t> hex_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace host_testing
