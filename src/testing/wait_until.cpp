#include "testing/wait_until.h"

#include <thread>

namespace qv::test {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound,
               std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    // Polling the condition between checks; the bound above limits it.
    std::this_thread::sleep_for(interval);
  }
  return condition();
}

}  // namespace qv::test
