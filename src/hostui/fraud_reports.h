// Fraud reports: the user reports an operator as a scammer from the consent
// dialog (the request is denied) or for the session in progress or one that
// ended less than 10 minutes ago (a live session is ended). Each report is
// confirmed, queued in an outbox, sent through the signaling client as
// "abuse_report" and kept until the service acknowledges it or 10 minutes
// pass. The reported operator is refused for the rest of the controller's
// life.
//
// Owned by the controller. Thread-safe: reports come from the window's task,
// states and acknowledgements from a client's tasks, the expiry from the
// clock's timer thread. View, IsBlocked and the Note... methods may run under
// the controller's lock; nothing here calls its host, a client or the window
// with its own lock held.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "hostui/effects.h"
#include "hostui/session_client.h"
#include "signaling/consent.h"
#include "signaling/message.h"
#include "signaling/seams.h"

namespace qv::hostui {

// "nothing to report".
const Error& ErrNothingToReport();

// What the window reads of the fraud reports.
struct FraudView {
  bool active = false;          // the reportable session is in progress
  std::string recent_operator;  // operator of a reportable ended session
  std::string receipt;          // "", "sending", "sent" or "failed"
  bool operator==(const FraudView&) const = default;
};

// What the fraud reports need of their controller.
class FraudHost {
 public:
  virtual ~FraudHost() = default;
  virtual std::shared_ptr<SessionClient> CurrentClient() = 0;
  virtual std::shared_ptr<Effects> WindowEffects() = 0;
  // The window's language, normalised.
  virtual std::string Language() = 0;
  // Whether the status shows session `session_id` active.
  virtual bool SessionActive(const std::string& session_id) = 0;
  // The status' operator address, for a live approval whose state has none.
  virtual std::string ActiveAdmin() = 0;
  // The pending consent request, the denial of it, and ending the session.
  virtual std::optional<signaling::ConsentRequest> PendingConsent() = 0;
  virtual void DenyConsent(const std::string& request_id) = 0;
  virtual void End() = 0;
  // Notifies the change listeners.
  virtual void Changed() = 0;
};

class FraudReports {
 public:
  static constexpr std::chrono::minutes kRecentWindow{10};
  static constexpr std::chrono::minutes kOutboxExpiry{10};

  // `host` and `clock` must outlive the reports.
  FraudReports(FraudHost& host, Clock& clock);
  ~FraudReports();
  FraudReports(const FraudReports&) = delete;
  FraudReports& operator=(const FraudReports&) = delete;

  // The report action of the window: the live or recently ended session.
  Result<void> ReportFraud();
  // The report button of the consent dialog, and its confirmed half.
  Result<void> ReportFraudConsent(const std::string& request_id);
  Result<void> ReportFraudConsentConfirmed(const signaling::ConsentRequest& request);
  void DismissFraudReceipt();

  // The view for a status whose session `session_id` is active or not.
  FraudView View(bool status_active, const std::string& status_session_id) const;

  // An approval through the window, and the end of the reportable session.
  void NoteApproved(const signaling::ConsentRequest& request);
  void NoteEnded();
  // Every session state `client` reports (the controller's current client).
  void ObserveState(const std::shared_ptr<SessionClient>& client,
                    const signaling::SessionState& state);
  // Whether `admin_id` was reported.
  bool IsBlocked(const std::string& admin_id) const;
  void HandleAbuseReportAck(const signaling::AbuseReportAckPayload& ack);
  // Hands every item not yet handed to the current client to it.
  void FlushFraudReports();

 private:
  struct Subject {
    std::string session_id;
    std::string request_id;
    std::string operator_name;
    std::string admin_id;
    std::optional<Clock::MonoTime> ended_at;
    bool reported = false;
  };
  struct Item {
    std::string session_id;
    std::string request_id;
    std::string stage;
    Clock::MonoTime created;
    std::shared_ptr<SessionClient> sent_on;
  };

  FraudView ViewLocked(bool status_active, const std::string& status_session_id) const;
  void NoteEndedLocked();
  void QueueLocked(const std::string& session_id, const std::string& request_id,
                   const std::string& stage, const std::string& admin_id);
  void ArmExpiryLocked(std::chrono::nanoseconds d);
  void ExpireFraudReports();
  bool Confirm(const char* key, const std::string& name);

  FraudHost& host_;
  Clock& clock_;

  mutable std::mutex mu_;
  // ---- guarded by mu_ ----
  std::optional<Subject> last_;
  std::deque<Item> outbox_;
  std::string receipt_;
  std::set<std::string> blocked_;
  // One timer, only ever re-armed under mu_: stopping or destroying it there
  // would wait for a running callback, which takes mu_. A call that finds
  // nothing due does nothing.
  std::unique_ptr<Timer> expiry_;
  bool expiry_armed_ = false;
};

}  // namespace qv::hostui
