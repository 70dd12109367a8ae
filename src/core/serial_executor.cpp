#include "core/serial_executor.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <utility>

namespace qv {

struct SerialExecutor::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  bool closed = false;                      // guarded by mu

  void Run() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [this] { return closed || !tasks.empty(); });
      if (tasks.empty()) return;  // closed and drained
      std::function<void()> task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before we lock again
      lock.lock();
    }
  }
};

SerialExecutor::SerialExecutor(std::string name) : queue_(std::make_shared<Queue>()) {
  thread_ = std::thread([queue = queue_] { queue->Run(); });
  thread_id_ = thread_.get_id();
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialExecutor::~SerialExecutor() {
  if (IsCurrent()) {
    {
      std::lock_guard lock(queue_->mu);
      queue_->closed = true;
    }
    // The thread holds the queue and ends after the tasks already posted.
    std::lock_guard lock(join_mu_);
    thread_.detach();
    return;
  }
  Close();
}

bool SerialExecutor::Post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->closed) return false;
    queue_->tasks.push_back(std::move(task));
  }
  queue_->cv.notify_one();
  return true;
}

void SerialExecutor::Close() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
  }
  queue_->cv.notify_one();
  if (IsCurrent()) return;
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qv
