#include "hostui/consent_intake.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace qv::hostui {

namespace {

constexpr std::array<std::string_view, 5> kCanonicalRights = {"view", "control", "file_transfer",
                                                              "run_commands", "audio"};

// The rights an approval passes on: only canonical names, in canonical order,
// without "audio" unless the user allowed it.
std::vector<std::string> GrantedRights(const std::vector<std::string>& chosen, bool allow_audio) {
  std::vector<std::string> out;
  for (std::string_view right : kCanonicalRights) {
    if (right == "audio" && !allow_audio) continue;
    if (std::find(chosen.begin(), chosen.end(), right) != chosen.end()) {
      out.emplace_back(right);
    }
  }
  return out;
}

// Hands a client's consent calls to the intake with the client that made
// them.
class ClientConsentHandler final : public signaling::ConsentHandler {
 public:
  ClientConsentHandler(ConsentIntake& intake, std::weak_ptr<SessionClient> client)
      : intake_(intake), client_(std::move(client)) {}

  void OnConsentRequest(const signaling::ConsentRequest& request) override {
    intake_.OnConsentRequest(client_.lock(), request);
  }
  void OnConsentClosed(const std::string& request_id, const std::string& reason) override {
    intake_.OnConsentClosed(client_.lock(), request_id, reason);
  }

 private:
  ConsentIntake& intake_;
  const std::weak_ptr<SessionClient> client_;
};

}  // namespace

const Error& ErrStaleConsent() {
  static const Error err = Error::New("stale consent request");
  return err;
}

const Error& ErrConsentPermissionsChanged() {
  static const Error err = Error::New("consent permissions changed");
  return err;
}

const Error& ErrApproveTooEarly() {
  static const Error err = Error::New("consent approval before the approve delay ended");
  return err;
}

ConsentIntake::ConsentIntake(ConsentHost& host, Clock& clock,
                             std::chrono::nanoseconds approve_delay)
    : host_(host), clock_(clock), delay_(approve_delay) {}

std::shared_ptr<signaling::ConsentHandler> ConsentIntake::HandlerFor(
    std::shared_ptr<SessionClient> client) {
  return std::make_shared<ClientConsentHandler>(*this, std::move(client));
}

void ConsentIntake::OnConsentRequest(const std::shared_ptr<SessionClient>& from,
                                     const signaling::ConsentRequest& request) {
  signaling::ConsentRequest copy = request;
  if (host_.OperatorBlocked(copy.admin_id)) {
    log::Printf("[FRAUD] request %s of a reported operator denied", copy.request_id);
    // Never from inside the intake: the client is still delivering.
    if (from) {
      host_.Post([from, id = copy.request_id] { (void)from->Deny(id, "denied_by_host"); });
    }
    return;
  }
  // A request belongs to the client that delivered it: one from a client
  // the controller already let go could only be answered through that
  // client, which is closing and drops the request itself.
  const auto current = host_.CurrentClient();
  if (!from || from != current) {
    log::Printf("[CONSENT] request %s from a replaced connection ignored", copy.request_id);
    return;
  }
  if (copy.operator_is_owner && !host_.IsLinkedOwner(copy.admin_id)) {
    copy.operator_is_owner = false;
  }
  {
    std::lock_guard lock(mu_);
    // A repeated delivery of the same request keeps its first showing, so a
    // running delay is not restarted.
    if (!pending_ || pending_->request_id != copy.request_id) {
      shown_at_.reset();
      failure_.clear();
    }
    pending_ = std::move(copy);
    pending_client_ = from;
  }
  host_.ConsentChanged(/*arrived=*/true);
}

void ConsentIntake::OnConsentClosed(const std::shared_ptr<SessionClient>& from,
                                    const std::string& request_id, const std::string& reason) {
  bool cleared = false;
  {
    std::lock_guard lock(mu_);
    // Only the client that delivered the request can close it.
    if (pending_ && pending_->request_id == request_id && pending_client_ == from) {
      pending_.reset();
      pending_client_.reset();
      shown_at_.reset();
      failure_.clear();
      cleared = true;
    }
  }
  if (cleared) host_.ConsentChanged(/*arrived=*/false);
  if (!reason.empty()) log::Printf("[CONSENT] request closed (%s)", reason);
}

void ConsentIntake::MarkConsentShown(const std::string& request_id) {
  std::lock_guard lock(mu_);
  if (pending_ && pending_->request_id == request_id && !shown_at_) {
    shown_at_ = clock_.Monotonic();
  }
}

std::chrono::nanoseconds ConsentIntake::ConsentApproveWait(const std::string& request_id) const {
  std::lock_guard lock(mu_);
  return WaitLocked(request_id);
}

std::chrono::nanoseconds ConsentIntake::WaitLocked(const std::string& request_id) const {
  using std::chrono::nanoseconds;
  if (delay_ <= nanoseconds::zero()) return nanoseconds::zero();
  if (!pending_ || pending_->request_id != request_id) return nanoseconds::zero();
  if (!shown_at_) return delay_;
  const auto left = *shown_at_ + delay_ - clock_.Monotonic();
  return std::max(nanoseconds::zero(), std::chrono::duration_cast<nanoseconds>(left));
}

ConsentIntake::Snapshot ConsentIntake::Take(const std::string& request_id) const {
  std::lock_guard lock(mu_);
  Snapshot s;
  if (pending_ && pending_->request_id == request_id) {
    s.pending = pending_;
    s.client = pending_client_;
  }
  return s;
}

Result<void> ConsentIntake::ApproveConsent(const std::string& request_id,
                                           const std::vector<std::string>& permissions,
                                           bool allow_audio) {
  const bool quitting = host_.Quitting();
  const auto current = host_.CurrentClient();
  const Snapshot s = Take(request_id);

  auto refuse = [&](const Error& err) -> Result<void> {
    if (NoteFailure(request_id, err)) host_.ConsentChanged(/*arrived=*/false);
    return Fail(err);
  };
  if (quitting || !s.pending || !s.client || s.client != current) {
    log::Print("[CONSENT] discarding approval from a stale connection");
    return refuse(ErrStaleConsent());
  }
  if (permissions != s.pending->permissions.value_or(std::vector<std::string>{})) {
    log::Print("[CONSENT] discarding approval for a different permission set");
    return refuse(ErrConsentPermissionsChanged());
  }
  if (ConsentApproveWait(request_id) > std::chrono::nanoseconds::zero()) {
    log::Print("[CONSENT] discarding approval before the approve delay ended");
    return refuse(ErrApproveTooEarly());
  }
  const std::vector<std::string> granted = GrantedRights(permissions, allow_audio);
  if (auto ok = s.client->ApproveWithPermissions(request_id, granted); !ok) {
    return refuse(ok.error());
  }
  MarkConsentDecided(request_id);
  ClearIfPending(request_id);
  host_.ConsentApproved(*s.pending, granted);
  host_.ConsentChanged(/*arrived=*/false);
  return {};
}

Result<void> ConsentIntake::DenyConsent(const std::string& request_id) {
  const auto current = host_.CurrentClient();
  const Snapshot s = Take(request_id);
  if (!s.pending) return Fail(ErrStaleConsent());
  if (!s.client || s.client != current) {
    if (NoteFailure(request_id, ErrStaleConsent())) host_.ConsentChanged(/*arrived=*/false);
    return Fail(ErrStaleConsent());
  }
  if (auto ok = s.client->Deny(request_id, "denied_by_host"); !ok) {
    if (NoteFailure(request_id, ok.error())) host_.ConsentChanged(/*arrived=*/false);
    return Fail(ok.error());
  }
  MarkConsentDecided(request_id);
  ClearIfPending(request_id);
  host_.ConsentChanged(/*arrived=*/false);
  return {};
}

bool ConsentIntake::NoteFailure(const std::string& request_id, const Error& err) {
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->request_id != request_id) return false;
  failure_ = err.Text();
  return true;
}

bool ConsentIntake::ClearIfPending(const std::string& request_id) {
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->request_id != request_id) return false;
  pending_.reset();
  pending_client_.reset();
  shown_at_.reset();
  failure_.clear();
  return true;
}

void ConsentIntake::MarkConsentDecided(const std::string& request_id) {
  if (request_id.empty()) return;
  std::lock_guard lock(mu_);
  decided_.insert(request_id);
}

bool ConsentIntake::ConsentDecided(const std::string& request_id) const {
  std::lock_guard lock(mu_);
  return decided_.contains(request_id);
}

std::optional<signaling::ConsentRequest> ConsentIntake::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::string ConsentIntake::DecisionFailure(const std::string& request_id) const {
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->request_id != request_id) return {};
  return failure_;
}

void ConsentIntake::Clear() {
  std::lock_guard lock(mu_);
  pending_.reset();
  pending_client_.reset();
  shown_at_.reset();
  failure_.clear();
}

}  // namespace qv::hostui
