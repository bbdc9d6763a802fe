// Host record types that pass through a device, and the host's packed local time.
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "zne_api.h"

// Parity of a port transmission.
enum EnumParity {
  PARITY_NONE = 0,
  PARITY_ODD = 1,
  PARITY_EVEN = 2,
  PARITY_MARK = 3,
  PARITY_SPACE = 4
};

// One value gathered for the host's batch rule check of a round.
struct rule_value {
  std::string name;
  float value = 0.0f;
};

// Host settings of one analogue output.
struct BAOSetting {
  std::string name;
  float low = 0.0f;
  float high = 0.0f;
};

// One pending alert of the host.
struct pi_alert_ {
  std::string signal;
  std::string code;
  bool state = false;
};

// The host's packed local time. A device copies its first kPackedSize bytes into its record and
// never looks inside; the host documents the layout for the tools that decode records.
struct ttime {
  static constexpr std::size_t kPackedSize = 7;
  unsigned char packed[kPackedSize];
};

ZNE_API ttime get_ttime(boost::posix_time::ptime t);
