#include "webrtc/secureswitch/secure_watch.h"

#include <condition_variable>
#include <exception>

#include "core/log.h"

namespace qv::webrtc::secureswitch {

WatchSteps::WatchSteps(Clock& clock, SecureSwitch& sw, std::string_view kind,
                       WatchSettings settings, const WatchHooks& hooks)
    : clock_(clock), sw_(sw), kind_(NormalizeKind(kind)), settings_(settings), hooks_(hooks) {}

bool WatchSteps::Tick() {
  if (hooks_.closed && hooks_.closed()) return false;
  const bool locked = hooks_.locked && hooks_.locked().value_or(false);
  const auto now = clock_.Monotonic();
  if (kind_ == "service") return TickService(locked, now);
  if (kind_ == "session") return TickSession(locked, now);
  return false;
}

bool WatchSteps::TickService(bool locked, Clock::MonoTime now) {
  if (!sw_.IsAway()) return false;
  if (locked) {
    unlocked_since_.reset();
    return true;
  }
  if (!unlocked_since_) unlocked_since_ = now;
  if (now - *unlocked_since_ < settings_.unlocked_dwell || sw_.HintOutstanding()) return true;
  // No capture-source facts are reported here, so the probe decides.
  sw_.NoteHint("session", "");
  if (hooks_.send_hint && hooks_.send_hint("session", "user_desktop")) {
    log::Print("[SECSWITCH] user desktop back: hint session");
  } else {
    sw_.DropHint("session");
  }
  return true;
}

bool WatchSteps::TickSession(bool locked, Clock::MonoTime now) {
  const std::string variant = hooks_.variant ? hooks_.variant() : std::string();
  if (variant.empty()) return false;
  if (locked) {
    unlocked_since_.reset();
    resumed_ = false;
    if (!locked_since_) locked_since_ = now;
    if (hinted_ || now - *locked_since_ < settings_.locked_dwell) return true;
    sw_.NoteHint("service", variant);
    if (hooks_.send_hint && hooks_.send_hint("service", "secure_desktop")) {
      log::Printf("[SECSWITCH] secure desktop on «Приложение» (%s): hint service", variant);
      hinted_ = true;
    } else {
      sw_.DropHint("service");
    }
    return true;
  }
  if (!unlocked_since_) unlocked_since_ = now;
  if (!resumed_ && now - *unlocked_since_ >= settings_.unlocked_dwell && hooks_.ended_fast &&
      hooks_.ended_fast()) {
    if (hooks_.resume) hooks_.resume();
    resumed_ = true;
  }
  hinted_ = false;
  locked_since_.reset();
  return true;
}

SecureWatch::SecureWatch(Clock& clock, SecureSwitch& sw, WatchHooks hooks, WatchSettings settings)
    : clock_(clock), sw_(sw), hooks_(std::move(hooks)), settings_(settings) {}

SecureWatch::~SecureWatch() { Stop(); }

bool SecureWatch::Start(std::string_view capture_source) {
  bool expected = false;
  if (!watching_.compare_exchange_strong(expected, true)) return false;
  std::lock_guard lock(mu_);
  // A task that ended on its own is joined before the next one starts.
  if (thread_.joinable()) thread_.join();
  thread_ = std::jthread(
      [this, kind = std::string(capture_source)](std::stop_token st) { Run(st, kind); });
  return true;
}

void SecureWatch::Stop() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void SecureWatch::Run(std::stop_token st, std::string kind) {
  try {
    WatchSteps steps(clock_, sw_, kind, settings_, hooks_);
    std::mutex mu;
    std::condition_variable_any cv;
    while (!st.stop_requested() && steps.Tick()) {
      std::unique_lock lock(mu);
      WaitFor(clock_, lock, cv, st, settings_.tick, [] { return false; });
    }
  } catch (const std::exception& e) {
    log::Printf("[SECSWITCH] watcher panic: %s", std::string(e.what()));
  } catch (...) {
    log::Print("[SECSWITCH] watcher panic: unknown");
  }
  watching_.store(false);
}

}  // namespace qv::webrtc::secureswitch
