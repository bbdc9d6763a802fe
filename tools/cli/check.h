// `zne-host check`: a unit's state as a monitoring plugin reports it (Nagios, Icinga, Zabbix's
// and Naemon's plugin runners): one line of status with performance data, and the exit status
// 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
//
// The state comes from one poll of the unit (check_command.cpp) or from a running host's
// /status.json; either way it is a CheckDevice, and evaluate() makes the answer of it.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace znehost {

enum class CheckStatus { ok = 0, warning = 1, critical = 2, unknown = 3 };

// A threshold range as the monitoring plugins' guidelines define it: "10" (0 to 10), "10:" (10
// and more), "~:10" (10 and less), "10:20", and "@10:20" (alert inside the range, not outside).
struct CheckRange {
  double start = 0;
  double end = std::numeric_limits<double>::infinity();
  bool inside = false;  // "@": alert when the value is within start..end
  std::string text;     // as given, for the performance data

  // Whether `value` is past the threshold: outside start..end (inside it with "@").
  bool alerts(double value) const;
};

// The range in `text`; throws HostError (usage) naming `option` when it is not one.
CheckRange parse_check_range(const std::string& option, const std::string& text);

// NAME=RANGE[,NAME=RANGE...] of -w and -c; throws HostError (usage) naming `option`.
std::map<std::string, CheckRange> parse_check_thresholds(const std::string& option,
                                                         const std::string& text);

struct CheckValue {
  std::string name;
  std::string symbol;  // the unit's symbol as text shows it ("°C", "%", "s"); "" for none
  bool counter = false;
  double value = 0;
  std::string text;  // the value with the map's digits: "23.5"
};

struct CheckAlarm {
  std::string label;  // English ("smoke"); the plug-in's name when the signal has none
  bool on = false;
};

// A unit as the check found it.
struct CheckDevice {
  uint32_t id = 0;
  std::string name;  // "" for none
  std::string uri;
  // Whether a record was had; when not, `problem` says why ("no reply within 2000 ms").
  bool answered = false;
  std::string problem;
  // The state is not known for a reason other than the unit's silence (a reply that is not one,
  // a host that does not list it): UNKNOWN rather than CRITICAL.
  bool unknown = false;
  std::vector<CheckAlarm> alarms;
  std::vector<CheckValue> values;
};

struct CheckResult {
  CheckStatus status = CheckStatus::unknown;
  std::string line;  // the whole output, one line, with "|" and the performance data
};

// The answer for `devices`: the worst of each's state. A device that did not answer is CRITICAL
// (UNKNOWN when `unknown`), any alarm on is CRITICAL, a value past its `critical` threshold
// CRITICAL and past its `warning` one WARNING. A value without a critical threshold of its own
// takes the unit's limits when the device has them as values (NAME_low_limit and
// NAME_high_limit, as the sample field map names them): CRITICAL outside low..high.
CheckResult evaluate_check(const std::vector<CheckDevice>& devices,
                           const std::map<std::string, CheckRange>& warning,
                           const std::map<std::string, CheckRange>& critical);

// "TQ8240R UNKNOWN - why", with exit status 3.
CheckResult check_unknown(const std::string& why);

// Reads the devices of a running host's status document (/status.json); `only`: that device
// alone. Throws HostError (runtime) when the document is not one.
std::vector<CheckDevice> check_devices_of_status(const std::string& json,
                                                 std::optional<uint32_t> only);

}  // namespace znehost
