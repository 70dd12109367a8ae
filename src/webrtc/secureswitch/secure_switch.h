// The secure-desktop switch of one approved session: which capture source
// was last suggested to the viewer ("capture_source_hint") while the screen
// locked or came back, whether the viewer's selection answers that hint,
// and the fast-mode variant to come back to. Shared by every peer of the
// session (a source switch that restarts the media gets a new peer) and by
// the capture-source selection. Thread-safe; nothing is called under its
// lock but the clock.
//
// The watch that polls the lock state (secure_watch.h) runs only with a
// desktop backend and capture sources offered; this host has no desktop
// backend, so peers never start it and the record stays empty (the
// selection still classifies).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/json.h"

namespace qv::webrtc::secureswitch {

inline constexpr std::chrono::seconds kHintWindow{10};

// "console" and "session" stand for themselves; anything else is "service".
std::string_view NormalizeKind(std::string_view kind);

// {"type":"capture_source_hint","source",...,"reason",...}.
std::string CaptureSourceHintMessage(std::string_view source, std::string_view reason);

class SecureSwitch {
 public:
  explicit SecureSwitch(Clock& clock) : clock_(clock) {}

  void NoteHint(std::string_view source, std::string_view variant);
  void DropHint(std::string_view source);
  // A selection is being carried out, or a hint is at most 10 s old.
  bool HintOutstanding() const;
  // The viewer selected `target`: true when that answers the outstanding
  // hint (automatic); otherwise the whole state is forgotten.
  bool ClassifySelect(std::string_view target);
  void Settle(std::string_view target, bool automatic, bool accepted);
  bool IsAway() const;
  // Whether the next "session" peer restores the operator's normal variant
  // (once).
  bool TakeRestoreNormal();

 private:
  bool OutstandingLocked() const;
  void ClearLocked();

  Clock& clock_;
  mutable std::mutex mu_;
  std::string hint_;             // guarded by mu_
  Clock::WallTime hint_at_{};    // guarded by mu_
  std::string hint_variant_;     // guarded by mu_
  bool inflight_ = false;        // guarded by mu_
  bool away_ = false;            // guarded by mu_
  std::string variant_;          // guarded by mu_
  bool restore_normal_ = false;  // guarded by mu_
};

}  // namespace qv::webrtc::secureswitch
