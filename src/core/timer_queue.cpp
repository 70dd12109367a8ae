#include "core/timer_queue.h"

#include <thread>

namespace qv::internal {

MonoTime AddClamped(MonoTime t, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return t;
  if (d > MonoTime::max() - t) return MonoTime::max();
  return t + d;
}

struct TimerQueue::Entry {
  explicit Entry(std::function<void()> f) : fn(std::move(f)) {}

  const std::function<void()> fn;
  std::optional<Key> key;  // set while pending; guarded by mu_
  bool running = false;    // guarded by mu_
  std::thread::id runner;  // guarded by mu_
};

class TimerQueue::Handle final : public Timer {
 public:
  Handle(std::shared_ptr<TimerQueue> queue, std::shared_ptr<Entry> entry)
      : queue_(std::move(queue)), entry_(std::move(entry)) {}
  ~Handle() override { queue_->Stop(entry_); }

  // Timer:
  bool Stop() override { return queue_->Stop(entry_); }
  bool Reset(std::chrono::nanoseconds d) override { return queue_->Reset(entry_, d); }

 private:
  const std::shared_ptr<TimerQueue> queue_;
  const std::shared_ptr<Entry> entry_;
};

std::unique_ptr<Timer> TimerQueue::Arm(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>(std::move(fn));
  {
    std::lock_guard lock(mu_);
    InsertLocked(entry, d);
  }
  return std::make_unique<Handle>(shared_from_this(), std::move(entry));
}

std::size_t TimerQueue::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::optional<MonoTime> TimerQueue::NextDeadlineLocked() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.begin()->first.first;
}

void TimerQueue::InsertLocked(const std::shared_ptr<Entry>& entry, std::chrono::nanoseconds d) {
  const Key key{AddClamped(NowLocked(), d), next_seq_++};
  entry->key = key;
  auto it = pending_.emplace(key, entry).first;
  OnArmedLocked(it == pending_.begin());
}

bool TimerQueue::Stop(const std::shared_ptr<Entry>& entry) {
  std::unique_lock lock(mu_);
  bool prevented = false;
  if (entry->key) {
    pending_.erase(*entry->key);
    entry->key.reset();
    prevented = true;
  }
  // From inside its own callback there is nothing to wait for but our caller.
  if (entry->running && entry->runner != std::this_thread::get_id()) {
    callback_returned_.wait(lock, [&] { return !entry->running; });
  }
  return prevented;
}

bool TimerQueue::Reset(const std::shared_ptr<Entry>& entry, std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  bool replaced = false;
  if (entry->key) {
    pending_.erase(*entry->key);
    entry->key.reset();
    replaced = true;
  }
  InsertLocked(entry, d);
  return replaced;
}

bool TimerQueue::RunNextDueLocked(std::unique_lock<std::mutex>& lock, MonoTime until) {
  if (pending_.empty() || pending_.begin()->first.first > until) return false;
  auto node = pending_.extract(pending_.begin());
  std::shared_ptr<Entry> entry = std::move(node.mapped());
  entry->key.reset();
  entry->running = true;
  entry->runner = std::this_thread::get_id();
  BeforeRunLocked(node.key().first);

  lock.unlock();
  entry->fn();
  lock.lock();

  entry->running = false;
  callback_returned_.notify_all();
  if (entry.use_count() == 1) {
    // The handle is gone and nothing rearmed the timer: we hold the last
    // reference, and the callback's captures must not be destroyed under mu_
    // (their destructors may well use this clock).
    lock.unlock();
    entry.reset();
    lock.lock();
  }
  return true;
}

}  // namespace qv::internal
