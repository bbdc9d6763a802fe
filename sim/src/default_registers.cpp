// The register image served unless told otherwise; the table of what it holds is beside the
// declaration in tqsim/simulator.h.
#include <cstddef>
#include <cstdint>

#include "tqsim/simulator.h"

namespace tqsim {

namespace {

class Image {
 public:
  Registers registers{};

  // A field taking the low byte of register n, or all of it.
  void set(std::size_t n, uint16_t value) { registers[n] = value; }
  // A pair field: register n holds the high half of the 32-bit value, n + 1 the low half.
  void pair(std::size_t n, uint32_t value) {
    registers[n] = static_cast<uint16_t>(value >> 16);
    registers[n + 1] = static_cast<uint16_t>(value & 0xFFFF);
  }
  // A pair regN_M that spells its name: N and M written together, 83 and 84 as 8384.
  void named_pair(std::size_t n) {
    const std::size_t m = n + 1;
    const std::size_t shift = m < 10 ? 10 : m < 100 ? 100 : 1000;
    pair(n, static_cast<uint32_t>(n * shift + m));
  }
  // Low byte fields regN that spell their name.
  void named_low(std::size_t first, std::size_t last) {
    for (std::size_t n = first; n <= last; ++n) {
      registers[n] = static_cast<uint16_t>(n);
    }
  }
  // A raw run copied as received: each register carries its number in both bytes.
  void raw(std::size_t first, std::size_t last) {
    for (std::size_t n = first; n <= last; ++n) {
      registers[n] = static_cast<uint16_t>(n * 0x0101);
    }
  }
};

}  // namespace

Registers default_registers() {
  Image r;
  // The unit.
  r.set(0, 1);        // online
  r.set(1, 2);        // two sensors
  r.set(2, 1);        // firmware major version
  r.pair(3, 100000);  // running time, seconds
  r.named_pair(5);    // reg5_6 = 56
  r.named_pair(7);    // reg7_8 = 78
  r.named_low(9, 9);

  // First sensor: its block as the unit sends it, then its readings and limits.
  r.raw(13, 20);
  r.set(21, 1);    // present
  r.set(22, 235);  // 23.5 C, in tenths
  r.raw(23, 24);
  r.set(25, 456);  // 45.6 %, in tenths
  r.set(26, 300);  // over-temperature limit 30.0 C
  r.set(27, 50);   // under-temperature limit 5.0 C
  r.set(28, 800);  // over-humidity limit 80.0 %

  // Second sensor, laid out as the first.
  r.raw(42, 49);
  r.set(50, 1);
  r.set(51, 241);  // 24.1 C
  r.raw(52, 53);
  r.set(54, 478);  // 47.8 %
  r.set(55, 300);
  r.set(56, 50);
  r.set(57, 800);

  // Alarm inputs 71, 75, 80, 81, 82 and 160 stay 0: no alarm.
  r.named_low(72, 74);
  r.pair(76, 12);  // event counter
  r.named_pair(78);
  r.named_pair(83);
  r.named_pair(85);
  r.named_pair(87);
  r.named_low(89, 92);
  r.named_pair(93);
  r.named_pair(95);
  r.named_pair(99);
  for (std::size_t n = 103; n <= 113; n += 2) {
    r.named_pair(n);
  }
  r.named_low(115, 129);
  for (std::size_t n = 130; n <= 148; n += 2) {
    r.named_pair(n);
  }
  r.named_low(152, 155);
  r.named_pair(156);
  r.named_pair(158);
  return r.registers;
}

}  // namespace tqsim
