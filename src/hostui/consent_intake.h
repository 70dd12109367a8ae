// The consent intake of the host controller: the one connection request
// waiting for the user, the approve delay that keeps a hurried click from
// approving a request the user has not read, and the approval and denial
// answered through the client that delivered the request.
//
// Owned by the controller. Thread-safe: the intake runs on a client's read
// task, the decisions on the window's task, the view on any. The
// controller's lock may be held around the calls that say so below (Clear,
// Pending, DecisionFailure, ConsentDecided); the intake never calls its host
// or a client with its own lock held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "hostui/session_client.h"
#include "signaling/consent.h"

namespace qv::hostui {

// "stale consent request", "consent permissions changed" and "consent
// approval before the approve delay ended".
const Error& ErrStaleConsent();
const Error& ErrConsentPermissionsChanged();
const Error& ErrApproveTooEarly();

// What the intake needs of its controller.
class ConsentHost {
 public:
  virtual ~ConsentHost() = default;
  // The client the controller holds now (none between clients or once
  // quitting has begun) and whether shutdown has begun.
  virtual std::shared_ptr<SessionClient> CurrentClient() = 0;
  virtual bool Quitting() = 0;
  // Whether the local account state links this computer to `admin_id`.
  virtual bool IsLinkedOwner(const std::string& admin_id) = 0;
  // Whether the user reported this operator (the fraud reports' blocked set).
  virtual bool OperatorBlocked(const std::string& admin_id) = 0;
  // The pending request or a decision failure changed: the controller
  // reads Pending() into its status and notifies. `arrived`: a request was
  // taken up (the status error is emptied, an account linking cancelled).
  virtual void ConsentChanged(bool arrived) = 0;
  // An approval went through with `granted`; called before ConsentChanged.
  virtual void ConsentApproved(const signaling::ConsentRequest& request,
                               const std::vector<std::string>& granted) = 0;
  // Runs `task` later on a task of its own, never inline.
  virtual void Post(std::function<void()> task) = 0;
};

class ConsentIntake {
 public:
  static constexpr std::chrono::seconds kApproveDelay{3};

  // `host` and `clock` must outlive the intake. A delay of zero or below
  // switches the approve delay off.
  ConsentIntake(ConsentHost& host, Clock& clock,
                std::chrono::nanoseconds approve_delay = kApproveDelay);
  ConsentIntake(const ConsentIntake&) = delete;
  ConsentIntake& operator=(const ConsentIntake&) = delete;

  // The consent handler to install on `client`: it hands every request and
  // closing to this intake together with the client that delivered it. It
  // holds the client weakly (the client holds the handler).
  std::shared_ptr<signaling::ConsentHandler> HandlerFor(std::shared_ptr<SessionClient> client);

  // A request from `from`. Taken up only while `from` is the current client;
  // a reported operator's request is denied through `from` instead.
  void OnConsentRequest(const std::shared_ptr<SessionClient>& from,
                        const signaling::ConsentRequest& request);
  // `from` dropped its request `request_id`.
  void OnConsentClosed(const std::shared_ptr<SessionClient>& from, const std::string& request_id,
                       const std::string& reason);

  // The window showed the request: the approve delay runs from the first call.
  void MarkConsentShown(const std::string& request_id);
  // Time left before an approval of the request is accepted; zero when none
  // is left or the id is not the pending one.
  std::chrono::nanoseconds ConsentApproveWait(const std::string& request_id) const;
  // The approve delay this intake was made with; zero or less: none.
  std::chrono::nanoseconds ApproveDelay() const { return delay_; }

  // The user's decisions, answered through the client that delivered the
  // request. Each marks the request decided only when it succeeded; a
  // failure leaves the request pending as the client left it, with the
  // failure's text in DecisionFailure.
  Result<void> ApproveConsent(const std::string& request_id,
                              const std::vector<std::string>& permissions, bool allow_audio);
  Result<void> Approve(const std::string& request_id, const std::vector<std::string>& permissions) {
    return ApproveConsent(request_id, permissions, false);
  }
  Result<void> DenyConsent(const std::string& request_id);

  // Requests the window decided; an empty id is ignored. Entries stay.
  void MarkConsentDecided(const std::string& request_id);
  bool ConsentDecided(const std::string& request_id) const;

  // A copy of the pending request, if any.
  std::optional<signaling::ConsentRequest> Pending() const;
  // The text of the last failed decision on the pending request
  // `request_id`; empty when none failed.
  std::string DecisionFailure(const std::string& request_id) const;
  // Forgets the pending request without answering it (the session was
  // cleared, or a new client adopted). Does not notify.
  void Clear();

 private:
  struct Snapshot {
    std::optional<signaling::ConsentRequest> pending;
    std::shared_ptr<SessionClient> client;
  };
  Snapshot Take(const std::string& request_id) const;
  std::chrono::nanoseconds WaitLocked(const std::string& request_id) const;
  // Records `err` for the pending request `request_id`; true when it did.
  bool NoteFailure(const std::string& request_id, const Error& err);
  // Clears the pending request when it is still `request_id`.
  bool ClearIfPending(const std::string& request_id);

  ConsentHost& host_;
  Clock& clock_;
  const std::chrono::nanoseconds delay_;

  mutable std::mutex mu_;
  // ---- guarded by mu_ ----
  std::optional<signaling::ConsentRequest> pending_;
  std::shared_ptr<SessionClient> pending_client_;  // the client that delivered pending_
  std::optional<Clock::MonoTime> shown_at_;        // first showing of pending_
  std::string failure_;                            // of the last decision on pending_
  std::set<std::string> decided_;
};

}  // namespace qv::hostui
