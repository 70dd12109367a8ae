#include "hostui/fraud_reports.h"

#include <utility>
#include <vector>

#include "core/log.h"
#include "foundation/i18n/i18n.h"
#include "hostui/consent_texts.h"

namespace qv::hostui {

const Error& ErrNothingToReport() {
  static const Error err = Error::New("nothing to report");
  return err;
}

FraudReports::FraudReports(FraudHost& host, Clock& clock) : host_(host), clock_(clock) {}

FraudReports::~FraudReports() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(expiry_);
  }
  timer.reset();
}

FraudView FraudReports::View(bool status_active, const std::string& status_session_id) const {
  std::lock_guard lock(mu_);
  return ViewLocked(status_active, status_session_id);
}

FraudView FraudReports::ViewLocked(bool status_active, const std::string& status_session_id) const {
  FraudView v;
  v.receipt = receipt_;
  if (!last_ || last_->reported) return v;
  if (!last_->ended_at && status_active && status_session_id == last_->session_id) {
    v.active = true;
    return v;
  }
  if (!last_->ended_at || clock_.Monotonic() - *last_->ended_at < kRecentWindow) {
    v.recent_operator = last_->operator_name;
  }
  return v;
}

bool FraudReports::Confirm(const char* key, const std::string& name) {
  const auto effects = host_.WindowEffects();
  if (!effects) return false;
  const std::string lang = host_.Language();
  return effects->Confirm(i18n::T(lang, "host.fraud.confirmTitle"),
                          i18n::T(lang, key, {{"name", name}}), /*warning=*/true);
}

Result<void> FraudReports::ReportFraud() {
  // The view needs the status; the subject's own session is all it asks.
  std::optional<Subject> copy;
  {
    std::lock_guard lock(mu_);
    copy = last_;
  }
  const bool live_before = copy && host_.SessionActive(copy->session_id);
  FraudView view;
  {
    std::lock_guard lock(mu_);
    view = ViewLocked(live_before, copy ? copy->session_id : std::string());
  }
  if (!copy || (!view.active && view.recent_operator.empty())) return Fail(ErrNothingToReport());
  if (!Confirm(view.active ? "host.fraud.confirmSession" : "host.fraud.confirmEnded",
               copy->operator_name)) {
    return {};
  }
  // The dialog may have been open for long: report only the subject the
  // user confirmed.
  const bool active_now = host_.SessionActive(copy->session_id);
  bool live = false;
  {
    std::lock_guard lock(mu_);
    if (!last_ || last_->reported || last_->session_id != copy->session_id ||
        last_->request_id != copy->request_id) {
      return Fail(ErrNothingToReport());
    }
    live = !last_->ended_at && active_now;
    last_->reported = true;
    QueueLocked(last_->session_id, last_->request_id, "session", last_->admin_id);
  }
  log::Printf("[FRAUD] reporting session %s (live=%v)", copy->session_id, live);
  if (live) {
    // Sent once the next connection reaches "waiting".
    host_.End();
    return {};
  }
  host_.Changed();
  FlushFraudReports();
  return {};
}

Result<void> FraudReports::ReportFraudConsent(const std::string& request_id) {
  auto pending = host_.PendingConsent();
  if (!pending || pending->request_id != request_id) return Fail(ErrNothingToReport());
  if (!Confirm("host.fraud.confirmConsent", FraudConsentOperator(host_.Language(), *pending))) {
    return {};
  }
  return ReportFraudConsentConfirmed(*pending);
}

Result<void> FraudReports::ReportFraudConsentConfirmed(const signaling::ConsentRequest& request) {
  if (request.session_id.empty() || request.request_id.empty()) return Fail(ErrNothingToReport());
  host_.DenyConsent(request.request_id);
  {
    std::lock_guard lock(mu_);
    QueueLocked(request.session_id, request.request_id, "consent", request.admin_id);
  }
  log::Printf("[FRAUD] reporting request %s of session %s", request.request_id, request.session_id);
  host_.Changed();
  FlushFraudReports();
  return {};
}

void FraudReports::DismissFraudReceipt() {
  {
    std::lock_guard lock(mu_);
    if (receipt_ != "sending") receipt_.clear();
  }
  host_.Changed();
}

void FraudReports::NoteApproved(const signaling::ConsentRequest& request) {
  Subject s;
  s.session_id = request.session_id;
  s.request_id = request.request_id;
  s.admin_id = request.admin_id;
  s.operator_name = request.admin_email.empty() ? i18n::T(host_.Language(), "host.operator.unknown")
                                                : request.admin_email;
  std::lock_guard lock(mu_);
  last_ = std::move(s);
}

void FraudReports::NoteEnded() {
  std::lock_guard lock(mu_);
  NoteEndedLocked();
}

void FraudReports::NoteEndedLocked() {
  if (last_ && !last_->ended_at) last_->ended_at = clock_.Monotonic();
}

void FraudReports::ObserveState(const std::shared_ptr<SessionClient>& client,
                                const signaling::SessionState& state) {
  if (state.state == "active" || state.state == "approving") {
    std::optional<LiveApproval> approval;
    if (client) approval = client->ActiveApproval();
    const std::string active_admin = host_.ActiveAdmin();
    std::lock_guard lock(mu_);
    if (approval && !approval->request_id.empty() &&
        (!last_ || last_->session_id != approval->session_id ||
         last_->request_id != approval->request_id)) {
      // Sessions approved without the dialog (reattach, restart tickets)
      // are reportable too.
      Subject s;
      s.session_id = approval->session_id;
      s.request_id = approval->request_id;
      s.admin_id = approval->admin_id;
      s.operator_name = state.admin_email.empty() ? active_admin : state.admin_email;
      last_ = std::move(s);
    } else if (last_ && last_->session_id == state.session_id && !state.admin_email.empty()) {
      last_->operator_name = state.admin_email;
    }
    return;
  }
  if (state.state == "ended" || state.state == "waiting") {
    {
      std::lock_guard lock(mu_);
      NoteEndedLocked();
    }
    if (state.state == "waiting") FlushFraudReports();
  }
}

bool FraudReports::IsBlocked(const std::string& admin_id) const {
  if (admin_id.empty()) return false;
  std::lock_guard lock(mu_);
  return blocked_.contains(admin_id);
}

void FraudReports::QueueLocked(const std::string& session_id, const std::string& request_id,
                               const std::string& stage, const std::string& admin_id) {
  for (const Item& item : outbox_) {
    if (item.session_id == session_id && item.request_id == request_id) return;
  }
  outbox_.push_back(Item{session_id, request_id, stage, clock_.Monotonic(), nullptr});
  if (!admin_id.empty()) blocked_.insert(admin_id);
  receipt_ = "sending";
  if (!expiry_armed_) ArmExpiryLocked(kOutboxExpiry);
}

void FraudReports::ArmExpiryLocked(std::chrono::nanoseconds d) {
  expiry_armed_ = true;
  if (expiry_) {
    expiry_->Reset(d);
  } else {
    expiry_ = clock_.AfterFunc(d, [this] { ExpireFraudReports(); });
  }
}

void FraudReports::FlushFraudReports() {
  const auto client = host_.CurrentClient();
  if (!client) return;
  std::vector<Item> batch;
  {
    std::lock_guard lock(mu_);
    for (Item& item : outbox_) {
      if (item.sent_on == client) continue;
      item.sent_on = client;
      batch.push_back(item);
    }
  }
  for (const Item& item : batch) {
    if (client->SendAbuseReport(item.session_id, item.request_id, item.stage)) continue;
    // Sent again at the next flush, unless a newer client took it meanwhile.
    std::lock_guard lock(mu_);
    for (Item& queued : outbox_) {
      if (queued.session_id == item.session_id && queued.request_id == item.request_id &&
          queued.sent_on == client) {
        queued.sent_on.reset();
      }
    }
  }
}

void FraudReports::HandleAbuseReportAck(const signaling::AbuseReportAckPayload& ack) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(outbox_, [&](const Item& item) {
      const bool match = item.session_id == ack.session_id && item.request_id == ack.request_id;
      removed = removed || match;
      return match;
    });
    if (removed) {
      if (ack.status == "filed" || ack.status == "duplicate") {
        receipt_ = outbox_.empty() ? "sent" : "sending";
      } else {
        receipt_ = "failed";
        log::Printf("[FRAUD] report of session %s refused: %s", ack.session_id, ack.reason);
      }
      if (outbox_.empty()) expiry_armed_ = false;
    }
  }
  if (removed) host_.Changed();
}

void FraudReports::ExpireFraudReports() {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    if (!expiry_armed_) return;  // disarmed after this call was due
    expiry_armed_ = false;
    const auto now = clock_.Monotonic();
    while (!outbox_.empty() && now - outbox_.front().created >= kOutboxExpiry) {
      outbox_.pop_front();
      removed = true;
    }
    if (removed) receipt_ = "failed";
    if (!outbox_.empty()) ArmExpiryLocked(kOutboxExpiry - (now - outbox_.front().created));
  }
  if (removed) host_.Changed();
}

}  // namespace qv::hostui
