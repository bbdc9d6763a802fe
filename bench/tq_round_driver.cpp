// Runs N polling rounds of one TQ8240R against a QuietController, for counting instructions per
// round (bench/callgrind.sh): the cost of a round is the difference between a run of N rounds
// and a run of none, divided by N, which leaves the start-up out.
//
// Usage: tq_round_driver ROUNDS [CHUNK]
//   ROUNDS  rounds to run, 0 or more
//   CHUNK   bytes handed to process() at a time, 1 to 331 (default 331: the reply in one piece)
// Each round is RefreshStatus() then the 331-byte reply. std::cout (the plug-in's "rvSize is 0"
// line) is discarded. Prints one line on standard error at the end: rounds and records published.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/round_harness.h"

namespace {

// `text` as an unsigned number in [low, high], or false.
bool parse_count(const char* text, unsigned long low, unsigned long high, unsigned long& out) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long rounds = 0;
  unsigned long chunk = TQ8240R::kPollReplySize;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "tq_round_driver: usage: tq_round_driver ROUNDS [CHUNK]\n");
    return 2;
  }
  if (!parse_count(argv[1], 0, 1000000000UL, rounds)) {
    std::fprintf(stderr, "tq_round_driver: ROUNDS '%s' is not a number from 0 to 1000000000\n",
                 argv[1]);
    return 2;
  }
  if (argc == 3 && !parse_count(argv[2], 1, TQ8240R::kPollReplySize, chunk)) {
    std::fprintf(stderr, "tq_round_driver: CHUNK '%s' is not a number from 1 to %u\n", argv[2],
                 static_cast<unsigned>(TQ8240R::kPollReplySize));
    return 2;
  }

  round_harness::Wired<TQ8240R> w;
  std::vector<uint8_t> reply = round_harness::poll_reply();
  {
    const round_harness::DiscardStdout quiet;
    for (unsigned long r = 0; r < rounds; ++r) {
      w.dev->RefreshStatus();
      for (std::size_t at = 0; at < reply.size(); at += chunk) {
        const std::size_t n = std::min<std::size_t>(chunk, reply.size() - at);
        w.dev->process(reply.data() + at, static_cast<unsigned int>(n));
      }
    }
  }

  std::fprintf(stderr, "tq_round_driver: %lu rounds, %lu records published\n", rounds,
               w.controller->publishes);
  if (w.controller->publishes != rounds) {
    std::fprintf(stderr, "tq_round_driver: %lu of %lu rounds did not complete\n",
                 rounds - w.controller->publishes, rounds);
    return 1;
  }
  return 0;
}
