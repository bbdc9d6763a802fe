// Costs of one polling round and of its parts, against the cost of merely moving the round's
// data. Every device here is wired to a QuietController (all calls accepted, nothing kept) and
// std::cout is discarded while a benchmark runs, so what is measured is the plug-in's own work
// plus the stand-in framework's forwarding of each call to the controller.
//
//   CopyBaseline        memcpy of the 331 reply bytes and of the 225 record bytes
//   RefreshStatus       empties the receive buffer, builds the 12-byte request, Send()s it
//   Stamp               the local time packed into the record (part of Decode and RoundDone)
//   Decode              process_payload(TAB_HOLDING, 161) on registers already extracted: the
//                       record's fields and one Stamp; RoundDone() is empty (DecodeOnly)
//   ProcessToDecoded/N  process() of the whole reply in chunks of N bytes after emptying the
//                       buffer: gathering, register extraction, Decode; RoundDone() is empty
//   RoundDone           publish, Reset, the six alarm checks, the "rvSize" line, the batch
//                       check, history, and its own Stamp
//   Process/N           process() of the whole reply in chunks of N bytes on the real driver:
//                       ProcessToDecoded/N plus RoundDone. No reset step is needed between
//                       iterations: the round's Reset() empties the buffer.
//   Round/N             RefreshStatus then Process/N: one whole round
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "support/round_harness.h"

using round_harness::DecodeOnly;
using round_harness::DiscardStdout;
using round_harness::poll_reply;
using round_harness::Wired;

namespace {

// DecodeOnly with the record's time stamp reachable on its own.
class Stamping : public DecodeOnly {
 public:
  void stamp_now() { stamp(boost::posix_time::second_clock::local_time()); }
};

// Hands `reply` to the device in chunks of `chunk` bytes, the last one shorter when need be.
// Returns the result of the last process() call.
template <typename Device>
int feed(Device& dev, std::vector<uint8_t>& reply, std::size_t chunk) {
  int result = 1;
  for (std::size_t at = 0; at < reply.size(); at += chunk) {
    const std::size_t n = std::min(chunk, reply.size() - at);
    result = dev.process(reply.data() + at, static_cast<unsigned int>(n));
  }
  return result;
}

// Fails the benchmark when the controller saw `seen` calls of a kind it should have seen once
// per iteration: a round that stopped early must not pass for a fast one.
void expect_per_iteration(benchmark::State& state, unsigned long seen, const char* what) {
  if (seen != static_cast<unsigned long>(state.iterations())) {
    state.SkipWithError(what);
  }
}

void CopyBaseline(benchmark::State& state) {
  std::vector<uint8_t> reply = poll_reply();
  std::vector<uint8_t> record(TQ8240R::kRecordSize, 0x5A);
  unsigned char recv_buf[TQ8240R::kPollReplySize];
  unsigned char record_out[TQ8240R::kRecordSize];
  for (auto _ : state) {
    // The sources and destinations escape before and after, so neither copy can be dropped or
    // hoisted out of the loop.
    benchmark::DoNotOptimize(reply.data());
    benchmark::DoNotOptimize(record.data());
    std::memcpy(recv_buf, reply.data(), sizeof recv_buf);
    std::memcpy(record_out, record.data(), sizeof record_out);
    benchmark::DoNotOptimize(recv_buf);
    benchmark::DoNotOptimize(record_out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(sizeof recv_buf + sizeof record_out));
}
BENCHMARK(CopyBaseline);

void RefreshStatus(benchmark::State& state) {
  Wired<TQ8240R> w;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.dev->RefreshStatus());
  }
  expect_per_iteration(state, w.controller->sends, "RefreshStatus did not send once each time");
}
BENCHMARK(RefreshStatus);

void Stamp(benchmark::State& state) {
  Wired<Stamping> w;
  for (auto _ : state) {
    w.dev->stamp_now();
    benchmark::DoNotOptimize(w.dev->data_);
  }
}
BENCHMARK(Stamp);

void Decode(benchmark::State& state) {
  Wired<DecodeOnly> w;
  std::vector<uint8_t> reply = poll_reply();
  // One complete process() leaves the reply in recv_buf_ and the registers in regs_.
  w.dev->RefreshStatus();
  if (w.dev->process(reply.data(), static_cast<unsigned int>(reply.size())) != 0) {
    state.SkipWithError("the reply did not decode");
    return;
  }
  w.dev->cur_tab_ = TQ8240R::TAB_HOLDING;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.dev->process_payload(TQ8240R::TAB_HOLDING, TQ8240R::kRegisterCount));
    benchmark::DoNotOptimize(w.dev->data_);
  }
}
BENCHMARK(Decode);

void ProcessToDecoded(benchmark::State& state) {
  Wired<DecodeOnly> w;
  std::vector<uint8_t> reply = poll_reply();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  w.dev->RefreshStatus();
  for (auto _ : state) {
    w.dev->recv_len_ = 0;  // what RefreshStatus() and Reset() do to the buffer
    benchmark::DoNotOptimize(feed(*w.dev, reply, chunk));
    benchmark::DoNotOptimize(w.dev->data_);
  }
  if (w.dev->recv_len_ != reply.size()) {
    state.SkipWithError("the reply was not gathered whole");
  }
}
BENCHMARK(ProcessToDecoded)->Arg(331)->Arg(10);

void RoundDone(benchmark::State& state) {
  Wired<TQ8240R> w;
  std::vector<uint8_t> reply = poll_reply();
  const DiscardStdout quiet;
  w.dev->RefreshStatus();
  w.dev->process(reply.data(), static_cast<unsigned int>(reply.size()));
  w.controller->publishes = 0;
  for (auto _ : state) {
    w.dev->RoundDone();
  }
  expect_per_iteration(state, w.controller->publishes, "RoundDone did not publish once each time");
}
BENCHMARK(RoundDone);

void Process(benchmark::State& state) {
  Wired<TQ8240R> w;
  std::vector<uint8_t> reply = poll_reply();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const DiscardStdout quiet;
  w.dev->RefreshStatus();
  for (auto _ : state) {
    benchmark::DoNotOptimize(feed(*w.dev, reply, chunk));
  }
  expect_per_iteration(state, w.controller->publishes, "a reply did not complete a round");
}
BENCHMARK(Process)->Arg(331)->Arg(10);

void Round(benchmark::State& state) {
  Wired<TQ8240R> w;
  std::vector<uint8_t> reply = poll_reply();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const DiscardStdout quiet;
  for (auto _ : state) {
    w.dev->RefreshStatus();
    benchmark::DoNotOptimize(feed(*w.dev, reply, chunk));
  }
  expect_per_iteration(state, w.controller->publishes, "a round did not complete");
  expect_per_iteration(state, w.controller->histories, "a round did not store its record");
}
BENCHMARK(Round)->Arg(331)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
