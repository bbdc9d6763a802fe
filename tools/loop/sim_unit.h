// The built-in simulated unit that `zne-host run` polls when no device is named.
#pragma once

#include "tqsim/simulator.h"

namespace znehost {

// The simulator's default register image (tqsim::default_registers(): plausible readings,
// every alarm input clear), the one tq8240r-sim serves when started by hand.
tqsim::Options builtin_sim_options();

}  // namespace znehost
