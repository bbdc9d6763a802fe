#include "output/output.h"

#include <cmath>
#include <cstdio>

#include "base/json_util.h"
#include "base/record.h"

namespace znehost {

namespace {

// Fields are printed as name=value, several to a line, lines no wider than this.
constexpr std::size_t kTextWidth = 100;

Json::Value event(const char* name) {
  Json::Value e(Json::objectValue);
  e["event"] = name;
  return e;
}

}  // namespace

bool parse_format(const std::string& name, Format& out) {
  if (name == "text") {
    out = Format::text;
    return true;
  }
  if (name == "jsonl") {
    out = Format::jsonl;
    return true;
  }
  return false;
}

Output::Output(std::ostream& out, Format format) : out_(out.rdbuf()), format_(format) {}

void Output::emit(const Json::Value& e) {
  if (observer_) {
    observer_(e);
  }
  if (format_ == Format::jsonl) {
    line(json_line(e));
  }
}

void Output::line(const std::string& text) {
  // Flushed line by line, so that a reader of a pipe sees each event as it happens.
  out_ << text << '\n';
  out_.flush();
}

void Output::publish(uint32_t device, int data_id, const uint8_t* data, std::size_t len, bool flag,
                     const std::string& time) {
  Json::Value e = event("publish");
  e["device"] = Json::UInt(device);
  e["data_id"] = data_id;
  e["length"] = Json::UInt64(len);
  e["flag"] = flag;
  e["record"] = to_hex(data, len);
  // A record of another length has no known fields.
  e["fields"] = len == kRecordSize ? record_fields(data) : Json::Value(Json::objectValue);
  e["time"] = time;
  emit(e);
  if (format_ == Format::text) {
    Block& b = blocks_[device];
    b = Block();
    b.time = time;
    b.data_id = data_id;
    b.flag = flag;
    b.record.assign(data, data + len);
  }
}

void Output::alarm(uint32_t device, const std::string& signal, const std::string& code,
                   const std::string& name, bool state, unsigned seq, bool changed) {
  Json::Value e = event("alarm");
  e["device"] = Json::UInt(device);
  e["signal"] = signal;
  e["code"] = code;
  e["name"] = name;
  e["state"] = state;
  e["seq"] = Json::UInt(seq);
  e["changed"] = changed;
  emit(e);
  if (format_ == Format::text) {
    blocks_[device].alarms.push_back({name, state, changed});
  }
}

void Output::history(uint32_t device, std::size_t len, int64_t row) {
  Json::Value e = event("history");
  e["device"] = Json::UInt(device);
  e["length"] = Json::UInt64(len);
  e["row"] = Json::Int64(row);
  emit(e);
  if (format_ == Format::text) {
    blocks_[device].rows.push_back(row);
  }
}

void Output::no_reply(uint32_t device, uint32_t held, std::optional<double> age_s,
                      unsigned timeout_ms) {
  Json::Value e = event("no_reply");
  e["device"] = Json::UInt(device);
  e["held"] = Json::UInt(held);
  e["age_s"] = age_s ? Json::Value(std::round(*age_s * 1000.0) / 1000.0) : Json::Value();
  emit(e);
  if (format_ == Format::text) {
    std::string text = "device " + std::to_string(device) + ": no reply within " +
                       std::to_string(timeout_ms) + " ms (" + std::to_string(held) + " bytes held";
    if (age_s) {
      char age[32];
      std::snprintf(age, sizeof age, "%.1f", *age_s);
      text += std::string(", last record ") + age + " s ago)";
    } else {
      text += ", no record yet)";
    }
    line(text);
  }
}

void Output::dropped(uint32_t device, long bytes) {
  Json::Value e = event("dropped");
  e["device"] = Json::UInt(device);
  e["bytes"] = Json::Int64(bytes);
  emit(e);
  if (format_ == Format::text) {
    line("device " + std::to_string(device) + ": dropped " + std::to_string(bytes) +
         " stale bytes before the request");
  }
}

void Output::bad_reply(uint32_t device, const std::string& reason) {
  Json::Value e = event("bad_reply");
  e["device"] = Json::UInt(device);
  e["reason"] = reason;
  emit(e);
  if (format_ == Format::text) {
    line("device " + std::to_string(device) + ": bad reply, dropped: " + reason);
  }
}

void Output::log(uint32_t device, const std::string& text) {
  Json::Value e = event("log");
  e["device"] = Json::UInt(device);
  e["text"] = text;
  emit(e);
  if (format_ == Format::text) {
    line("[dev " + std::to_string(device) + "] " + text);
  }
}

void Output::error(uint32_t device, const std::string& text) {
  Json::Value e = event("error");
  e["device"] = Json::UInt(device);
  e["text"] = text;
  emit(e);
  if (format_ == Format::text) {
    line("device " + std::to_string(device) + ": error: " + text);
  }
}

void Output::print_fields(const std::vector<uint8_t>& record) {
  if (record.size() != kRecordSize) {
    line("  " + to_hex(record.data(), record.size()));
    return;
  }
  std::string current = " ";
  for (const Field& f : kFields) {
    const std::string item = std::string(f.name) + "=" + field_text(f, record.data());
    if (current.size() + 2 + item.size() > kTextWidth && current.size() > 1) {
      line(current);
      current = " ";
    }
    current += " " + item;
  }
  if (current.size() > 1) {
    line(current);
  }
}

void Output::round_end(uint32_t device) {
  if (format_ != Format::text) {
    return;
  }
  auto it = blocks_.find(device);
  if (it == blocks_.end()) {
    return;
  }
  const Block& b = it->second;
  line(b.time + "  device " + std::to_string(device) + "  data " + std::to_string(b.data_id) +
       "  " + std::to_string(b.record.size()) + " bytes" + (b.flag ? "  flag" : ""));
  if (!b.alarms.empty()) {
    std::string alarms = "  alarms:";
    for (const Alarm& a : b.alarms) {
      alarms += " " + a.name + "=" + (a.state ? "ON" : "off") + (a.changed ? "*" : "");
    }
    line(alarms);
  }
  print_fields(b.record);
  for (int64_t row : b.rows) {
    line("  stored as history row " + std::to_string(row));
  }
  blocks_.erase(it);
}

void Output::stored_record(int64_t row, uint32_t device, int data_id, const std::string& time,
                           const std::vector<uint8_t>& record) {
  Json::Value e = event("record");
  e["row"] = Json::Int64(row);
  e["device"] = Json::UInt(device);
  e["data_id"] = data_id;
  e["time"] = time;
  e["length"] = Json::UInt64(record.size());
  e["record"] = to_hex(record.data(), record.size());
  e["fields"] =
      record.size() == kRecordSize ? record_fields(record.data()) : Json::Value(Json::objectValue);
  emit(e);
  if (format_ == Format::text) {
    line("row " + std::to_string(row) + "  " + time + "  device " + std::to_string(device) +
         "  data " + std::to_string(data_id) + "  " + std::to_string(record.size()) + " bytes");
    print_fields(record);
  }
}

void Output::decoded_record(const std::vector<uint8_t>& record) {
  Json::Value e = event("record");
  e["length"] = Json::UInt64(record.size());
  e["record"] = to_hex(record.data(), record.size());
  e["fields"] = record_fields(record.data());
  emit(e);
  if (format_ == Format::text) {
    for (const Field& f : kFields) {
      std::string name = f.name;
      name.resize(20, ' ');
      line(name + field_text(f, record.data()));
    }
  }
}

}  // namespace znehost
