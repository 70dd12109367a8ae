// The H.264 policy of one approved grant: whether the grant is still alive,
// whether the session must stay on software encoding, and whether the
// hardware encoder was quarantined after a terminal failure. Codec
// negotiation and the stream producers consult it before they build or
// publish an H.264 encoder; the signaling client and the access grants make
// one per grant and revoke it when the grant ends.
//
// A caller reads the revision with Snapshot, does its slow work unlocked,
// and then publishes through WithCurrent: a quarantine or a revocation in
// between changes the revision and the publication is refused. The
// revision starts at 0 and grows by one on the first quarantine and by one
// on the first revocation, so it is never above 2.
//
// Thread-safe: any thread may call any method at any time. Lock order is
// commit_mu_ before state_mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/done_signal.h"
#include "core/error.h"
#include "video/telemetry/media_observation.h"

namespace qv::video {

struct H264SessionSnapshot {
  bool active = false;
  bool software_only = false;  // a software-only session, or hardware quarantined
  bool quarantined = false;
  std::string quarantine_cause;
  std::uint64_t revision = 0;

  friend bool operator==(const H264SessionSnapshot&, const H264SessionSnapshot&) = default;
};

class H264SessionPolicy {
 public:
  // Prefer NewH264SessionPolicy. Takes the next diagnostic session id of the
  // process (the first policy gets 1).
  explicit H264SessionPolicy(bool software_only);
  H264SessionPolicy(const H264SessionPolicy&) = delete;
  H264SessionPolicy& operator=(const H264SessionPolicy&) = delete;

  // The answers of a grant without a policy: inactive, a done signal that
  // never fires, id 0, the zero snapshot, and nothing to revoke, quarantine,
  // commit or observe. Shared and immutable in effect.
  static H264SessionPolicy& Absent();

  // True from construction until the first Revoke.
  bool IsActive() const { return active_.load(std::memory_order_acquire); }
  // Closed once, by the first Revoke.
  DoneSignal& Done() { return done_; }
  std::uint64_t DiagnosticSessionID() const { return diagnostic_session_id_; }
  H264SessionSnapshot Snapshot() const;

  // Ends the grant: clears the active flag on every call; the first call
  // also closes Done and raises the revision. Never blocks for long, so it
  // may be called under the caller's own state lock.
  void Revoke();

  // Quarantines the hardware H.264 encoders of the session after a terminal
  // failure. True only for the call that quarantined; the first reason
  // stays. Waits for a running commit. A revoked policy can still be
  // quarantined.
  bool QuarantineHardware(std::string_view reason);

  // Runs `commit` (when given) while the policy is active and its revision
  // is still `revision`, serialised with other commits and quarantines.
  // Returns false when the policy was no longer current (and nothing ran),
  // true when it was current and the commit succeeded or there was none, and
  // the commit's error, which also means it was current and ran. `commit`
  // must not call QuarantineHardware or WithCurrent of this policy. A Revoke
  // may happen while it runs; the commit still completes.
  Result<bool> WithCurrent(std::uint64_t revision,
                           const std::function<Result<void>()>& commit = {});

  // The monitor's media-write observation, created on first use; null for
  // the absent policy.
  std::shared_ptr<video::MonitorMediaObservation> MonitorMediaObservation(int monitor_id);
  // The session's media-write observations under its diagnostic id.
  SessionMediaObservationSnapshot MediaObservations() const;

 private:
  struct AbsentTag {};
  explicit H264SessionPolicy(AbsentTag);

  const bool absent_ = false;
  const std::uint64_t diagnostic_session_id_;
  SessionMediaObservation media_observation_;
  std::atomic<bool> active_{false};
  const bool software_only_;
  DoneSignal done_;
  std::once_flag revoke_once_;

  mutable std::mutex state_mu_;
  bool quarantined_ = false;    // guarded by state_mu_
  std::string quarantine_why_;  // guarded by state_mu_
  std::uint64_t revision_ = 0;  // guarded by state_mu_

  std::mutex commit_mu_;  // serialises commits and quarantines
};

// A new active policy for one grant.
std::shared_ptr<H264SessionPolicy> NewH264SessionPolicy(bool software_only);

// The policy, or the absent policy when `policy` is null: lets a caller that
// may hold no policy ask it anyway and get the absent answers.
H264SessionPolicy& PolicyOrAbsent(const std::shared_ptr<H264SessionPolicy>& policy);

}  // namespace qv::video
