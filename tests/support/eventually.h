// Waiting for a condition that another thread or process makes true, by a deadline.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Waits until `condition()` holds, up to `timeout_ms`; false when it did not hold in time.
template <class Condition>
bool eventually(Condition condition, int timeout_ms = 2000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_support
