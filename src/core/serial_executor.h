// Runs short tasks one at a time, in order, on one thread of its own.
#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qv {

// The executor an object runs its short work on (an offer, an answer, an
// upload completion, a listener call handed out of a lock). Tasks run one at a
// time in post order, on the executor's own thread; Post never runs a task
// inline. Thread-safe.
//
// Close stops new posts (Post then returns false), lets the tasks already
// posted run, and joins the thread; destruction closes. Called from one of its
// own tasks, Close cannot wait for itself: it refuses later posts and returns,
// and the thread ends after the queue drains.
class SerialExecutor {
 public:
  // `name` names the thread (the first 15 bytes), for debuggers and crash logs.
  explicit SerialExecutor(std::string name = "qv-serial");
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  bool Post(std::function<void()> task);

  // True on the executor's thread, i.e. inside one of its tasks.
  bool IsCurrent() const { return std::this_thread::get_id() == thread_id_; }

  void Close();

 private:
  struct Queue;

  const std::shared_ptr<Queue> queue_;  // shared with the thread, which may outlive us
  std::mutex join_mu_;
  std::thread thread_;  // guarded by join_mu_
  std::thread::id thread_id_;
};

}  // namespace qv

// Debug-only check that the caller runs on `executor`.
#ifdef NDEBUG
#define QV_DCHECK_ON(executor) static_cast<void>(sizeof(&(executor)))
#else
#define QV_DCHECK_ON(executor) assert((executor).IsCurrent())
#endif
