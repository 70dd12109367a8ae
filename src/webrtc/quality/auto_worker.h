// Automatic targets on their way to the encoder. Only the newest target
// waits (a newer offer overwrites one not yet started), one worker runs at a
// time, and after the encoder was rebuilt a target waits 3 s when it lowers
// the bitrate and 10 s when it raises it, so that the automatic side cannot
// turn into a stream of rebuilds (each one a keyframe).
//
// Thread-safe. Lock order: the worker's lock before the controller's; the
// last-rebuild reader is called under the worker's lock, the target is
// executed with no lock of the worker held.
//
// A viewer's request for an automatic mode rides on a target: while the
// request is admitted (its configuration stored) the loop's offers are
// collected into it, and when it closes the request takes over whatever
// target is then waiting, so the worker answers it once that target is
// applied. The worker keeps which requests wait for such an answer, so a
// copy of one gets none of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/serial_executor.h"
#include "webrtc/quality/quality_arbiter.h"

namespace qv::webrtc {

// The viewer request a target answers, and the reason its answer gives.
struct AutoRequest {
  QualityAnswerKey key;
  std::string reason;
  bool operator==(const AutoRequest&) const = default;
};

struct AutoTarget {
  std::int64_t bps = 0;
  int fps = 0;
  double scale = 0;
  bool down = false;  // lowers the bitrate in force
  std::optional<AutoRequest> request = std::nullopt;
  bool operator==(const AutoTarget&) const = default;
};

inline constexpr std::chrono::seconds kAutoSpacingDown{3};
inline constexpr std::chrono::seconds kAutoSpacingUp{10};

class AutoQualityWorker {
 public:
  // Runs a task; false when it cannot (it is then dropped).
  using Runner = std::function<bool(std::function<void()>)>;
  struct Env {
    Clock* clock = nullptr;  // required
    // When the primary encoder was last rebuilt; none: never.
    std::function<std::optional<Clock::MonoTime>()> last_rebuild;
    // Applies one target; called on the runner, never under the worker's
    // lock.
    std::function<void(const AutoTarget&)> execute;
    // Where the worker runs; empty: a thread of the worker's own.
    Runner run;
  };
  explicit AutoQualityWorker(Env env);
  ~AutoQualityWorker();
  AutoQualityWorker(const AutoQualityWorker&) = delete;
  AutoQualityWorker& operator=(const AutoQualityWorker&) = delete;

  // Offers a target; one with a non-positive value is ignored. While a
  // request is admitted its values go to that request instead.
  void Offer(const AutoTarget& target);
  // Drops the waiting target (a target being applied goes on; its fence
  // decides) and returns its request, whose claim is released.
  std::optional<AutoRequest> DropPending();

  // Claims a request that waits for an automatic answer; false when a
  // request with the same key already waits.
  bool Claim(const QualityAnswerKey& key);
  // The request was answered.
  void Release(const QualityAnswerKey& key);

  // Opens the admission of a claimed request (one at a time: requests are
  // handled one by one).
  void BeginAdmission(AutoRequest request);
  struct AdmissionEnd {
    bool scheduled = false;    // the worker answers the request later
    bool invalidated = false;  // ownership moved or the worker closed
    // An earlier request whose waiting target this one took over.
    std::optional<AutoRequest> displaced;
  };
  // Closes the admission. The request takes over the values offered while it
  // was admitted, else those of the waiting target; without either, or when
  // `invalidated`, nothing is scheduled and its claim is released.
  AdmissionEnd EndAdmission(bool invalidated);
  // Drops the waiting target, stops the timer and waits for a target being
  // applied. Later offers are ignored. Idempotent.
  void Close();

  std::optional<AutoTarget> pending() const;
  // When the waiting target is due (none: nothing waits).
  std::optional<Clock::MonoTime> due() const;

 private:
  Clock::MonoTime DueLocked(const AutoTarget& t) const;
  void ArmLocked(Clock::MonoTime due);
  // The waiting target is due now: the caller kicks the worker after the
  // lock. Otherwise the timer is armed.
  bool DueNowLocked();
  static std::string InflightKey(const QualityAnswerKey& key);
  // Starts the worker when none runs and a target waits.
  void Kick();
  void Run();

  Env env_;
  Clock& clock_;
  std::unique_ptr<SerialExecutor> own_;  // when no runner was given
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                       // guarded by mu_
  bool running_ = false;                      // guarded by mu_
  std::optional<AutoTarget> pending_;         // guarded by mu_
  std::optional<AutoTarget> admitting_;       // guarded by mu_
  std::set<std::string> inflight_;            // guarded by mu_
  std::unique_ptr<Timer> timer_;              // guarded by mu_
  std::optional<Clock::MonoTime> timer_due_;  // guarded by mu_
};

}  // namespace qv::webrtc
