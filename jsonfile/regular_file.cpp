/*
 * Loads a whole file into a string, or says why not. read_regular_file() opens, checks the type,
 * then the size, and reads to end of file; the first step that fails ends the call with a status,
 * and that status decides which other field of the result is filled. reason() words it afterwards
 * and must be given the same limit again, as the result does not keep it. On every failure the
 * text is left empty.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace jsonfile {

namespace {

FileRead failed(FileRead::Status status, int error_number) {
  FileRead result;
  result.status = status;
  result.error_number = error_number;
  return result;
}

}  // namespace

const char* not_regular_kind(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "is a directory";
  }
  if (S_ISFIFO(mode)) {
    return "is a FIFO";
  }
  if (S_ISCHR(mode)) {
    return "is a character device";
  }
  if (S_ISBLK(mode)) {
    return "is a block device";
  }
  if (S_ISSOCK(mode)) {
    return "is a socket";
  }
  return "is not a regular file";
}

std::string FileRead::reason(std::size_t max_bytes) const {
  switch (status) {
    case Status::ok:
      return {};
    case Status::cannot_open:
      return std::string("cannot open: ") + std::strerror(error_number);
    case Status::not_regular:
      return std::string(kind) + ", not a regular file";
    case Status::too_large:
      return "larger than " + std::to_string(max_bytes) + " bytes";
    case Status::cannot_read:
      return std::string("cannot read: ") + std::strerror(error_number);
  }
  return {};
}

FileRead read_regular_file(const std::string& path, std::size_t max_bytes, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return failed(FileRead::Status::cannot_open, errno);
  }
  // Closes the descriptor on every return below; the results are built first, so errno is taken
  // before close() can change it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return failed(FileRead::Status::cannot_read, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    FileRead result;
    result.status = FileRead::Status::not_regular;
    result.kind = not_regular_kind(st.st_mode);
    return result;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    FileRead result;
    result.status = FileRead::Status::too_large;
    result.size = static_cast<std::uintmax_t>(st.st_size);
    return result;
  }
  // Up to one byte past the limit, which tells a file that grew since fstat() from one that fits.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      // With a limit of 10 and a file of 4 bytes that keeps growing, the buffer goes 5, 10, 11;
      // filling the 11th byte proves the file too large, and the size reported is then only what
      // was read.
      if (text.size() > max_bytes) {
        FileRead result;
        result.status = FileRead::Status::too_large;
        result.size = got;
        text.clear();
        return result;
      }
      // The buffer is at most max_bytes here, so it gains at least one byte: a zero-length read
      // would return 0 and pass for end of file.
      text.resize(std::min(max_bytes + 1, text.size() * 2));
    }
    const ssize_t n = ::read(fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error_number = errno;
      text.clear();
      return failed(FileRead::Status::cannot_read, error_number);
    }
    if (n == 0) {
      text.resize(got);
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace jsonfile
