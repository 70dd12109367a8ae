// What the window is asked when an operator wants to connect, and the
// interface through which the controller hears about it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/pqsession/signer.h"
#include "signaling/identity_checks.h"

namespace qv::signaling {

// One connection request waiting for the user's decision. Built from the
// service's request; every text in it has been vetted before it gets here.
struct ConsentRequest {
  std::string request_id;
  std::string session_id;
  std::string admin_id;
  std::string admin_email;  // cleaned; empty when the service's was implausible
  std::optional<std::vector<std::string>> permissions;  // as requested
  std::chrono::system_clock::time_point expires_at;     // capped at arrival + 120 s
  bool operator_is_owner = false;
  bool firm_computer = false;
  std::string firm_label;
  std::optional<std::chrono::system_clock::time_point> assigned_at;
  std::string assigned_by_label;
  std::optional<ConsentIdentity> identity;
  // The operator's pinned key; the approval keeps it for the peer to verify.
  std::shared_ptr<const pqsession::OperatorKey> client_key;

  // The name the dialog shows (empty unless the identity is verified).
  std::string OperatorDisplayName() const { return signaling::OperatorDisplayName(identity); }
};

// The controller's side of consent. Called with no client lock held, on the
// client's read thread, a timer thread or the thread of a decision.
class ConsentHandler {
 public:
  virtual ~ConsentHandler() = default;
  // The request no longer waits for the user: "approved", "denied",
  // "expired", "revoked_by_host", "transport_lost", "client_closed",
  // "session_ended", "session_replaced" or the service's cancel reason.
  virtual void OnConsentClosed(const std::string& request_id, const std::string& reason) = 0;
  // A request waits for the user; the answer comes back through Approve,
  // ApproveWithPermissions or Deny.
  virtual void OnConsentRequest(const ConsentRequest& request) = 0;
};

// Error texts of the decisions.
const Error& ErrConsentNotPending();  // "consent request is not pending"
const Error& ErrConsentExpired();     // "consent request expired"
const Error& ErrTicketFenced();       // "restart auto-approval fenced"

}  // namespace qv::signaling
