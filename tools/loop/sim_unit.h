// The built-in simulated unit that `zne-host run` polls when no device is named.
#pragma once

#include "tqsim/simulator.h"

namespace znehost {

// A fixed register image with some plausible readings (temperatures, humidities, counters)
// and every alarm input clear.
tqsim::Options builtin_sim_options();

}  // namespace znehost
