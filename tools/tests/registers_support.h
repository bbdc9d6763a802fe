// Register images for the fake units of the host tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqsim/simulator.h"

namespace host_testing {

// Registers whose bytes all differ, so that a byte taken from the wrong place shows; the alarm
// inputs are set apart by the tests that need them.
inline tqsim::Registers distinct_registers(uint16_t salt = 0) {
  tqsim::Registers regs{};
  for (std::size_t i = 0; i < regs.size(); ++i) {
    regs[i] = static_cast<uint16_t>((((2 * i + 1) & 0xFF) << 8) | ((2 * i + 2 + salt) & 0xFF));
  }
  return regs;
}

// A register image with every alarm input clear.
inline tqsim::Registers quiet(tqsim::Registers regs) {
  for (std::size_t r : {71u, 75u, 80u, 81u, 82u, 160u}) {
    regs[r] = 0;
  }
  return regs;
}

}  // namespace host_testing
