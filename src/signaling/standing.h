// The standing permissions of the signaling client and the extras that sit
// beside an approved session: restart tickets, reattach approvals, the
// pre-approval answers of this build, the audio grant's status, abuse-report
// acknowledgements, elevation grants, diagnostics requests and the lock gate.
//
// Owned by the Client, which reaches it through ClientSeams. Every field is
// guarded by the client's state lock (Client::mu_): the "Locked" methods run
// with it held; the others take it themselves and call out (messages, state
// publication, handlers, the console, the uploader) only after releasing it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "foundation/diagupload/request.h"
#include "identity/pqsession/signer.h"
#include "services/audiohost/host.h"
#include "signaling/message.h"
#include "signaling/seams.h"

namespace qv::signaling {

class Client;

// How long a stored restart ticket and a remembered approval hold. Only tests
// shorten them; the product keeps the defaults.
struct StandingLimits {
  std::chrono::nanoseconds restart_ticket = std::chrono::seconds(300);
  std::chrono::nanoseconds reattach = std::chrono::seconds(900);
  std::chrono::nanoseconds elevation_cap = std::chrono::seconds(600);
};

// The log form of an operator id: the first 8 bytes of its SHA-256 in hex.
std::string OperatorLogID(const std::string& id);
// Two operator keys are the same when both are absent or both encode alike.
bool SameOperatorKey(const std::shared_ptr<const pqsession::OperatorKey>& a,
                     const std::shared_ptr<const pqsession::OperatorKey>& b);

// Equality of a stored secret and a presented one in time that depends on the
// stored length only: every stored byte is read whatever the presented value
// holds, and a length difference is folded into the same accumulator.
// `read_byte` is told each stored index read (tests count them).
bool SecretsEqual(std::string_view stored, std::string_view presented,
                  const std::function<void(std::size_t)>& read_byte = {});

// What a refused broker grant carries (found with As<BrokerGrantDenied>() on
// the error "signaling: broker grant denied: <reason>").
struct BrokerGrantDenied {
  std::string reason;
};

// The diagnostics uploader as the client hands it requests.
class DiagnosticsUploadHandler {
 public:
  virtual ~DiagnosticsUploadHandler() = default;
  virtual void HandleRequest(const diagupload::Request& request) = 0;
};

class StandingPermissions final : public ClientSeams {
 public:
  StandingPermissions(Client& client, StandingLimits limits);
  ~StandingPermissions() override;
  StandingPermissions(const StandingPermissions&) = delete;
  StandingPermissions& operator=(const StandingPermissions&) = delete;

  // ---- The controller's operations (no client lock held) ----
  bool CancelPendingRestart();
  bool ClearReattachApprovals();
  bool TurnOffAudio();
  void SetAudioStatusHandler(std::function<void(const audiohost::Status&)> handler);
  void SetAbuseReportAckHandler(std::function<void(const AbuseReportAckPayload&)> handler);
  void SetDiagnosticsUploader(std::shared_ptr<DiagnosticsUploadHandler> uploader);
  // Reattach and restart, as the window and the controller read them.
  struct Approvals {
    bool restart_pending = false;
    std::vector<ReattachNotice> reattach;
  };
  Approvals CurrentApprovals();

  // Adds the standing facts to a state about to be published.
  void CompleteStateLocked(SessionState& s) override;

  // ClientSeams:
  void ClearRestartTicketLocked() override;
  bool RestartTicketSurvivesLocked(std::chrono::system_clock::time_point now) override;
  bool TakeRestartReconnectLocked(std::chrono::system_clock::time_point now) override;
  bool HoldRestartTicketForReconnectLocked() override;
  std::uint64_t RestartTicketEpochLocked() override { return ticket_epoch_; }
  StandingDecision RestartTicketDecisionLocked(const std::string& ticket,
                                               const std::string& admin_id,
                                               const std::vector<std::string>& rights,
                                               std::chrono::system_clock::time_point now) override;
  std::vector<std::string> UseRestartTicketLocked() override;
  std::optional<std::string> RestartTicketOperatorLocked() override;
  void OnRestartTicket(const RestartTicketPayload& p) override;
  void OnRestartTicketCancel(const RestartTicketCancelPayload& p) override;

  void MarkOperatorInterruptedLocked(const std::string& admin_id) override;
  void ClearOperatorInterruptedLocked(const std::string& admin_id) override;
  void ClearOperatorApprovalsLocked() override;
  bool ClearReattachApprovalLocked(const std::string& operator_id) override;
  bool ConfirmReattachLocked(const SessionConnectedPayload& p) override;
  void DropPendingReattachLocked(const std::string& request_id) override;
  void DropPendingReattachLocked() override;
  bool ReattachKeyDiffersLocked(const std::string& admin_id,
                                const std::shared_ptr<const pqsession::OperatorKey>& key) override;
  StandingDecision ReattachDecisionLocked(const std::string& admin_id,
                                          const std::vector<std::string>& rights,
                                          std::chrono::system_clock::time_point now) override;
  void ApprovalCommittedLocked(const std::string& admin_id,
                               std::optional<PendingReattach> reattach) override;
  void SetPendingReturnedLocked(const std::string& request_id, const std::string& op,
                                std::chrono::system_clock::time_point at) override;
  void ClearReturnedLocked() override;
  void ClearConsentLocked() override;
  void PublishReattachState() override;
  void PublishReattachStateAsync() override;
  void PublishPreApprovalState() override;

  void OnElevationGrant(const ElevationGrantPayload& p) override;
  void OnDiagUploadRequest(const DiagUploadRequestPayload& p) override;
  void OnAbuseReportAck(const AbuseReportAckPayload& p) override;
  void OnBrokerGrantResponse(const BrokerGrantResponsePayload& p) override;

  Result<BrokerGrantResponsePayload> RequestBrokerGrant(std::stop_token stop,
                                                        BrokerGrantRequestPayload p);

 private:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  struct Ticket {
    std::string value;
    std::string operator_id;
    std::vector<std::string> rights;
    WallTime expires_at{};
    bool used = false;
    std::shared_ptr<const pqsession::OperatorKey> key;
    bool audio_off = false;
    std::unique_ptr<Timer> timer;
  };
  struct Approval {
    std::string operator_id;
    std::string display;
    std::vector<std::string> rights;
    WallTime approved_at{};
    WallTime expires_at{};
    MonoTime mono_expires_at{};
    std::shared_ptr<const pqsession::OperatorKey> key;
    bool interrupted = false;
    bool audio_off = false;
    std::uint64_t seq = 0;  // which approval a timer was armed for
    std::unique_ptr<Timer> timer;
  };

  void ExpireRestartTicket(const std::string& value);
  void RecordApprovalLocked(const PendingReattach& pending, WallTime at);
  void RemoveApprovalLocked(const std::string& operator_id);
  void ExpireApproval(const std::string& operator_id, std::uint64_t seq);
  std::vector<ReattachNotice> NoticesLocked(WallTime now);
  ReattachStatePayload StatePayloadLocked(WallTime now);
  bool SessionLiveLocked() const;
  void StashTimerLocked(std::unique_ptr<Timer> t);
  void SendReattachStateAsync(const std::string& payload, std::uint64_t conn);

  Client& client_;
  const StandingLimits limits_;

  // ---- guarded by the client's mu_ ----
  std::optional<Ticket> ticket_;
  std::uint64_t ticket_epoch_ = 0;
  bool reconnect_pending_ = false;
  WallTime reconnect_expiry_{};
  std::map<std::string, std::unique_ptr<Approval>> approvals_;
  std::uint64_t approval_seq_ = 0;
  std::optional<PendingReattach> pending_reattach_;
  std::optional<std::pair<std::string, ReturnedNotice>> pending_returned_;
  std::optional<ReturnedNotice> returned_;
  bool audio_off_ = false;
  std::function<void(const audiohost::Status&)> audio_status_handler_;
  std::function<void(const AbuseReportAckPayload&)> abuse_ack_handler_;
  std::shared_ptr<DiagnosticsUploadHandler> diag_uploader_;
  std::optional<WallTime> diag_uploaded_at_;
  // One slot per broker grant in flight, by correlation id; the requester
  // waits on broker_cv_ for its slot to fill.
  std::map<std::string, std::shared_ptr<std::optional<BrokerGrantResponsePayload>>> broker_waiters_;
  std::condition_variable_any broker_cv_;
};

}  // namespace qv::signaling
