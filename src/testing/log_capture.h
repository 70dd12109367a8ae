// The process log's lines, captured for the life of a test's object: the
// previous output is restored when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace qv::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Every line, one after another, as the log wrote them.
  std::string Text() const;
  // How many lines hold `text`, and whether any does.
  int Count(std::string_view text) const;
  bool Has(std::string_view text) const { return Count(text) > 0; }
  // Waits in real time, at most `bound`, until `n` lines hold `text`.
  bool Await(std::string_view text, int n = 1,
             std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  int CountLocked(std::string_view text) const;

  log::Output previous_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace qv::test
