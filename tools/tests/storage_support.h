// What the storage tests share: a tmpfs of the test's own (small, or read-only) in a mount
// namespace private to the test process, SQL run on a database from outside the host, the
// commits counted in a WAL file, and records whose bytes say which record they are.
#pragma once

#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "storage/history_writer.h"

namespace storage_testing {

using Clock = std::chrono::steady_clock;

// A tmpfs mounted at `dir` in a mount namespace of this process's own: whatever happens to the
// test, the mount goes with the process. The namespace is entered once, by the main thread before
// it starts any thread of the test, so that the writer threads see the mount too.
class PrivateTmpfs {
 public:
  PrivateTmpfs(const std::string& dir, const std::string& options) : dir_(dir) {
    static const std::string entered = enter_namespace();
    if (!entered.empty()) {
      error_ = entered;
      return;
    }
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = "mount -t tmpfs -o " + options + " " + dir_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~PrivateTmpfs() {
    if (mounted_) {
      umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  // Empty when mounted; otherwise why not, for GTEST_SKIP.
  const std::string& error() const { return error_; }

  // Makes the mount read-only (or writable again) in place.
  void set_read_only(bool read_only) {
    const unsigned long flags = read_only ? MS_REMOUNT | MS_RDONLY : MS_REMOUNT;
    ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", flags, nullptr), 0) << std::strerror(errno);
  }

 private:
  static std::string enter_namespace() {
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("no private mount namespace (unshare: ") + std::strerror(errno) +
             "); the test needs CAP_SYS_ADMIN";
    }
    // Mounts made here must not propagate back to the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make mounts private: ") + std::strerror(errno);
    }
    return "";
  }

  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

// The first column of every row `sql` returns, as text, from a connection of the test's own.
inline std::vector<std::string> query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Another program's connection, e.g. one that holds the write lock while the test watches.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~OtherConnection() { sqlite3_close(db_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
    }
    sqlite3_free(error);
  }

 private:
  sqlite3* db_ = nullptr;
};

inline uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// How many transactions the WAL file beside `db` holds: its frames of the current generation
// (their salts are the header's) that end a transaction (a non-zero database size). Read while
// a connection is open, since closing the last one checkpoints and removes the WAL.
inline std::size_t wal_commits(const std::string& db) {
  std::ifstream file(db + "-wal", std::ios::binary);
  const std::vector<unsigned char> wal((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
  constexpr std::size_t kHeader = 32;
  constexpr std::size_t kFrameHeader = 24;
  if (wal.size() < kHeader) {
    return 0;
  }
  const uint32_t page_size = be32(&wal[8]);
  const uint32_t salt1 = be32(&wal[16]);
  const uint32_t salt2 = be32(&wal[20]);
  std::size_t commits = 0;
  for (std::size_t at = kHeader; at + kFrameHeader + page_size <= wal.size();
       at += kFrameHeader + page_size) {
    if (be32(&wal[at + 8]) != salt1 || be32(&wal[at + 12]) != salt2) {
      break;  // left from an earlier generation of the WAL
    }
    if (be32(&wal[at + 4]) != 0) {
      ++commits;
    }
  }
  return commits;
}

// A record whose ticket, device and bytes all derive from `ticket`, so that a stored row can be
// checked against the result that named it.
inline znehost::HistoryRecord make_record(uint64_t ticket, uint32_t device = 7,
                                          uint32_t len = 225) {
  znehost::HistoryRecord r;
  r.device = device;
  r.data_id = 5101;
  r.ticket = ticket;
  r.time_ms = 1704164640000 + static_cast<int64_t>(ticket) * 1001;  // 2024-01-02T03:04:00Z on
  r.utc_offset = static_cast<int32_t>(ticket % 3) * 60 - 60;        // -01:00, +00:00, +01:00
  r.len = len;
  for (uint32_t i = 0; i < len && i < znehost::kMaxHistoryBytes; ++i) {
    r.bytes[i] = static_cast<uint8_t>(ticket * 31 + i * 7 + (ticket >> 8));
  }
  return r;
}

// The record's bytes as SQLite's hex() writes them.
inline std::string hex_of(const znehost::HistoryRecord& r) {
  std::string out;
  char pair[3];
  for (uint32_t i = 0; i < r.len; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", r.bytes[i]);
    out += pair;
  }
  return out;
}

// notify() for a writer under test: counts the calls and lets the test wait for results.
class Notified {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      cv_.notify_all();
    };
  }
  std::size_t calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Takes results until `out` holds `n`, or `limit` passes.
  bool wait_for(znehost::HistoryWriter& writer, std::vector<znehost::HistoryResult>& out,
                std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      // A notify() while the results are taken is not missed: it changes `calls_`.
      const std::size_t seen = calls_;
      lock.unlock();
      writer.take_results(out);
      lock.lock();
      if (out.size() >= n) {
        return true;
      }
      if (!cv_.wait_until(lock, until, [&] { return calls_ != seen; })) {
        lock.unlock();
        writer.take_results(out);
        return out.size() >= n;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t calls_ = 0;
};

}  // namespace storage_testing
