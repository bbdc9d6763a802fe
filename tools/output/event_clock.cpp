/*
 * Both accessors call update() first, which rewrites the two buffers only when the second has
 * changed. The views they return point into those buffers, so a later call can change the text
 * under them.
 */
#include "output/event_clock.h"

#include <cstring>
#include <ctime>

namespace znehost {

void EventClock::update() {
  const std::time_t t = std::time(nullptr);
  if (t == second_) {
    return;
  }
  second_ = t;
  std::tm parts{};
  localtime_r(&t, &parts);
  local_len_ = std::strftime(local_, sizeof local_, "%Y-%m-%dT%H:%M:%S", &parts);
  // strftime's %z is +HHMM; ISO 8601 wants +HH:MM.
  char zone[16];
  const std::size_t zone_len = std::strftime(zone, sizeof zone, "%z", &parts);
  std::memcpy(iso_, local_, local_len_);
  iso_len_ = local_len_;
  // "+0130" becomes "+01:30". With a zone of any other length, iso_ holds the local time without
  // an offset.
  if (zone_len == 5) {
    std::memcpy(iso_ + iso_len_, zone, 3);
    iso_[iso_len_ + 3] = ':';
    std::memcpy(iso_ + iso_len_ + 4, zone + 3, 2);
    iso_len_ += 6;
  }
}

std::string_view EventClock::local() {
  update();
  return std::string_view(local_, local_len_);
}

std::string_view EventClock::iso() {
  update();
  return std::string_view(iso_, iso_len_);
}

}  // namespace znehost
