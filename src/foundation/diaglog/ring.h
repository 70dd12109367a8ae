// The byte-bounded in-memory ring of finished log lines that snapshots read.
//
// It has its own mutex. In the pipeline it is always taken after sink.mu
// (lineMu → sink.mu → ring), so a caller may hold sink.mu while calling any
// method here; nothing here calls out while holding the ring's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace qv::diaglog {

class RingBuffer {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Each line costs its length plus one byte for the newline a snapshot adds.
  explicit RingBuffer(std::int64_t max_bytes) : max_(max_bytes) {}
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Appends `line` (without its newline), then drops the oldest lines while
  // over budget. The newest line always stays, even when it alone is larger.
  void Add(Time t, std::string line);

  // The lines stamped at or after `since` (Time{} means no lower bound),
  // oldest first, each followed by "\n". With a budget above zero, lines are
  // taken from the newest back until the next would push the total over it;
  // the newest line that qualifies is always taken.
  std::string Read(Time since, std::int64_t budget) const;

  // Bytes held, counted as Add counts them.
  std::int64_t Size() const;
  std::size_t Len() const;

 private:
  struct Entry {
    Time t;
    std::string line;
  };

  mutable std::mutex mu_;
  const std::int64_t max_;
  std::int64_t size_ = 0;      // guarded by mu_
  std::deque<Entry> entries_;  // guarded by mu_; oldest first
};

}  // namespace qv::diaglog
