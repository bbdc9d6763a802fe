/*
 * Turns the state of one or more devices into a single plugin line and its status. The device list
 * is filled by a caller or read from a JSON status document by check_devices_of_status, and the -w
 * and -c texts become maps of ranges before evaluate_check joins the two. There one status is only
 * ever raised, while the readable parts and the performance data grow side by side and are put
 * together at the end. The parsers throw on bad input; check_unknown gives a caller the line to
 * answer with instead.
 */
#include "cli/check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <json/reader.h>
#include <json/value.h>

#include "base/errors.h"
#include "base/model.h"

namespace znehost {

namespace {

const char* status_word(CheckStatus s) {
  switch (s) {
    case CheckStatus::ok:
      return "OK";
    case CheckStatus::warning:
      return "WARNING";
    case CheckStatus::critical:
      return "CRITICAL";
    case CheckStatus::unknown:
      break;
  }
  return "UNKNOWN";
}

// The plugin's name at the start of its line, as the guidelines have it: "TQ8240R OK - ...".
std::string lead(CheckStatus s) {
  return std::string(kTQ8240R.name) + " " + status_word(s) + " - ";
}

// UNKNOWN is worse than nothing but better than CRITICAL here: a unit that is down is a fact.
int severity(CheckStatus s) {
  // The enum's own numbers are exit statuses and put unknown (3) above critical (2), so they
  // cannot be compared; these ranks swap the two.
  switch (s) {
    case CheckStatus::ok:
      return 0;
    case CheckStatus::warning:
      return 1;
    case CheckStatus::unknown:
      return 2;
    case CheckStatus::critical:
      break;
  }
  return 3;
}

// Only raises: after critical, a later unknown or warning changes nothing, so the result does not
// depend on the order of devices and values.
void worsen(CheckStatus& status, CheckStatus to) {
  if (severity(to) > severity(status)) {
    status = to;
  }
}

// The whole text must be one finite number: "10x" leaves `end` before the x and fails, and "inf"
// or "nan", which strtod takes, fail at isfinite. `out` is written even when the answer is false.
bool parse_double(const std::string& text, double& out) {
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  // strtod sets errno on overflow but does not clear it on success, so an old error would
  // otherwise fail a good number.
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno == 0 && std::isfinite(out);
}

// The performance data's unit of a value: the guidelines' s, %, B and c (a counter); a
// temperature as C, which graphers take as its label. Nothing for others.
std::string perf_unit(const CheckValue& v) {
  // Tested before the symbol: a counter of seconds is reported as c, not s.
  if (v.counter) {
    return "c";
  }
  if (v.symbol == "\u00b0C") {
    return "C";
  }
  if (v.symbol == "%" || v.symbol == "s" || v.symbol == "B") {
    return v.symbol;
  }
  return "";
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string device_label(const CheckDevice& d) {
  std::string label = "device " + std::to_string(d.id);
  label += " (" + (d.name.empty() ? d.uri : d.name) + ")";
  return label;
}

// Fifteen significant digits hide binary rounding: 0.1 + 0.2 prints as 0.3, and 30.0 as 30.
std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

}  // namespace

// Both ends belong to the range: with 10:20 the values 10 and 20 raise nothing and 20.5 does; with
// @10:20 it is the other way round.
bool CheckRange::alerts(double value) const {
  const bool within = value >= start && value <= end;
  return inside ? within : !within;
}

// Takes off a leading @, then splits at the first colon. "10" gives 0 to 10, "10:" 10 to infinity,
// ":10" 0 to 10 and "~:10" minus infinity to 10. A second colon stays in the end's text and fails
// there as no number.
CheckRange parse_check_range(const std::string& option, const std::string& text) {
  CheckRange r;
  // The text keeps its @ and its spelling, because evaluate_check repeats it in messages and
  // performance data.
  r.text = text;
  std::string rest = text;
  auto bad = [&option, &text](const std::string& why) {
    return usage_error(option + ": '" + text + "' is not a range (" + why +
                       "; 10, 10:, ~:10, 10:20 or @10:20)");
  };
  if (!rest.empty() && rest[0] == '@') {
    r.inside = true;
    rest.erase(0, 1);
  }
  const auto colon = rest.find(':');
  if (colon == std::string::npos) {
    if (!parse_double(rest, r.end)) {
      throw bad("not a number");
    }
    r.start = 0;
  } else {
    const std::string low = rest.substr(0, colon);
    const std::string high = rest.substr(colon + 1);
    if (low == "~") {
      r.start = -std::numeric_limits<double>::infinity();
    } else if (!parse_double(low.empty() ? "0" : low, r.start)) {
      throw bad("its start is not a number");
    }
    if (high.empty()) {
      r.end = std::numeric_limits<double>::infinity();
    } else if (!parse_double(high, r.end)) {
      throw bad("its end is not a number");
    }
  }
  // A lone "-5" means 0 to -5 and is refused here; equal ends such as 10:10 pass and hold one
  // value.
  if (r.start > r.end) {
    throw bad("its start is above its end");
  }
  return r;
}

std::map<std::string, CheckRange> parse_check_thresholds(const std::string& option,
                                                         const std::string& text) {
  std::map<std::string, CheckRange> out;
  std::size_t at = 0;
  // With <=, an empty text or one ending in a comma still yields a last, empty item, which is
  // refused below instead of being passed over.
  while (at <= text.size()) {
    const auto comma = text.find(',', at);
    const std::string item =
        text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const auto equals = item.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw usage_error(option + ": '" + item + "' is not NAME=RANGE (temperature_1=28)");
    }
    const std::string name = item.substr(0, equals);
    if (out.count(name) != 0) {
      throw usage_error(option + ": " + name + " given more than once");
    }
    out.emplace(name, parse_check_range(option, item.substr(equals + 1)));
    if (comma == std::string::npos) {
      break;
    }
    at = comma + 1;
  }
  return out;
}

CheckResult check_unknown(const std::string& why) {
  return CheckResult{CheckStatus::unknown, lead(CheckStatus::unknown) + why};
}

CheckResult evaluate_check(const std::vector<CheckDevice>& devices,
                           const std::map<std::string, CheckRange>& warning,
                           const std::map<std::string, CheckRange>& critical) {
  if (devices.empty()) {
    return check_unknown("no device to check");
  }
  // Thresholds must name values the devices have: a typing error is no silent OK.
  for (const auto* given : {&warning, &critical}) {
    for (const auto& [name, range] : *given) {
      // One device with the name is enough. A silent device counts as having it, since its values
      // cannot be known; otherwise a threshold would turn a dead unit's CRITICAL into UNKNOWN.
      bool known = false;
      for (const CheckDevice& d : devices) {
        known = known || !d.answered ||
                std::any_of(d.values.begin(), d.values.end(),
                            [&name](const CheckValue& v) { return v.name == name; });
      }
      if (!known) {
        return check_unknown("no value is called " + name);
      }
    }
  }
  CheckStatus status = CheckStatus::ok;
  std::vector<std::string> parts;
  std::string perf;
  // Labels must differ between devices, so with several of them temperature_1 of device 3 becomes
  // device_3_temperature_1.
  const bool many = devices.size() > 1;
  for (const CheckDevice& d : devices) {
    std::string part = device_label(d) + ": ";
    if (!d.answered) {
      worsen(status, d.unknown ? CheckStatus::unknown : CheckStatus::critical);
      parts.push_back(part + d.problem);
      continue;
    }
    std::vector<std::string> said;
    for (const CheckAlarm& a : d.alarms) {
      if (a.on) {
        worsen(status, CheckStatus::critical);
        said.push_back(a.label + " ON");
      }
    }
    // Filled before the loop below, so a value finds its limits whether they stand before or after
    // it.
    std::map<std::string, double> by_name;
    for (const CheckValue& v : d.values) {
      by_name[v.name] = v.value;
    }
    std::vector<std::string> shown;
    std::vector<std::string> readings;
    for (const CheckValue& v : d.values) {
      std::optional<CheckRange> w;
      std::optional<CheckRange> c;
      if (auto it = warning.find(v.name); it != warning.end()) {
        w = it->second;
      }
      if (auto it = critical.find(v.name); it != critical.end()) {
        c = it->second;
      } else {
        // The unit's own limits, where the map names them.
        const auto low = by_name.find(v.name + "_low_limit");
        const auto high = by_name.find(v.name + "_high_limit");
        // A missing side stays open: a high limit of 30 alone gives "~:30", limits of 5 and 30
        // give "5:30", in the notation of -c so that both can be printed alike.
        if (low != by_name.end() || high != by_name.end()) {
          CheckRange r;
          r.start = low != by_name.end() ? low->second : -std::numeric_limits<double>::infinity();
          r.end = high != by_name.end() ? high->second : std::numeric_limits<double>::infinity();
          r.text = (low != by_name.end() ? number_text(r.start) : "~") + ":" +
                   (high != by_name.end() ? number_text(r.end) : "");
          // With the low limit above the high one every value would alert, so such a pair is left
          // out.
          if (r.start <= r.end) {
            c = r;
          }
        }
      }
      std::string text = v.name + "=" + v.text + (v.symbol.empty() ? "" : " " + v.symbol);
      if (c && c->alerts(v.value)) {
        worsen(status, CheckStatus::critical);
        said.push_back(text + " (critical " + c->text + ")");
      } else if (w && w->alerts(v.value)) {
        worsen(status, CheckStatus::warning);
        said.push_back(text + " (warning " + w->text + ")");
      } else if (w || c) {
        shown.push_back(text);
      } else if (!ends_with(v.name, "_limit") && (v.symbol == "\u00b0C" || v.symbol == "%")) {
        readings.push_back(text);
      }
      // Performance data: 'label'=value[UOM];warn;crit;min;max. An inside range ("@") is
      // left out of it: the plugins' own performance data parser and common graphers take only
      // plain ranges there, and the status above has used it already.
      const std::string unit = perf_unit(v);
      auto perf_range = [](const std::optional<CheckRange>& r) {
        return r && !r->inside ? r->text : std::string();
      };
      // Gives for example 'temperature_1'=23.5C;~:28;5:30;; or, for a percentage without
      // thresholds, 'humidity_1'=40%;;;0;100.
      perf += " '" + (many ? "device_" + std::to_string(d.id) + "_" : std::string()) + v.name +
              "'=" + v.text + unit + ";" + perf_range(w) + ";" + perf_range(c) + ";" +
              (unit == "%" ? "0;100" : ";");
    }
    // The values with a threshold; without any, the readings (temperatures, humidities).
    const std::vector<std::string>& rest = shown.empty() ? readings : shown;
    said.insert(said.end(), rest.begin(), rest.end());
    if (said.empty()) {
      said.push_back(d.alarms.empty() ? "answered" : "no alarm");
    }
    for (std::size_t i = 0; i < said.size(); ++i) {
      part += (i == 0 ? "" : ", ") + said[i];
    }
    parts.push_back(part);
  }
  std::string line = lead(status);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    line += (i == 0 ? "" : "; ") + parts[i];
  }
  if (!perf.empty()) {
    line += " |" + perf;
  }
  return CheckResult{status, line};
}

std::vector<CheckDevice> check_devices_of_status(const std::string& json,
                                                 std::optional<uint32_t> only) {
  Json::Value doc;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // isObject is asked before doc["devices"], as JsonCpp throws its own error when a number or
  // string is indexed by a key.
  if (!reader->parse(json.data(), json.data() + json.size(), &doc, &errors) || !doc.isObject() ||
      !doc["devices"].isArray()) {
    throw runtime_failure("not a status document of zne-host");
  }
  std::vector<CheckDevice> out;
  for (const Json::Value& d : doc["devices"]) {
    // Through the const `d`, a missing key reads as null, so the tests here and below cover absent
    // and mistyped members alike.
    if (!d.isObject() || !d["id"].isUInt()) {
      throw runtime_failure("not a status document of zne-host (a device without its id)");
    }
    CheckDevice c;
    c.id = d["id"].asUInt();
    if (only && c.id != *only) {
      continue;
    }
    c.name = d["name"].isString() ? d["name"].asString() : "";
    c.uri = d["uri"].isString() ? d["uri"].asString() : "";
    c.answered = d["up"].asBool();
    if (!c.answered) {
      c.problem =
          d["last_record"].isNull()
              ? "down: no record since the host started"
              : "down: last record " + number_text(std::round(d["age_s"].asDouble())) + " s ago";
    }
    for (const Json::Value& a : d["alarms"]) {
      const std::string label = a["label"].isString() ? a["label"].asString() : "";
      c.alarms.push_back(
          {label.empty() ? a["name"].asString() : label, a["on"].isBool() && a["on"].asBool()});
    }
    for (const Json::Value& v : d["values"]) {
      if (!v["value"].isNumeric() || !v["name"].isString()) {
        continue;  // a value that is no number has no threshold and no performance data
      }
      CheckValue value;
      value.name = v["name"].asString();
      value.symbol = v["unit"].isString() ? v["unit"].asString() : "";
      value.value = v["value"].asDouble();
      value.text = number_text(value.value);
      c.values.push_back(std::move(value));
    }
    out.push_back(std::move(c));
  }
  // A wanted device the document lacks gets an entry of its own, so the answer is UNKNOWN with its
  // id and a reason rather than a bare "no device to check".
  if (only && out.empty()) {
    CheckDevice missing;
    missing.id = *only;
    missing.uri = "not in the host's status";
    missing.problem = "the host does not poll it";
    missing.unknown = true;
    out.push_back(missing);
  }
  return out;
}

}  // namespace znehost
