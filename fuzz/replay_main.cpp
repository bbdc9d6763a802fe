// Replays fuzz inputs through a fuzz target without libFuzzer: every regular file named on the
// command line, or found directly in a directory named there, is read and handed to
// LLVMFuzzerTestOneInput() once, in name order. A broken invariant aborts, as under the fuzzer.
//
//   fuzz_process CORPUS_DIR_OR_FILE...
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

namespace {

// The files an argument names: itself, or the regular files directly inside it, sorted.
bool collect(const fs::path& arg, std::vector<fs::path>& files, std::string& error) {
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) {
    files.push_back(arg);
    return true;
  }
  if (!fs::is_directory(arg, ec)) {
    error = arg.string() + ": not a file or directory";
    return false;
  }
  std::vector<fs::path> found;
  for (fs::directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      found.push_back(it->path());
    }
  }
  if (ec) {
    error = arg.string() + ": " + ec.message();
    return false;
  }
  if (found.empty()) {
    error = arg.string() + ": no inputs in the directory";
    return false;
  }
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

bool read_file(const fs::path& path, std::vector<uint8_t>& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path.string() + ": cannot open: " + std::strerror(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = path.string() + ": read failed";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "replay";
  if (argc < 2) {
    std::fprintf(stderr, "%s: no inputs: give corpus directories or input files\n", program);
    return 2;
  }
  std::vector<fs::path> files;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], files, error)) {
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      return 1;
    }
  }
  for (const fs::path& file : files) {
    std::vector<uint8_t> bytes;
    if (!read_file(file, bytes, error)) {
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      return 1;
    }
    // A copy in a buffer of exactly the input's size, never null (as libFuzzer hands them), so
    // that a read past its end is caught under AddressSanitizer.
    std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    LLVMFuzzerTestOneInput(input.get(), bytes.size());
  }
  std::fprintf(stderr, "%s: replayed %zu inputs\n", program, files.size());
  return 0;
}
