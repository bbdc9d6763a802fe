// The device cache on real files: read only from a regular file of exactly one record, never
// more than a record and a byte of anything (a device, a FIFO, a huge file); written through a
// temporary file renamed over the old one, so that a reader sees the old record or the new one,
// and a failed write leaves the old one and no temporary behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "storage/cache.h"
#include "storage_support.h"
#include "support.h"

using namespace std::chrono_literals;
using host_testing::TempDir;
using storage_testing::PrivateTmpfs;
using znehost::kRecordSize;

namespace {

using Record = std::array<uint8_t, kRecordSize>;

Record record_with(uint8_t salt) {
  Record r{};
  for (std::size_t i = 0; i < r.size(); ++i) {
    r[i] = static_cast<uint8_t>(i * 3 + salt);
  }
  return r;
}

std::string bytes_of(const Record& r) {
  return std::string(r.begin(), r.end());
}

std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

enum class Outcome { nothing, record, usage, runtime };

struct ReadCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // returns the path to read
  Outcome outcome;
  const char* message;  // for an error: the whole message, PATH standing for the path
};
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class CacheRead : public ::testing::TestWithParam<ReadCase> {};

std::string sized_file(const TempDir& dir, off_t size) {
  const std::string path = dir.file("cache.bin");
  const std::string record = bytes_of(record_with(1));
  std::ofstream(path, std::ios::binary)
      << record.substr(0, static_cast<std::size_t>(std::min<off_t>(size, kRecordSize)));
  // Longer ones are sparse: cheap to make, slow to read whole.
  EXPECT_EQ(truncate(path.c_str(), size), 0);
  return path;
}

}  // namespace

// What is at the path decides: nothing cached, the record, or an error naming the file.
TEST_P(CacheRead, TakesOnlyOneWholeRecordFromARegularFile) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string path = c.make(dir);

  // A read that blocks on a FIFO is ended after a while by a writer that opens and closes it, so
  // that the fault fails the test instead of hanging it.
  std::atomic<bool> done{false};
  std::thread unblock([&] {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
    }
  });
  std::optional<Record> got;
  std::string error;
  int status = 0;
  try {
    got = znehost::read_cache(path);
  } catch (const znehost::HostError& e) {
    error = e.what();
    status = e.exit_code();
  }
  done = true;
  unblock.join();

  const std::string expected = std::regex_replace(c.message, std::regex("PATH"), path);
  switch (c.outcome) {
    case Outcome::nothing:
      EXPECT_EQ(error, "");
      EXPECT_FALSE(got.has_value());
      break;
    case Outcome::record:
      EXPECT_EQ(error, "");
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, record_with(1));
      break;
    case Outcome::usage:
    case Outcome::runtime:
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(error, expected);
      EXPECT_EQ(status, c.outcome == Outcome::usage ? znehost::kExitUsage : znehost::kExitRuntime);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheRead,
    ::testing::Values(
        ReadCase{"missing", [](const TempDir& d) { return d.file("none.bin"); }, Outcome::nothing,
                 ""},
        ReadCase{"exact", [](const TempDir& d) { return sized_file(d, kRecordSize); },
                 Outcome::record, ""},
        ReadCase{"empty", [](const TempDir& d) { return sized_file(d, 0); }, Outcome::usage,
                 "cache PATH holds 0 bytes, not a 225-byte record"},
        ReadCase{"one_short", [](const TempDir& d) { return sized_file(d, kRecordSize - 1); },
                 Outcome::usage, "cache PATH holds 224 bytes, not a 225-byte record"},
        ReadCase{"one_long", [](const TempDir& d) { return sized_file(d, kRecordSize + 1); },
                 Outcome::usage, "cache PATH holds 226 bytes, not a 225-byte record"},
        ReadCase{"a_terabyte", [](const TempDir& d) { return sized_file(d, off_t{1} << 40); },
                 Outcome::usage, "cache PATH holds 1099511627776 bytes, not a 225-byte record"},
        ReadCase{"dev_zero", [](const TempDir&) { return std::string("/dev/zero"); },
                 Outcome::usage, "cache PATH: is a character device, not a regular file"},
        ReadCase{"fifo",
                 [](const TempDir& d) {
                   const std::string p = d.file("fifo");
                   EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
                   return p;
                 },
                 Outcome::usage, "cache PATH: is a FIFO, not a regular file"},
        ReadCase{"directory",
                 [](const TempDir& d) {
                   const std::string p = d.file("dir");
                   EXPECT_EQ(mkdir(p.c_str(), 0755), 0);
                   return p;
                 },
                 Outcome::usage, "cache PATH: is a directory, not a regular file"},
        ReadCase{"under_a_file",
                 [](const TempDir& d) { return sized_file(d, kRecordSize) + "/cache.bin"; },
                 Outcome::runtime, "cache PATH: Not a directory"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A new cache is the record, with nothing else left beside it; a second write replaces it by
// renaming a new file over it: whoever had the old one open still reads the old record whole.
TEST(CacheWrite, ReplacesTheRecordByRenamingAWholeNewFile) {
  TempDir dir;
  const std::string path = dir.file("cache.bin");
  const Record first = record_with(1);
  znehost::write_cache(path, first.data(), first.size());
  EXPECT_EQ(znehost::read_cache(path), first);
  EXPECT_EQ(names_in(dir.file("")), std::vector<std::string>({"cache.bin"}));

  const int old = open(path.c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  struct stat before {};
  ASSERT_EQ(fstat(old, &before), 0);
  const Record second = record_with(2);
  znehost::write_cache(path, second.data(), second.size());

  EXPECT_EQ(znehost::read_cache(path), second);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place";
  std::string old_bytes(kRecordSize + 1, '\0');
  EXPECT_EQ(pread(old, old_bytes.data(), old_bytes.size(), 0), static_cast<ssize_t>(kRecordSize));
  old_bytes.resize(kRecordSize);
  EXPECT_EQ(old_bytes, bytes_of(first));
  close(old);
  EXPECT_EQ(names_in(dir.file("")), std::vector<std::string>({"cache.bin"}));
  // As any file the user makes: not the private mode of a temporary.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(after.st_mode & 0777u, 0666u & ~mask);
}

struct WriteFailure {
  const char* name;
  const char* mount_options;  // a tmpfs of the test's own for the cache's directory, or none
  // Made after the old cache is written: what makes the write fail.
  std::function<void(const std::string& dir, PrivateTmpfs* fs)> spoil;
  const char* reason;  // the end of the message
  const char* file = "cache.bin";
};
void PrintTo(const WriteFailure& c, std::ostream* os) {
  *os << c.name;
}

class CacheWriteFails : public ::testing::TestWithParam<WriteFailure> {};

// A write that cannot be done names the file and the reason, and leaves the old cache as it was
// and no temporary file in the directory.
TEST_P(CacheWriteFails, NamingTheFileAndLeavingTheOldOne) {
  const WriteFailure& c = GetParam();
  TempDir dir;
  std::string where = dir.file("");
  where.pop_back();
  std::unique_ptr<PrivateTmpfs> fs;
  if (c.mount_options != nullptr) {
    where = dir.file("mnt");
    ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
    fs = std::make_unique<PrivateTmpfs>(where, c.mount_options);
    if (!fs->error().empty()) {
      GTEST_SKIP() << fs->error();
    }
  }
  const std::string path = where + "/" + c.file;
  const Record old = record_with(1);
  const bool has_old = std::string(c.file) == "cache.bin";
  if (has_old) {
    znehost::write_cache(path, old.data(), old.size());
  }
  c.spoil(where, fs.get());
  const auto names = names_in(where);

  const Record fresh = record_with(2);
  std::string error;
  try {
    znehost::write_cache(path, fresh.data(), fresh.size());
  } catch (const znehost::HostError& e) {
    error = e.what();
    EXPECT_EQ(e.exit_code(), znehost::kExitRuntime);
  }
  EXPECT_EQ(error.rfind("cache " + path + ": ", 0), 0u) << error;
  EXPECT_TRUE(std::regex_search(error, std::regex(c.reason))) << error;
  if (has_old) {
    EXPECT_EQ(file_bytes(path), bytes_of(old));
    EXPECT_EQ(names_in(where), names) << "a temporary was left";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheWriteFails,
    ::testing::Values(
        WriteFailure{"missing_directory", nullptr, [](const std::string&, PrivateTmpfs*) {},
                     "No such file or directory$", "none/cache.bin"},
        WriteFailure{"read_only_directory", "size=1m",
                     [](const std::string&, PrivateTmpfs* fs) { fs->set_read_only(true); },
                     "Read-only file system$"},
        WriteFailure{"full_file_system", "size=64k",
                     [](const std::string& dir, PrivateTmpfs*) {
                       // Everything but the old cache's page taken.
                       const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
                       ASSERT_GE(fd, 0);
                       const std::string block(4096, 'f');
                       while (write(fd, block.data(), block.size()) > 0) {
                       }
                       while (write(fd, block.data(), 1) > 0) {
                       }
                       close(fd);
                     },
                     "No space left on device$"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
