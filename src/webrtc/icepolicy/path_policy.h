// The path policy: a per-session bitrate ceiling that the service sets for
// a direct and for a relayed ICE path. The peer applies the ceiling of the
// path in use to the primary stream and every monitor stream, re-applies it
// when the policy or the path changes, reports it in "quality_status" and
// acknowledges every applied policy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/serial_executor.h"

namespace qv::webrtc::icepolicy {

struct PathPolicy {
  std::uint64_t version = 0;  // higher is newer
  std::int64_t relay_kbps = 0;
  std::int64_t direct_kbps = 0;
};

enum class PathKind { kUnknown = 0, kDirect = 1, kRelay = 2 };
std::string_view PathKindText(PathKind kind);  // "unknown", "direct", "relay"

inline constexpr std::int64_t kMinCeilingKbps = 100;
inline constexpr std::int64_t kMaxCeilingKbps = 100000;

// The direct figure on a direct path, else the relayed one (also while the
// path is unknown); 0 or below: no ceiling (0); else within [100, 100000].
std::int64_t CeilingKbps(const PathPolicy& policy, PathKind path);

struct PathSnapshot {
  std::uint64_t version = 0;
  PathKind path = PathKind::kUnknown;
  std::int64_t ceiling_kbps = 0;
  friend bool operator==(const PathSnapshot&, const PathSnapshot&) = default;
};

// The policy, the path and the ceiling. Thread-safe; Bps is read without a
// lock by the encoder, quality and pacer paths.
class PathCeilingState {
 public:
  struct PolicyResult {
    bool applied = false;
    bool same_version = false;
    bool bps_changed = false;
  };
  struct PathResult {
    bool changed = false;
    bool bps_changed = false;
    bool has_policy = false;
  };
  PolicyResult SetPolicy(const PathPolicy& policy);
  PathResult SetPath(PathKind path);
  std::optional<PathSnapshot> Snapshot() const;
  // The ceiling in bits per second; 0: none.
  std::int64_t Bps() const { return bps_->load(); }
  // The same figure, for a reader that may outlive this state (the pacer).
  std::shared_ptr<std::atomic<std::int64_t>> SharedBps() const { return bps_; }

 private:
  mutable std::mutex mu_;
  std::optional<PathPolicy> policy_;    // guarded by mu_
  PathKind path_ = PathKind::kUnknown;  // guarded by mu_
  const std::shared_ptr<std::atomic<std::int64_t>> bps_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

// The "path_policy" object of "quality_status": {"ceiling_kbps","path","version"}.
json::Value PathPolicyStatusJson(const PathSnapshot& s);

// A stream's applied bitrate and the bitrate its owner asked for before
// any ceiling (0: the applied one).
struct StreamRate {
  std::int64_t bps = 0;
  std::int64_t requested_bps = 0;
};

// The streams a ceiling applies to, as their owners (quality control, the
// monitor set) expose them. Called from the re-apply loop's thread; the
// owners keep their requested bitrate, Apply changes the applied one only.
class CeilingTargets {
 public:
  virtual ~CeilingTargets() = default;
  // Manual quality owns the primary stream: the ceiling waits for it.
  virtual bool ManualQualityOwnsPrimary() = 0;
  // nullopt: no video encoder.
  virtual std::optional<StreamRate> Primary() = 0;
  virtual Result<void> ApplyPrimary(std::int64_t bps) = 0;
  // The active monitor streams by monitor id.
  virtual std::vector<std::pair<int, StreamRate>> Monitors() = 0;
  virtual Result<void> ApplyMonitor(int monitor_id, std::int64_t bps) = 0;
  // After a re-apply: the pacer's encoder target and a quality status.
  virtual void Reapplied() = 0;
};

using PathPolicyAppliedFn = std::function<void(std::uint64_t generation, std::uint64_t version,
                                               std::string path, std::int64_t ceiling_kbps)>;

// One peer's path policy. Re-applying runs on one loop of its own per peer,
// however many changes arrive (the latest reason wins; a re-apply that meets
// manual quality retries every 250 ms); acknowledgements go out in order on
// an executor of their own. Thread-safe.
class PathCeiling {
 public:
  struct Options {
    Clock* clock = nullptr;  // required
    std::uint64_t generation = 0;
    PathPolicyAppliedFn on_applied;           // empty: no acknowledgements
    std::shared_ptr<CeilingTargets> targets;  // null: nothing to re-apply
  };
  explicit PathCeiling(Options options);
  ~PathCeiling();
  PathCeiling(const PathCeiling&) = delete;
  PathCeiling& operator=(const PathCeiling&) = delete;

  // The session's initial policy, when the session is attached.
  void Init(const std::optional<PathPolicy>& policy);
  void SetPathPolicy(const PathPolicy& policy);
  // The selected candidate pair is known: relayed on either side, or not.
  void NotePathSelected(bool relayed);
  // What "quality_status" reports as "path_policy" (PathPolicyStatusJson);
  // nullopt while no policy is held, and the object is then left out.
  std::optional<PathSnapshot> Status() const { return state_.Snapshot(); }
  std::int64_t Bps() const { return state_.Bps(); }
  std::shared_ptr<std::atomic<std::int64_t>> SharedBps() const { return state_.SharedBps(); }
  const PathCeilingState& state() const { return state_; }
  // Ends the loop (waits for it) and the acknowledgements.
  void Close();

 private:
  void Request(std::string reason);
  void Loop(std::stop_token st);
  void Reapply(const std::string& reason);
  void EmitAck(bool force);

  const Options opts_;
  PathCeilingState state_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::string> pending_;  // guarded by mu_: the reason to re-apply for
  bool closed_ = false;                 // guarded by mu_

  std::mutex ack_mu_;                  // held while the callback runs
  std::optional<PathSnapshot> acked_;  // guarded by ack_mu_
  SerialExecutor acks_{"qv-path-ack"};
  std::jthread loop_;
};

}  // namespace qv::webrtc::icepolicy
