#include "webrtc/icepolicy/path_policy.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"

namespace qv::webrtc::icepolicy {
namespace {

constexpr std::chrono::milliseconds kManualRetry{250};

std::int64_t Kbps(std::int64_t bps) { return bps / 1000; }

// The bitrate a stream gets: its request, capped by the ceiling.
std::int64_t Target(const StreamRate& r, std::int64_t ceiling_bps) {
  const std::int64_t requested = r.requested_bps > 0 ? r.requested_bps : r.bps;
  return ceiling_bps > 0 && ceiling_bps < requested ? ceiling_bps : requested;
}

}  // namespace

std::string_view PathKindText(PathKind kind) {
  switch (kind) {
    case PathKind::kDirect:
      return "direct";
    case PathKind::kRelay:
      return "relay";
    case PathKind::kUnknown:
      break;
  }
  return "unknown";
}

std::int64_t CeilingKbps(const PathPolicy& policy, PathKind path) {
  const std::int64_t kbps = path == PathKind::kDirect ? policy.direct_kbps : policy.relay_kbps;
  if (kbps <= 0) return 0;
  return std::clamp(kbps, kMinCeilingKbps, kMaxCeilingKbps);
}

PathCeilingState::PolicyResult PathCeilingState::SetPolicy(const PathPolicy& policy) {
  std::lock_guard lock(mu_);
  if (policy_ && policy.version < policy_->version) return {};
  PolicyResult r;
  r.applied = true;
  r.same_version = policy_ && policy_->version == policy.version;
  policy_ = policy;
  const std::int64_t bps = CeilingKbps(policy, path_) * 1000;
  r.bps_changed = bps_->exchange(bps) != bps;
  return r;
}

PathCeilingState::PathResult PathCeilingState::SetPath(PathKind path) {
  std::lock_guard lock(mu_);
  PathResult r;
  r.has_policy = policy_.has_value();
  if (path == path_) return r;
  r.changed = true;
  path_ = path;
  const std::int64_t bps = policy_ ? CeilingKbps(*policy_, path) * 1000 : 0;
  r.bps_changed = bps_->exchange(bps) != bps;
  return r;
}

std::optional<PathSnapshot> PathCeilingState::Snapshot() const {
  std::lock_guard lock(mu_);
  if (!policy_) return std::nullopt;
  return PathSnapshot{
      .version = policy_->version, .path = path_, .ceiling_kbps = CeilingKbps(*policy_, path_)};
}

json::Value PathPolicyStatusJson(const PathSnapshot& s) {
  json::Value v = json::Value::object();
  v["ceiling_kbps"] = s.ceiling_kbps;
  v["path"] = PathKindText(s.path);
  v["version"] = s.version;
  return v;
}

PathCeiling::PathCeiling(Options options) : opts_(std::move(options)) {
  loop_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

PathCeiling::~PathCeiling() { Close(); }

void PathCeiling::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  loop_.request_stop();
  cv_.notify_all();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
  acks_.Close();
}

void PathCeiling::Init(const std::optional<PathPolicy>& policy) {
  if (!policy) return;
  state_.SetPolicy(*policy);
  const auto snap = state_.Snapshot();
  const std::int64_t ceiling = state_.Bps();
  std::int64_t start = 0;
  if (opts_.targets) {
    if (auto primary = opts_.targets->Primary()) {
      start = primary->bps;
      if (ceiling > 0 && ceiling < primary->bps) {
        if (opts_.targets->ApplyPrimary(ceiling)) start = ceiling;
      }
    }
  }
  log::Printf(
      "[PATHPOLICY] initial version=%d relay_kbps=%d direct_kbps=%d path=%s ceiling_kbps=%d "
      "start_kbps=%d",
      policy->version, policy->relay_kbps, policy->direct_kbps, PathKindText(snap->path),
      snap->ceiling_kbps, Kbps(start));
  EmitAck(false);
}

void PathCeiling::SetPathPolicy(const PathPolicy& policy) {
  const auto r = state_.SetPolicy(policy);
  if (!r.applied) {
    log::Printf("[PATHPOLICY] ignored older version=%d", policy.version);
    return;
  }
  const auto snap = state_.Snapshot();
  log::Printf(
      "[PATHPOLICY] update version=%d relay_kbps=%d direct_kbps=%d path=%s ceiling_kbps=%d "
      "changed=%t",
      policy.version, policy.relay_kbps, policy.direct_kbps, PathKindText(snap->path),
      snap->ceiling_kbps, r.bps_changed);
  if (r.bps_changed) Request("policy");
  // A repeated version is acknowledged again, even when nothing changed.
  EmitAck(r.same_version);
}

void PathCeiling::NotePathSelected(bool relayed) {
  const auto r = state_.SetPath(relayed ? PathKind::kRelay : PathKind::kDirect);
  if (!r.changed || !r.has_policy) return;
  const auto snap = state_.Snapshot();
  log::Printf("[PATHPOLICY] path=%s ceiling_kbps=%d", PathKindText(snap->path), snap->ceiling_kbps);
  if (r.bps_changed) Request("path");
  EmitAck(false);
}

void PathCeiling::Request(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_ = std::move(reason);  // the latest change's reason; one re-apply covers all
  }
  cv_.notify_all();
}

void PathCeiling::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    cv_.wait(lock, st, [&] { return pending_.has_value(); });
    if (st.stop_requested()) return;
    const std::string reason = *pending_;
    pending_.reset();
    lock.unlock();
    const bool manual = opts_.targets && opts_.targets->ManualQualityOwnsPrimary();
    if (!manual) Reapply(reason);
    lock.lock();
    if (manual) {
      // Manual quality owns the stream: the same re-apply (or a newer
      // change's, whose reason then wins) is tried again in 250 ms.
      if (!pending_) pending_ = reason;
      WaitFor(*opts_.clock, lock, cv_, st, kManualRetry, [&] { return st.stop_requested(); });
    }
  }
}

void PathCeiling::Reapply(const std::string& reason) {
  if (!opts_.targets) return;
  CeilingTargets& t = *opts_.targets;
  const std::int64_t ceiling = state_.Bps();
  bool primary_changed = false;
  std::int64_t old_bps = 0;
  std::int64_t requested = 0;
  if (auto p = t.Primary()) {
    old_bps = p->bps;
    requested = p->requested_bps > 0 ? p->requested_bps : p->bps;
    const std::int64_t target = Target(*p, ceiling);
    if (p->bps != target) {
      if (auto ok = t.ApplyPrimary(target); !ok) {
        log::Printf("[PATHPOLICY] reapply (%s) primary %d kbps failed: %v", reason, Kbps(requested),
                    ok.error());
      } else {
        primary_changed = true;
      }
    }
  }
  for (const auto& [id, rate] : t.Monitors()) {
    const std::int64_t target = Target(rate, ceiling);
    if (rate.bps == target) continue;
    if (auto ok = t.ApplyMonitor(id, target); !ok) {
      log::Printf("[PATHPOLICY] reapply (%s) monitor %d failed: %v", reason, id, ok.error());
    }
  }
  if (primary_changed) {
    const auto now = t.Primary();
    log::Printf("[PATHPOLICY] reapplied (%s) primary %d->%d kbps (requested %d, ceiling %d)",
                reason, Kbps(old_bps), Kbps(now ? now->bps : 0), Kbps(requested), Kbps(ceiling));
  }
  t.Reapplied();
}

void PathCeiling::EmitAck(bool force) {
  if (!opts_.on_applied) return;
  acks_.Post([this, force] {
    std::lock_guard lock(ack_mu_);
    const auto snap = state_.Snapshot();
    if (!snap) return;
    if (!force && acked_ == snap) return;
    acked_ = snap;
    try {
      opts_.on_applied(opts_.generation, snap->version, std::string(PathKindText(snap->path)),
                       snap->ceiling_kbps);
    } catch (const std::exception& e) {
      log::Printf("[PATHPOLICY] ack callback panic: %s", std::string(e.what()));
    } catch (...) {
      log::Print("[PATHPOLICY] ack callback panic: unknown");
    }
  });
}

}  // namespace qv::webrtc::icepolicy
