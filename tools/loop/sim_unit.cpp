#include "loop/sim_unit.h"

namespace znehost {

tqsim::Options builtin_sim_options() {
  tqsim::Options opts;
  auto& r = opts.registers;
  r[0] = 1;       // unit online
  r[1] = 2;       // sensor count
  r[2] = 1;       // firmware major
  r[3] = 0x0001;  // running time, high half
  r[4] = 0x86A0;  //   low half: 100000 s
  r[9] = 1;
  r[13] = 0x0102;  // first sensor block, as the unit sends it
  r[14] = 0x0304;
  r[21] = 1;
  r[22] = 235;     // temperature 23.5 C, in tenths
  r[25] = 456;     // humidity 45.6 %, in tenths
  r[26] = 300;     // over-temperature limit 30.0 C
  r[27] = 50;      // under-temperature limit 5.0 C
  r[28] = 800;     // over-humidity limit 80.0 %
  r[42] = 0x0506;  // second sensor block
  r[50] = 1;
  r[51] = 241;  // temperature 24.1 C
  r[54] = 478;  // humidity 47.8 %
  r[55] = 300;
  r[56] = 50;
  r[57] = 800;
  r[76] = 0;   // event counter, high half
  r[77] = 12;  //   low half
  // Alarm inputs 71, 75, 80, 81, 82 and 160 stay 0: no alarm.
  return opts;
}

}  // namespace znehost
