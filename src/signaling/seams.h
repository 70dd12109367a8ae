// Where the connection core of the signaling client meets the features built
// on it (consent, approvals, peers, restart tickets, reattach, pre-approval,
// key grants, the session cases). The core calls these at fixed points; each
// default is what the client does while the feature is not there: nothing,
// or the answer of a feature that is off.
//
// Methods whose names end in "Locked" run with the client's state lock held
// and must not call back into the client or block; everything else runs with
// no client lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signaling/message.h"

namespace qv::signaling {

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

  bool operator==(const SessionState&) const = default;
};

// The client's view of one media peer.
class PeerView {
 public:
  virtual ~PeerView() = default;
  virtual void TriggerIceRestart(const std::string& reason) = 0;
  virtual void Close() = 0;
};

class ClientSeams {
 public:
  virtual ~ClientSeams() = default;

  // ---- Clearing and suspension, under the state lock ----

  // The consent and approval state the client does not hold itself; returns
  // the request id of a consent that was pending ("" when none).
  virtual std::string ClearConsentLocked() { return {}; }
  virtual bool ConsentPendingLocked() { return false; }
  // Takes a pending consent request out (its timer stopped) and returns its
  // request id, leaving an approval alone.
  virtual std::string TakePendingConsentLocked() { return {}; }
  // Empties the buffered ICE candidates (the peers were taken out).
  virtual void ClearIceBufferLocked() {}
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
  // The host prover's algorithm for registration ("" without a prover).
  virtual std::string HostKeyAlgLocked() { return {}; }
  // Clears the reattach approval of one operator; true when there was one.
  virtual bool ClearReattachApprovalLocked(const std::string& operator_id) {
    (void)operator_id;
    return false;
  }

  // ---- Session life: the parts other features own ----

  // The consent pending for `request_id`, taken out with its timer stopped;
  // its operator id, or nullopt when none was pending for that request.
  virtual std::optional<std::string> TakePendingConsentForLocked(const std::string& request_id) {
    (void)request_id;
    return std::nullopt;
  }
  // The pending request as the window sees it ("requesting"), when one is.
  virtual std::optional<SessionState> PendingConsentStateLocked() { return std::nullopt; }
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
  virtual void NotePathPolicyLocked(const std::string& session_id,
                                    const std::optional<PathPolicy>& policy) {
    (void)session_id;
    (void)policy;
  }

  // ---- After the state lock ----

  // The rest of the loss procedure, after the client's own.
  virtual void AfterTransportLoss(bool resumable) { (void)resumable; }
  virtual void NotifyConsentClosed(const std::string& request_id, const std::string& reason) {
    (void)request_id;
    (void)reason;
  }
  virtual void RestorePreApprovalUse() {}
  virtual void DropOrphanKeyGrant() {}
  virtual void DropKeyGrant(const std::string& request_id) { (void)request_id; }
  virtual void PublishReattachStateAsync() {}
  virtual bool OwnerReachProbeSetLocked() { return false; }
  virtual void PublishReattachState() {}
  // The computer state and the host proof of a new signaling session.
  virtual void ResetComputerState(const std::optional<std::vector<std::string>>& enroll_modes) {
    (void)enroll_modes;
  }
  virtual void StartHostProof(const std::string& session_id, const std::string& challenge) {
    (void)session_id;
    (void)challenge;
  }
  virtual void AttachAudioHost(const std::string& session_id, const std::string& request_id) {
    (void)session_id;
    (void)request_id;
  }
  // Asks whether the host can reach its owner at the lock screen; called on a
  // task of its own after each registration when a probe is set.
  virtual bool ProbeOwnerReach() { return false; }

  // ---- Inbound messages handled by later features ----
  // Each gets the decoded payload; the dispatcher has already applied the
  // decode-failure rule of its type.

  virtual void OnComputerState(const ComputerStatePayload& p) { (void)p; }
  virtual void OnConnectionRequest(const ConnectionRequestPayload& p) { (void)p; }
  // Key routes: true when a key grant took the message.
  virtual bool RouteKeyOffer(const SDPPayload& p) {
    (void)p;
    return false;
  }
  virtual bool RouteKeyICE(const ICECandidatePayload& p) {
    (void)p;
    return false;
  }
  virtual void OnOffer(const SDPPayload& p) { (void)p; }
  virtual void OnAnswer(const SDPPayload& p) { (void)p; }
  virtual void OnICECandidate(const ICECandidatePayload& p) { (void)p; }
  virtual void OnPathPolicy(const PathPolicyPayload& p) { (void)p; }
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
