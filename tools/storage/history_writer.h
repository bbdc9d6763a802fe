// Interim interface of the history writer and cache, until the threaded writer lands.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
namespace znehost {
enum class HistorySync { full, normal };
constexpr std::size_t kMaxHistoryBytes = 1024;
struct HistoryRecord {
  uint32_t device = 0;
  int32_t data_id = 0;
  uint64_t ticket = 0;
  char time[32] = {};
  uint32_t len = 0;
  uint8_t bytes[kMaxHistoryBytes] = {};
};
struct HistoryResult {
  uint32_t device = 0;
  uint64_t ticket = 0;
  int64_t row = 0;
  char reason[200] = {};
};
class HistoryWriter {
 public:
  struct Options {
    std::string path;
    HistorySync sync = HistorySync::full;
    std::size_t capacity = 4096;
    std::chrono::milliseconds store_within{10000};
  };
  HistoryWriter(const Options& options, std::function<void()> notify);
  ~HistoryWriter();
  bool submit(const HistoryRecord& record);
  std::size_t take_results(std::vector<HistoryResult>& out);
  void close(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  Impl* impl_;
};
}  // namespace znehost
