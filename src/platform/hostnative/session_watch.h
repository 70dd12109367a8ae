// The console session as the desktop reports it: whether it is on the
// console and locked, how many displays are active, and its lock, unlock,
// activation and sleep events. Nothing in this build calls these; they stand
// ready for a banner or a lock gate that needs them.
//
// The logind form (NewLogindSessionWatch) reads this login session's
// properties and signals on the system bus; ScriptedSessionWatch answers what
// a test sets.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "platform/capture/display_list.h"

namespace qv::platform {

enum class SessionEvent {
  kScreenLocked = 1,
  kScreenUnlocked = 2,
  kSessionResignedActive = 3,
  kSessionBecameActive = 4,
  kScreensSlept = 5,  // no source on this platform: never reported
  kScreensWoke = 6,   // no source on this platform: never reported
  kWillSleep = 7,
  kDidWake = 8,
};

std::string_view SessionEventName(SessionEvent event);

struct ConsoleState {
  bool read = false;   // the session could be read; otherwise the rest is the default
  bool locked = true;  // counts as locked while unknown
  bool on_console = false;
  bool operator==(const ConsoleState&) const = default;
};

// Thread-safe.
class SessionWatch {
 public:
  virtual ~SessionWatch() = default;
  virtual bool OnConsole() = 0;
  virtual ConsoleState State() = 0;
  // Active displays; 0 when they cannot be listed.
  virtual int DisplayCount() = 0;
  // Starts reporting events to `handler`, on the watch's own task, in the
  // order the session sent them. The first call subscribes; later calls only
  // replace the handler. The subscription is in place when this returns.
  virtual Result<void> Watch(std::function<void(SessionEvent)> handler) = 0;
};

// `displays` lists the active displays (may be null: DisplayCount is 0).
std::unique_ptr<SessionWatch> NewLogindSessionWatch(std::unique_ptr<DisplayList> displays);

class ScriptedSessionWatch final : public SessionWatch {
 public:
  void Set(ConsoleState state, int displays) {
    std::lock_guard lock(mu_);
    state_ = state;
    displays_ = displays;
  }
  // Delivers `event` to the handler on the caller's thread, as the watch's
  // task would.
  void Emit(SessionEvent event) {
    std::function<void(SessionEvent)> handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (handler) handler(event);
  }

  // SessionWatch:
  bool OnConsole() override { return State().on_console; }
  ConsoleState State() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  int DisplayCount() override {
    std::lock_guard lock(mu_);
    return displays_;
  }
  Result<void> Watch(std::function<void(SessionEvent)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    return {};
  }

 private:
  std::mutex mu_;
  ConsoleState state_;                         // guarded by mu_
  int displays_ = 1;                           // guarded by mu_
  std::function<void(SessionEvent)> handler_;  // guarded by mu_
};

}  // namespace qv::platform
