// System notifications: the desktop's notification support (Notifier) and
// the queue that feeds it from any thread (SystemNotifier).
//
// LibnotifyNotifier (libnotify_notifier.h) talks to the desktop's
// notification server; RecordingNotifier (fake_notifier.h) records what it
// was asked to show.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace qv::platform {

// The desktop's notification support. Called from one task (the
// SystemNotifier's) only.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<void> Initialize() = 0;
  // Whether this process may show notifications.
  virtual Result<bool> Authorize() = 0;
  // `body` is plain text; the implementation escapes it for the server.
  virtual Result<void> Send(const std::string& id, const std::string& title,
                            const std::string& subtitle, const std::string& body) = 0;
};

// "quorvane-" and 24 lowercase hexadecimal digits from the system's secure
// random source.
std::string NewNotificationId();

// Shows notices in order on a task of its own, started once by Start. The
// desktop's support is initialised and authorisation asked on the first
// notice only; when either fails, notifications stay off for the rest of the
// process and each notice is logged as not shown. At most kQueueCapacity
// notices wait while one is being shown; a further one is dropped with its
// log line. Show never blocks and may be called from any thread, also before
// Start. The task ends when the object is destroyed.
class SystemNotifier {
 public:
  static constexpr std::size_t kQueueCapacity = 16;

  explicit SystemNotifier(std::unique_ptr<Notifier> notifier);
  ~SystemNotifier();
  SystemNotifier(const SystemNotifier&) = delete;
  SystemNotifier& operator=(const SystemNotifier&) = delete;

  void Start();
  void Show(std::string title, std::string text);

 private:
  struct Notice {
    std::string title;
    std::string text;
  };
  enum class State { kUndecided, kOn, kOff };

  void Run(std::stop_token stop);
  void Deliver(const Notice& notice);

  const std::unique_ptr<Notifier> notifier_;
  State state_ = State::kUndecided;  // the task's own
  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<Notice> queue_;  // guarded by mu_
  std::jthread task_;
};

}  // namespace qv::platform
