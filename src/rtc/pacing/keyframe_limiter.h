// Spaces the keyframes the viewer forces, per encoder: the first request is
// served at once, further requests within the window (500 ms) are coalesced
// into one deferred keyframe, and a storm (the fourth request within 10 s)
// widens the window to 2 s until the requests calm down. Under the legacy
// keyframe policy every request is served at once.
//
// One per peer. Thread-safe: requests come from the control channel's and
// the RTCP readers' threads, deferred serves from timers of the injected
// clock. Issue functions, timer stops and log lines run with the lock
// released, so an issue function may take the encoder registry's lock (never
// the peer's: the control path requests with it held).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/clock.h"
#include "rtc/pacing/token_bucket_pacer.h"

namespace qv::rtc::pacing {

// An encoder as the limiter knows it: any identity that stays with the
// encoder for its life (the stream's encoder id).
using KeyframeEncoder = std::uint64_t;
// Forces a keyframe of the encoder; false when the encoder could not be
// served (retired).
using KeyframeIssueFunc = std::function<bool(KeyframeEncoder encoder, bool primary)>;

struct KeyframeLimiterCounts {
  std::int64_t requested = 0, immediate = 0, coalesced = 0, served = 0, rejected = 0;
  bool operator==(const KeyframeLimiterCounts&) const = default;
};

struct KeyframeLimiterOptions {
  Clock* clock = nullptr;  // required; outlives the limiter
  // The legacy keyframe policy is in force (the peer passes the process's
  // setting, video::KeyframePolicyLegacyConfigured); empty: never.
  std::function<bool()> legacy;
  LogFn log;  // empty: the process log
};

class KeyframeLimiter {
 public:
  static constexpr std::chrono::milliseconds kWindow{500};
  static constexpr std::chrono::seconds kStormWindow{2};
  static constexpr std::chrono::seconds kStormSpan{10};
  static constexpr std::size_t kStormRequests = 4;
  static constexpr std::chrono::seconds kSummaryInterval{10};

  struct Outcome {
    bool coalesced = false;  // waits for a deferred serve
    bool issued = false;     // a keyframe was forced now
  };

  explicit KeyframeLimiter(KeyframeLimiterOptions options);
  ~KeyframeLimiter();
  KeyframeLimiter(const KeyframeLimiter&) = delete;
  KeyframeLimiter& operator=(const KeyframeLimiter&) = delete;

  // True once the peer is closed: every later request is rejected.
  void SetClosedTest(std::function<bool()> closed);

  Outcome Request(std::optional<KeyframeEncoder> encoder, bool primary, KeyframeIssueFunc issue);
  // The encoder may no longer be served; a deferred serve is cancelled.
  void Retire(KeyframeEncoder encoder);
  // Final: cancels every deferred serve and rejects every later request.
  void Release();
  bool StormActive(KeyframeEncoder encoder) const;
  KeyframeLimiterCounts Snapshot() const;
  bool LegacyPolicy() const;

 private:
  struct Entry {
    std::optional<Clock::MonoTime> last;  // last keyframe issued
    bool pending = false;
    bool pending_primary = false;
    std::unique_ptr<Timer> timer;
    bool armed = false;  // the timer will call
    KeyframeIssueFunc issue;
    std::optional<Clock::MonoTime> last_request;
    std::deque<Clock::MonoTime> recent;  // at most 4, oldest first
    bool storm = false;
  };

  // Notes a request; returns the window and whether the storm line is due.
  std::pair<std::chrono::nanoseconds, bool> NoteRequestLocked(Entry& e, Clock::MonoTime now);
  void ServeDeferred(KeyframeEncoder encoder);
  void MaybeLog();
  void Log(std::string_view line) const;

  Clock& clock_;
  const std::function<bool()> legacy_;
  const LogFn log_;

  mutable std::mutex mu_;
  std::map<KeyframeEncoder, Entry> entries_;       // guarded by mu_
  std::set<KeyframeEncoder> retired_;              // guarded by mu_
  bool released_ = false;                          // guarded by mu_
  std::function<bool()> closed_;                   // guarded by mu_
  KeyframeLimiterCounts counts_;                   // guarded by mu_
  KeyframeLimiterCounts logged_;                   // guarded by mu_
  std::optional<Clock::MonoTime> last_log_;        // guarded by mu_
  std::optional<Clock::MonoTime> last_storm_log_;  // guarded by mu_
};

// What the primary stream offers the viewer's "request_keyframe": its
// current encoder and the repair primitive. The stream implements it.
class PrimaryKeyframeSource {
 public:
  virtual ~PrimaryKeyframeSource() = default;
  // The current primary encoder, or nullopt while there is none.
  virtual std::optional<KeyframeEncoder> PrimaryEncoder() = 0;
  // Makes the encoder's next frame a keyframe (and the stream encode its next
  // capture even when the screen did not change, for the primary); false when
  // the encoder was retired.
  virtual bool ForceKeyframeForRepair(KeyframeEncoder encoder, bool primary) = 0;
};

// The viewer's "request_keyframe": a limited keyframe of the current primary
// encoder; nothing without one. A coalesced request reaches `source` later,
// from the limiter's timer: it must outlive the limiter's Release.
KeyframeLimiter::Outcome RequestPrimaryKeyframe(KeyframeLimiter& limiter,
                                                PrimaryKeyframeSource& source);

// Watches one run of the primary stream for keyframes far more frequent than
// the encoder was configured for, with nobody asking. Owned by the stream's
// task; no lock.
class KeyframeCadenceMonitor {
 public:
  static constexpr int kReportAfter = 2;
  static constexpr std::chrono::seconds kReportInterval{60};

  // 0: the encoder does not say its interval, and nothing is ever reported.
  explicit KeyframeCadenceMonitor(int expected_interval_frames)
      : expected_(expected_interval_frames) {}

  struct Observation {
    int interval_frames = 0;
    int expected_frames = 0;
    int consecutive = 0;
    bool report = false;
  };
  // For each keyframe the run encodes: its index among the run's frames and
  // the peer's count of forced keyframes.
  Observation ObserveKeyframe(std::int64_t frame_index, std::uint64_t requests,
                              Clock::MonoTime now);

 private:
  const int expected_;
  bool primed_ = false;
  std::int64_t last_index_ = 0;
  std::uint64_t last_requests_ = 0;
  int consecutive_ = 0;
  std::optional<Clock::MonoTime> last_report_;
};

}  // namespace qv::rtc::pacing
