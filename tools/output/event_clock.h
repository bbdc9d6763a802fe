// The local time that output events are stamped with.
#pragma once

#include <cstddef>
#include <string_view>

namespace znehost {

// The local time, formatted once a second: as text lines show it, YYYY-MM-DDTHH:MM:SS, and in
// ISO 8601 with the UTC offset, YYYY-MM-DDTHH:MM:SS+HH:MM, as jsonl events carry it.
class EventClock {
 public:
  std::string_view local();
  std::string_view iso();

 private:
  void update();

  long long second_ = -1;
  char local_[32] = {};
  std::size_t local_len_ = 0;
  char iso_[40] = {};
  std::size_t iso_len_ = 0;
};

}  // namespace znehost
