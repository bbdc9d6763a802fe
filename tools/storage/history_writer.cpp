// Interim synchronous history writer and cache, until the threaded writer lands.
#include "storage/history_writer.h"
#include <cstring>
#include <mutex>
#include "base/errors.h"
#include "storage/history.h"
namespace znehost {
struct HistoryWriter::Impl {
  std::unique_ptr<HistoryDb> db;
  std::function<void()> notify;
  std::vector<HistoryResult> results;
};
HistoryWriter::HistoryWriter(const Options& o, std::function<void()> notify) : impl_(new Impl) {
  impl_->db = std::make_unique<HistoryDb>(o.path, true);
  impl_->notify = std::move(notify);
  impl_->results.reserve(64);
}
HistoryWriter::~HistoryWriter() {
  delete impl_;
}
bool HistoryWriter::submit(const HistoryRecord& r) {
  HistoryResult res;
  res.device = r.device;
  res.ticket = r.ticket;
  try {
    res.row = impl_->db->append(r.device, r.data_id, r.time, r.bytes, r.len);
  } catch (const std::exception& e) {
    std::strncpy(res.reason, e.what(), 199);
  }
  impl_->results.push_back(res);
  impl_->notify();
  return true;
}
std::size_t HistoryWriter::take_results(std::vector<HistoryResult>& out) {
  auto n = impl_->results.size();
  out.insert(out.end(), impl_->results.begin(), impl_->results.end());
  impl_->results.clear();
  return n;
}
void HistoryWriter::close(std::chrono::milliseconds) {}
}  // namespace znehost
