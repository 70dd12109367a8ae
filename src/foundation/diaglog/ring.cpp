#include "foundation/diaglog/ring.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qv::diaglog {
namespace {

std::int64_t Cost(const std::string& line) { return static_cast<std::int64_t>(line.size()) + 1; }

}  // namespace

void RingBuffer::Add(Time t, std::string line) {
  std::lock_guard lock(mu_);
  size_ += Cost(line);
  entries_.push_back(Entry{t, std::move(line)});
  // A deque drops its front without moving the rest.
  while (size_ > max_ && entries_.size() > 1) {
    size_ -= Cost(entries_.front().line);
    entries_.pop_front();
  }
}

std::string RingBuffer::Read(Time since, std::int64_t budget) const {
  std::lock_guard lock(mu_);
  const bool bounded_below = since != Time{};
  std::vector<const std::string*> taken;  // newest first
  std::int64_t total = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // Stamps need not rise along the ring (a clock step back, a late
    // summary), so an early entry is skipped, never a reason to stop.
    if (bounded_below && it->t < since) continue;
    total += Cost(it->line);
    if (budget > 0 && total > budget && !taken.empty()) break;
    taken.push_back(&it->line);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    out += **it;
    out += '\n';
  }
  return out;
}

std::int64_t RingBuffer::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::size_t RingBuffer::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qv::diaglog
