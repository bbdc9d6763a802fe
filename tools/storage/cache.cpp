/*
 * Keeps one fixed-size record in a file of its own. Reading takes a missing file as an empty
 * cache, but a file of another size or kind as a usage error. Writing fills and syncs a new file
 * beside the cache, then renames it over the old one, so that a reader finds the old record or the
 * new one, not a part of either. The length written is the caller's to get right: read_cache()
 * refuses anything but kRecordSize bytes.
 */
#include "storage/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "regular_file.h"

namespace znehost {

namespace {

// A file descriptor, closed when it goes out of scope unless closed before.
class Fd {
 public:
  // Takes ownership of `fd`; a negative one, from a failed open, is held but not closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and returns close()'s result: a write error may show only here.
  int close() {
    const int rc = ::close(fd_);
    // Forgotten even when close() failed: Linux has released the number by then, and a second
    // close could hit a descriptor opened since.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// "/var/c" gives "/var", "/c" gives "/", and a bare "c" gives ".".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

std::optional<std::array<uint8_t, kRecordSize>> read_cache(const std::string& path) {
  std::string bytes;
  const jsonfile::FileRead read = jsonfile::read_regular_file(path, kRecordSize, bytes);
  switch (read.status) {
    case jsonfile::FileRead::Status::ok:
      break;
    case jsonfile::FileRead::Status::cannot_open:
      // Only a missing file counts as empty; a refused permission, say, is reported.
      if (read.error_number == ENOENT) {
        return std::nullopt;  // nothing cached yet
      }
      throw runtime_failure("cache " + path + ": " + errno_text(read.error_number));
    case jsonfile::FileRead::Status::cannot_read:
      throw runtime_failure("cache " + path + ": " + errno_text(read.error_number));
    case jsonfile::FileRead::Status::not_regular:
      throw usage_error("cache " + path + ": " + read.reason(kRecordSize));
    case jsonfile::FileRead::Status::too_large:
      throw usage_error("cache " + path + " holds " + std::to_string(read.size) + " bytes, not a " +
                        std::to_string(kRecordSize) + "-byte record");
  }
  if (bytes.size() != kRecordSize) {
    throw usage_error("cache " + path + " holds " + std::to_string(bytes.size()) +
                      " bytes, not a " + std::to_string(kRecordSize) + "-byte record");
  }
  std::array<uint8_t, kRecordSize> record{};
  std::memcpy(record.data(), bytes.data(), kRecordSize);
  return record;
}

void write_cache(const std::string& path, const uint8_t* record, std::size_t len) {
  static std::atomic<unsigned> counter{0};
  const std::string directory = directory_of(path);

  // A name of this process's own beside the cache, so that the rename stays in one file system.
  std::string temporary;
  int created = -1;
  // O_EXCL refuses a name already taken, perhaps left by an earlier process with the same pid. The
  // counter then moves on, from "c.tmp.812.0" to "c.tmp.812.1", and being atomic it gives each
  // thread its own name.
  for (int attempt = 0; attempt < 100 && created < 0; ++attempt) {
    temporary = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    created = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (created < 0 && errno != EEXIST) {
      throw runtime_failure("cache " + path + ": cannot create " + temporary + ": " +
                            errno_text(errno));
    }
  }
  if (created < 0) {
    throw runtime_failure("cache " + path +
                          ": cannot create a temporary file beside it: " + errno_text(EEXIST));
  }
  Fd fd(created);
  // Removes the temporary file and returns the exception for the caller to throw. `error` is a
  // copy, so the close and unlink here cannot change the reason reported.
  const auto fail = [&](const std::string& what, int error) {
    if (fd.get() >= 0) {
      fd.close();
    }
    ::unlink(temporary.c_str());
    return runtime_failure("cache " + path + ": " + what + ": " + errno_text(error));
  };

  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd.get(), record + done, len - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk rather than retried
      // forever.
      throw fail("cannot write " + temporary, n < 0 ? errno : ENOSPC);
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename, or a crash could leave the cache's name on a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) {
    throw fail("cannot sync " + temporary, errno);
  }
  if (fd.close() != 0) {
    throw fail("cannot write " + temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    throw fail("cannot rename " + temporary + " over it", errno);
  }
  // The rename is durable only once the directory is.
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // EINVAL is let pass, as some file systems cannot sync a directory. A failure here does not undo
  // the rename: the new record is already in place.
  if (dir.get() < 0 || (::fsync(dir.get()) != 0 && errno != EINVAL)) {
    throw runtime_failure("cache " + path + ": cannot sync its directory " + directory + ": " +
                          errno_text(errno));
  }
}

}  // namespace znehost
