// Where the connection core of the signaling client meets the features built
// on it (consent, approvals, peers, restart tickets, reattach, pre-approval,
// key grants, the session cases); peers are the client's own (peer.h). The core calls these at
// fixed points; each default is what the client does while the feature is not there: nothing, or
// the answer of a feature that is off.
//
// Methods whose names end in "Locked" run with the client's state lock held
// and must not call back into the client or block; everything else runs with
// no client lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/pqsession/signer.h"
#include "signaling/message.h"

namespace qv::signaling {

// An interrupted operator who may come back without a question: the display
// e-mail (or the log id) and the end of the approval, RFC 3339 UTC.
struct ReattachNotice {
  std::string operator_name;
  std::string until;
  bool operator==(const ReattachNotice&) const = default;
};

// Who came back automatically (by restart ticket or reattach) and when.
struct ReturnedNotice {
  std::string operator_name;
  std::string at;
  bool operator==(const ReturnedNotice&) const = default;
};

// What a session state says to the window: the publisher's fields, then the
// standing facts the client completes it with. `seq` is the publication
// order: the window may drop a state whose seq is not above the last one it
// showed.
struct SessionState {
  std::string session_id;
  std::string code;
  std::string state;
  std::string admin_id;
  std::string admin_email;
  std::string admin_name;
  std::string reason;
  std::optional<std::chrono::system_clock::time_point> expires_at;
  bool list_entry = false;
  std::string list_name;
  std::uint64_t seq = 0;
  // Standing facts, completed at publication.
  bool restarting = false;                       // a restart ticket waits while no session is live
  std::vector<ReattachNotice> reattach_notices;  // sorted by operator
  std::string reattach_operator;                 // the operators joined with ", "
  std::string reattach_until;                    // the earliest end
  std::optional<ReturnedNotice> returned;
  std::string diag_uploaded_at;  // when the service last asked for the log

  bool operator==(const SessionState&) const = default;
};

// The answer of one standing permission (restart ticket, reattach approval,
// pre-approval) for a connection request.
struct StandingDecision {
  bool approved = false;
  std::string reason;               // why not, when not approved
  std::vector<std::string> rights;  // the rights it grants
  std::string until;                // reattach: the approval's end, RFC 3339
  std::optional<std::chrono::system_clock::time_point> until_time;  // pre-approval
  std::shared_ptr<const pqsession::OperatorKey> key;  // ticket: the key it was issued for

  static StandingDecision Refused(std::string why) {
    StandingDecision d;
    d.reason = std::move(why);
    return d;
  }
};

// What a pre-approval use is recorded against.
struct ConsentRequestRef {
  std::string request_id;
  std::string session_id;
  std::string admin_id;
  std::string admin_email;
};

// The reattach record a dialog approval prepares.
struct PendingReattach {
  std::string request_id;
  std::string session_id;
  std::string operator_id;
  std::string display;
  std::shared_ptr<const pqsession::OperatorKey> key;
  bool audio_off = false;
  std::optional<std::chrono::system_clock::time_point> until;  // none: no limit
  std::vector<std::string> rights;
};

class ClientSeams {
 public:
  virtual ~ClientSeams() = default;

  // ---- Clearing and suspension, under the state lock ----

  // The approval state the client does not hold itself (a pending reattach
  // record, the pre-approved session, the capture source, the service hosts,
  // audio, broker waiters). Companion routes are stopped separately.
  virtual void ClearConsentLocked() {}
  virtual void MarkOperatorInterruptedLocked(const std::string& admin_id) { (void)admin_id; }
  virtual void ClearOperatorApprovalsLocked() {}
  virtual void StopCompanionRoutesLocked() {}
  // What else the loss drops under the lock (the client itself fences the
  // command host and pauses the clipboard).
  virtual void TransportLostLocked(bool resumable) { (void)resumable; }
  // Whether a pre-approval use was pending; it is restored after a loss.
  virtual bool TakePreApprovalUseLocked() { return false; }
  virtual void ClearPreApprovalLocked() {}
  // Whether a restart ticket outlives the loss of the connection (a restart
  // reconnect is pending and not expired).
  virtual bool RestartTicketSurvivesLocked(std::chrono::system_clock::time_point now) {
    (void)now;
    return false;
  }
  virtual void ClearRestartTicketLocked() {}
  // An approval from a key grant whose grant is gone.
  virtual bool KeyOriginOrphanLocked() { return false; }
  virtual bool IsEmergencyGenerationLocked(std::uint64_t generation) {
    (void)generation;
    return false;
  }
  // Clears the reattach approval of one operator; true when there was one.
  virtual bool ClearReattachApprovalLocked(const std::string& operator_id) {
    (void)operator_id;
    return false;
  }

  // ---- Session life: the parts other features own ----

  virtual void ClearOperatorInterruptedLocked(const std::string& admin_id) { (void)admin_id; }
  // A pending reattach that the confirmed session commits (true: publish
  // the reattach state); a pending one is dropped either way.
  virtual bool ConfirmReattachLocked(const SessionConnectedPayload& p) {
    (void)p;
    return false;
  }
  // Drops a pending reattach for a cancelled request ("" matches any).
  virtual void DropPendingReattachLocked(const std::string& request_id) { (void)request_id; }
  // A restart ticket held over a "technical_restart" end: true when it
  // survives the next "session_created"; the reconnect mark is cleared.
  virtual bool TakeRestartReconnectLocked(std::chrono::system_clock::time_point now) {
    (void)now;
    return false;
  }
  // "technical_restart": keep a held ticket for the reconnect (true when one
  // is held).
  virtual bool HoldRestartTicketForReconnectLocked() { return false; }

  // ---- After the state lock ----

  // The rest of the loss procedure, after the client's own.
  virtual void AfterTransportLoss(bool resumable) { (void)resumable; }
  virtual void RestorePreApprovalUse() {}
  virtual void DropOrphanKeyGrant() {}
  virtual void DropKeyGrant(const std::string& request_id) { (void)request_id; }
  virtual void PublishReattachStateAsync() {}
  virtual bool OwnerReachProbeSetLocked() { return false; }
  virtual void PublishReattachState() {}
  // "preapproval_state" after a new session: its state of the moment.
  virtual void PublishPreApprovalState() {}
  virtual void AttachAudioHost(const std::string& session_id, const std::string& request_id) {
    (void)session_id;
    (void)request_id;
  }
  // Asks whether the host can reach its owner at the lock screen; called on a
  // task of its own after each registration when a probe is set.
  virtual bool ProbeOwnerReach() { return false; }

  // ---- Connection requests: standing permissions and approvals ----
  // Each default is the answer of a feature that holds nothing: no key grant,
  // no restart ticket, no reattach approval, no pre-approval.

  virtual bool KeyGrantExistsLocked() { return false; }
  // A request with "auth" "key", after the lock: a refusal word to deny it
  // with, or "" when the key grant took it.
  virtual std::string HandleKeyRequest(const ConnectionRequestPayload& p) {
    (void)p;
    return "key_not_joined";
  }
  virtual std::uint64_t RestartTicketEpochLocked() { return 0; }
  // Whether the presented ticket approves the request; `key` is the operator
  // key it was issued for.
  virtual StandingDecision RestartTicketDecisionLocked(const std::string& ticket,
                                                       const std::string& admin_id,
                                                       const std::vector<std::string>& rights,
                                                       std::chrono::system_clock::time_point now) {
    (void)ticket, (void)admin_id, (void)rights, (void)now;
    return StandingDecision::Refused("no_ticket");
  }
  // Marks the held ticket used; the rights it holds.
  virtual std::vector<std::string> UseRestartTicketLocked() { return {}; }
  // The operator id of a held restart ticket.
  virtual std::optional<std::string> RestartTicketOperatorLocked() { return std::nullopt; }
  // Whether the operator's reattach approval pinned another operator key.
  virtual bool ReattachKeyDiffersLocked(const std::string& admin_id,
                                        const std::shared_ptr<const pqsession::OperatorKey>& key) {
    (void)admin_id, (void)key;
    return false;
  }
  // A yes carries the granted rights and the approval's end time.
  virtual StandingDecision ReattachDecisionLocked(const std::string& admin_id,
                                                  const std::vector<std::string>& rights,
                                                  std::chrono::system_clock::time_point now) {
    (void)admin_id, (void)rights, (void)now;
    return StandingDecision::Refused("no_approval");
  }
  virtual StandingDecision PreApprovalEligibleLocked(std::chrono::system_clock::time_point now) {
    (void)now;
    return StandingDecision::Refused("no_preapproval");
  }
  // Marks the pre-approval used for the request; its rights in `rights` and
  // the end of the reattach approval it leaves in `until`.
  virtual StandingDecision UsePreApprovalLocked(const ConsentRequestRef& request) {
    (void)request;
    return {};
  }
  // Whether this computer can carry the operator's audio.
  virtual bool AudioSupported() { return false; }
  // An approval was committed for the operator: the reattach record to
  // prepare (none for automatic approvals), the operator's approval loses
  // its interrupted mark and the capture source starts over.
  virtual void ApprovalCommittedLocked(const std::string& admin_id,
                                       std::optional<PendingReattach> reattach) {
    (void)admin_id, (void)reattach;
  }
  // A refused or lapsed request leaves no reattach record behind.
  virtual void DropPendingReattachLocked() {}
  // The operator who came back through a ticket or a reattach approval.
  virtual void SetPendingReturnedLocked(const std::string& request_id, const std::string& op,
                                        std::chrono::system_clock::time_point at) {
    (void)request_id, (void)op, (void)at;
  }
  // The user approved someone in the dialog: a returned notice is dropped.
  virtual void ClearReturnedLocked() {}
  // The grant time of an armed pre-approval.
  virtual std::optional<std::chrono::system_clock::time_point> ArmedPreApprovalLocked() {
    return std::nullopt;
  }
  virtual void PublishPreApprovalEndedAsync(std::chrono::system_clock::time_point granted) {
    (void)granted;
  }

  // Adds the standing facts (restart, reattach, returned operator, the last
  // log request) to a state about to be published.
  virtual void CompleteStateLocked(SessionState& s) { (void)s; }

  // ---- Inbound messages handled by later features ----
  // Each gets the decoded payload; the dispatcher has already applied the
  // decode-failure rule of its type.

  // Key routes: true when a key grant took the message.
  virtual bool RouteKeyOffer(const SDPPayload& p) {
    (void)p;
    return false;
  }
  virtual bool RouteKeyICE(const ICECandidatePayload& p) {
    (void)p;
    return false;
  }
  virtual void OnRestartTicket(const RestartTicketPayload& p) { (void)p; }
  virtual void OnRestartTicketCancel(const RestartTicketCancelPayload& p) { (void)p; }
  virtual void OnElevationGrant(const ElevationGrantPayload& p) { (void)p; }
  virtual void OnDiagUploadRequest(const DiagUploadRequestPayload& p) { (void)p; }
  virtual void OnAbuseReportAck(const AbuseReportAckPayload& p) { (void)p; }
  // No waiter exists while nothing asks for broker grants: dropped.
  virtual void OnBrokerGrantResponse(const BrokerGrantResponsePayload& p) { (void)p; }
  // The access list is off: no backend takes these, so they are dropped.
  virtual void OnAccessMessage(const Message& m) { (void)m; }
  virtual void OnCompanionDetach(const CompanionEnvelope& p) { (void)p; }
};

}  // namespace qv::signaling
