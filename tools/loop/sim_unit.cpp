/*
 * Fills the simulator's default options with its default register image.
 */
#include "loop/sim_unit.h"

namespace znehost {

tqsim::Options builtin_sim_options() {
  tqsim::Options opts;
  opts.registers = tqsim::default_registers();
  return opts;
}

}  // namespace znehost
