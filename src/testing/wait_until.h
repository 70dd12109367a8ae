// Bounded waiting on a condition that no one signals (a file appearing, a
// lock taken by another process, a counter moved by another thread).
#pragma once

#include <chrono>
#include <functional>

namespace qv::test {

// Checks `condition` until it holds or `bound` has passed (real time),
// checking again every `interval`. Answers whether it held. The condition
// is checked once more at the end, so a bound of zero checks once.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(2));

}  // namespace qv::test
