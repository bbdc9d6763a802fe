// Captures what is written to std::cout while it lives.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// Swaps the stream buffer of std::cout for its own string buffer and puts the old one back on
// destruction, so nested captures must end in reverse order.
class StdoutCapture {
 public:
  StdoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(old_); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const { return buffer_.str(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

 private:
  // Declared before old_, whose initialiser already hands this buffer to std::cout.
  std::ostringstream buffer_;
  std::streambuf* old_;
};

}  // namespace testing_support
