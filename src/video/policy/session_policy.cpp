#include "video/policy/session_policy.h"

namespace qv::video {
namespace {

std::uint64_t NextDiagnosticSessionID() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

H264SessionPolicy::H264SessionPolicy(bool software_only)
    : diagnostic_session_id_(NextDiagnosticSessionID()), software_only_(software_only) {
  active_.store(true, std::memory_order_release);
}

H264SessionPolicy::H264SessionPolicy(AbsentTag)
    : absent_(true), diagnostic_session_id_(0), software_only_(false) {}

H264SessionPolicy& H264SessionPolicy::Absent() {
  // Never destroyed: callers may reach it during static destruction.
  static H264SessionPolicy* const absent = new H264SessionPolicy(AbsentTag{});
  return *absent;
}

H264SessionSnapshot H264SessionPolicy::Snapshot() const {
  std::lock_guard lock(state_mu_);
  H264SessionSnapshot s;
  s.active = active_.load(std::memory_order_acquire);
  s.software_only = software_only_ || quarantined_;
  s.quarantined = quarantined_;
  s.quarantine_cause = quarantine_why_;
  s.revision = revision_;
  return s;
}

void H264SessionPolicy::Revoke() {
  if (absent_) return;
  active_.store(false, std::memory_order_release);
  std::call_once(revoke_once_, [this] {
    done_.Close();
    std::lock_guard lock(state_mu_);
    ++revision_;
  });
}

bool H264SessionPolicy::QuarantineHardware(std::string_view reason) {
  if (absent_) return false;
  std::lock_guard commit(commit_mu_);
  std::lock_guard state(state_mu_);
  if (quarantined_) return false;
  quarantined_ = true;
  quarantine_why_ = std::string(reason);
  ++revision_;
  return true;
}

Result<bool> H264SessionPolicy::WithCurrent(std::uint64_t revision,
                                            const std::function<Result<void>()>& commit) {
  if (!IsActive()) return false;
  std::lock_guard commit_lock(commit_mu_);
  {
    std::lock_guard state(state_mu_);
    if (!active_.load(std::memory_order_acquire) || revision != revision_) return false;
  }
  if (commit) {
    Result<void> result = commit();
    if (!result) return Fail(result.error());
  }
  return true;
}

std::shared_ptr<video::MonitorMediaObservation> H264SessionPolicy::MonitorMediaObservation(
    int monitor_id) {
  if (absent_) return nullptr;
  return media_observation_.Monitor(monitor_id);
}

SessionMediaObservationSnapshot H264SessionPolicy::MediaObservations() const {
  if (absent_) return {};
  SessionMediaObservationSnapshot s = media_observation_.Snapshot();
  s.session_id = diagnostic_session_id_;
  return s;
}

std::shared_ptr<H264SessionPolicy> NewH264SessionPolicy(bool software_only) {
  return std::make_shared<H264SessionPolicy>(software_only);
}

H264SessionPolicy& PolicyOrAbsent(const std::shared_ptr<H264SessionPolicy>& policy) {
  return policy ? *policy : H264SessionPolicy::Absent();
}

}  // namespace qv::video
