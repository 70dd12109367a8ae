// The one GLib main-loop thread of the WebRTC stack. libnice runs its sockets,
// timers and signals here, and the agents run their own work here, so an
// agent's state needs no lock against libnice. Shared by every agent through
// std::shared_ptr; the last owner stops and joins the thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/error.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace qv::rtc::ice {

class EventLoop {
 public:
  // Starts the thread ("qv-ice") running a fresh GMainContext.
  static Result<std::shared_ptr<EventLoop>> Create();

  // Stops the loop and joins the thread: the running task finishes, work
  // still queued may or may not run, nothing runs after the return. Released
  // from inside one of its own tasks, it cannot join itself: the thread is
  // detached and ends on its own.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs fn on the loop thread, after what was posted before. False once the
  // loop is stopping; fn is then dropped. Thread-safe.
  bool Post(std::function<void()> fn);

  // True on the loop thread.
  bool IsCurrent() const { return std::this_thread::get_id() == thread_id_; }

  GMainContext* Context() const { return context_; }

 private:
  EventLoop();

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;
  std::atomic<bool> stopping_{false};
};

}  // namespace qv::rtc::ice
