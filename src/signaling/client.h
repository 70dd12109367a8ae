// The signaling client: the host's one connection to the service.
//
// It dials with back-off, registers the host, keeps the link alive with
// heartbeats, reads and dispatches every service message on one read thread,
// and survives transport losses: an approved session that can be resumed is
// suspended and resumed over the next connection ("agent_resume"), anything
// else registers anew. Only Close ends it and raises Done; the controller then
// makes a new client.
//
// Locks: write_mu_ before mu_, never the reverse. Functions whose names end in
// "Locked" expect mu_ held. Handlers, seams outside their "Locked" methods,
// peers and the connection are called with mu_ released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/done_signal.h"
#include "core/error.h"
#include "core/latest_slot.h"
#include "core/serial_executor.h"
#include "foundation/buildinfo/buildinfo.h"
#include "foundation/hostfacts/hostfacts.h"
#include "identity/hostkey/prover.h"
#include "identity/pqsession/signer.h"
#include "services/clipboard/watcher.h"
#include "services/commandexec/host.h"
#include "services/filetransfer/controller.h"
#include "services/filetransfer/host.h"
#include "signaling/consent.h"
#include "signaling/message.h"
#include "signaling/peer.h"
#include "signaling/seams.h"
#include "signaling/standing.h"
#include "signaling/transport.h"
#include "video/policy/session_policy.h"

namespace qv::signaling {

// What the host says about itself at registration.
struct AgentInfo {
  std::string machine_id;
  std::string device_id;
  std::string hostname;
  std::string os;  // "linux"
  std::string os_version;
  hostfacts::Facts facts;
};

// The snapshot one media attempt holds, copied into every callback of its
// peer; a frame written for it is dropped once any of the identity fields
// (attempt through admin_id, and the policy) is no longer current.
struct PeerAttempt {
  std::uint64_t attempt = 0;  // 0 never names a live attempt
  std::uint64_t grant_generation = 0;
  std::uint64_t media_generation = 0;
  std::string session_id;
  std::string request_id;
  std::string admin_id;
  std::shared_ptr<video::H264SessionPolicy> h264_policy;  // compared by identity
  std::string admin_email;
  std::shared_ptr<filetransfer::Host> file_host;
  std::shared_ptr<commandexec::Host> command_host;
  std::shared_ptr<clipboard::Watcher> clipboard_host;
  std::vector<std::string> permissions;  // a private copy of the approved rights
  bool audio_granted = false;
  std::shared_ptr<webrtc::capturesource::DesktopBackend> desktop_backend;
  std::string capture_source = "service";
  std::shared_ptr<const pqsession::OperatorKey> client_key;
  std::optional<PathPolicy> path_policy;  // a private copy of the session's policy
};

// What a recovery timer was armed for.
struct RecoveryLease {
  std::string session_id;
  std::string request_id;
  std::string admin_id;
  std::uint64_t generation = 0;
  std::string proof;
  std::chrono::system_clock::time_point expires{};

  bool operator==(const RecoveryLease&) const = default;
};

// "signaling client closed": what Connect returns once the client is closed.
const Error& ErrClientClosed();
// "signaling: not registered": a report with no signaling session to carry it.
const Error& ErrNotRegistered();
// "file transfer is not approved for this session" (BeginFileOffer) and "the
// approved session changed while choosing a file" (OfferFileFor).
const Error& ErrFileOfferNotApproved();
const Error& ErrFileOfferChanged();

// The approved session while it runs confirmed with view and control.
struct ActiveApprovalInfo {
  std::string request_id;
  std::string session_id;
  std::string admin_id;
  std::string agent_id;
  std::string agent_instance;
  std::string admin_instance;
  std::uint64_t media_generation = 0;
  std::vector<std::string> permissions;
};

struct ClientOptions {
  // Uniform in [0, 1), for the back-off jitter. Default: a process-wide
  // generator.
  std::function<double()> random;
  // Random UUIDs in text form (instance and attempt ids).
  std::function<std::string()> new_uuid;
  // The build identity sent at registration.
  std::function<buildinfo::Version()> build;
  // The features built on the core; null: the client's own standing
  // permissions (restart tickets, reattach, the session extras).
  ClientSeams* seams = nullptr;
  // The lifetimes of those standing permissions; only tests shorten them.
  StandingLimits standing_limits;
  // Makes the clipboard watcher of a confirmed session. Default: the
  // platform's watcher without a pasteboard, which refuses to start.
  std::function<std::shared_ptr<clipboard::Watcher>(clipboard::WatcherOptions)> new_clipboard;
  // Where received files go. Default: filetransfer::DefaultRoot.
  std::function<Result<std::string>()> download_root;
  // Makes one attempt's media peer. Empty: every offer fails with "signaling:
  // no peer factory" and no peer is made.
  PeerFactory peer_factory;
  // Whether this process's own desktop can serve as the session capture
  // source now. Default: false, as on every platform without own-session
  // facts.
  std::function<bool()> session_source_start_usable;
  // The first-frame preflight of the session capture source. Default: fails,
  // since nothing here can start that source.
  std::function<Result<void>()> session_source_first_frame;
};

// The optional operator-key switch, a fixed build setting: off, so every
// request must pin an operator key and every offer must be signed with it.
inline constexpr bool kOperatorKeyOptional = false;

// What a desktop backend may answer besides its target: whether the broker
// behind it vouches for its last activation (no error and true).
class BrokerOutcomeReporter {
 public:
  virtual ~BrokerOutcomeReporter() = default;
  virtual std::pair<std::optional<Error>, bool> Outcome() const = 0;
};

// What BeginFileOffer hands the controller across its file chooser: the
// approval the offer was begun for.
class FileOfferTicket {
 private:
  friend class Client;
  std::string session_id_;
  std::string request_id_;
  std::string admin_id_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<filetransfer::Host> host_;
};

class Client {
 public:
  static constexpr std::chrono::seconds kWriteTimeout{5};
  static constexpr std::chrono::seconds kReadWait{15};
  static constexpr std::chrono::seconds kHeartbeatInterval{10};
  static constexpr std::chrono::seconds kRecoveryLease{60};
  static constexpr std::chrono::seconds kServerRecoveryCap{120};
  static constexpr std::chrono::seconds kMaxBackoff{30};

  // Nothing is dialled yet. `dialer` and `clock` must outlive the client.
  Client(std::string server_url, AgentInfo agent, Dialer& dialer, Clock& clock,
         ClientOptions options = {});
  // Closes the client and waits for its thread and timers.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetStateHandler(std::function<void(const SessionState&)> handler);
  void SetNetworkHintHandler(std::function<void(bool)> handler);

  // Dials until connected (then registers and starts reading) or closed
  // (ErrClientClosed); never any other error.
  Result<void> Connect();
  // Ends the client; any number of times, from any thread but the client's
  // own read thread and timers.
  void Close();
  DoneSignal& Done() { return done_; }
  // Session codes for the window; a newer code replaces one not yet read.
  LatestSlot<std::string>& SessionCode() { return session_code_; }

  // Sends one message; dropped after Close or without a connection.
  void SendMessage(const std::string& type, std::string payload = {});
  // Writes one encoded frame; with an attempt, only while it is current.
  // True when the frame was written.
  bool WriteData(const std::string& frame, const PeerAttempt* attempt = nullptr);

  bool CanAcceptOffer(const std::string& session_id);
  bool GenerationMatches(const std::string& session_id, std::uint64_t generation);

  // Asks the service to resume the approved session on the live connection.
  void BeginResume(const std::string& reason);

  // Hands the peer's network hint to the controller's handler.
  void EmitNetworkHint(bool hint);

  // The instance id sent at registration and resume.
  std::string InstanceID();

  // ---- Consent: requests, decisions and the user's revoke ----
  void SetConsentHandler(std::shared_ptr<ConsentHandler> handler);
  // The screen-lock probe (true: the screen is locked) and the lock-gate
  // probe, each read once per connection request, outside the state lock.
  void SetPreApprovalLockProbe(std::function<bool()> probe);
  void SetLockGateActiveProbe(std::function<bool()> probe);
  // The service's "session_connected" list decides the rights.
  Result<void> Approve(const std::string& request_id);
  // The rights the window showed; an absent list grants nothing.
  Result<void> ApproveWithPermissions(const std::string& request_id,
                                      std::optional<std::vector<std::string>> rights);
  // An empty reason is sent as "denied_by_host".
  Result<void> Deny(const std::string& request_id, const std::string& reason);
  // Ends the running session; the client stays connected.
  void Revoke();
  // Ends the session and closes the client; true when "session_revoke" was
  // written first. A second call returns false at once.
  bool RevokeAndClose(std::chrono::nanoseconds limit);
  // ---- Host proof and computer state (host_proof.cpp) ----
  // The host key's prover; it also signs every post-quantum handshake.
  void SetHostProver(std::shared_ptr<hostkey::LocalProver> prover);
  // A prover and the handshake signer over the same key, given apart.
  void SetHostProver(std::shared_ptr<hostkey::Prover> prover,
                     std::shared_ptr<pqsession::HostSigner> pq_signer);
  // The handshake signer of the host key; null before SetHostProver. Read
  // without the state lock.
  std::shared_ptr<pqsession::HostSigner> PQPrimary() const { return pq_primary_.load(); }
  // Runs on the read thread, with no client lock held.
  void SetComputerStateHandler(std::function<void(const ComputerStatePayload&)> handler);
  // The last computer state the service reported in this signaling session.
  std::optional<ComputerStatePayload> ComputerState();
  std::vector<std::string> EnrollModes();
  // The current signaling session id.
  std::string RegistrationID();
  // The fingerprint of the host key last proven in this signaling session.
  std::string ProvenKFP();
  const std::string& ServerURL() const { return server_url_; }
  // ---- The approved session's services, for the controller ----

  // "file transfer is not approved for this session" unless an approved,
  // confirmed, unsuspended session holds the file right and a file host.
  Result<FileOfferTicket> BeginFileOffer();
  // The download id; "the approved session changed while choosing a file"
  // when the approval of the ticket is no longer the current one.
  Result<std::string> OfferFileFor(const FileOfferTicket& ticket, const std::string& path);
  // The host's status and true, or an empty status and false without a
  // grant or a host.
  std::pair<filetransfer::Status, bool> FileStatus();
  std::pair<commandexec::Status, bool> CommandStatus();
  // ---- Abuse reports and the live approval (abuse_report.cpp) ----
  // Sends "abuse_report" (category "scam") while the client is open and
  // registered; ErrNotRegistered otherwise. No retry: the caller keeps it.
  Result<void> SendAbuseReport(const std::string& session_id, const std::string& request_id,
                               const std::string& stage);
  // The approval of the current signaling session once the service
  // confirmed it completely with view and control, while the client is open
  // and not suspended; none otherwise.
  std::optional<ActiveApprovalInfo> ActiveApproval();
  // The controller's file-event listener; replaces any earlier one.
  void SetFileEventHandler(std::function<void(const filetransfer::Event&)> handler);
  // The clipboard watcher for a peer of exactly this attempt, or null.
  std::shared_ptr<clipboard::Watcher> ClipboardAttemptWatcher(const PeerAttempt& attempt);

  // ---- Standing permissions and session extras (standing*.cpp) ----
  // Each answers whether there was something to act on; false when the
  // client runs with seams of a test's own.
  bool CancelPendingRestart();
  bool ClearReattachApprovals();
  // Records the user's audio-off choice for the approval; true when an audio
  // host existed (never on this platform).
  bool TurnOffAudio();
  void SetAudioStatusHandler(std::function<void(const audiohost::Status&)> handler);
  void SetAbuseReportAckHandler(std::function<void(const AbuseReportAckPayload&)> handler);
  void SetDiagnosticsUploader(std::shared_ptr<DiagnosticsUploadHandler> uploader);
  // Whether a restart ticket waits and which operators may come back.
  StandingPermissions::Approvals StandingApprovals();
  // The pre-approval switch is off in this build: arming always fails with
  // "temporary access is not in this build" and nothing is ever armed.
  Result<std::chrono::system_clock::time_point> ArmPreApproval(std::chrono::nanoseconds d);
  bool DisarmPreApproval(const std::string& reason);
  bool DismissPreApprovalReceipt();
  std::pair<bool, std::chrono::system_clock::time_point> PreApprovalStatus();
  // Asks the service for a broker grant bound to the approved request (and,
  // when not zero, the media generation) and waits for the answer or for
  // `stop`. A refusal, or the end of the approval ("approval_ended"), fails
  // with a BrokerGrantDenied error. Nothing in this build asks.
  Result<BrokerGrantResponsePayload> RequestBrokerGrant(std::stop_token stop,
                                                        BrokerGrantRequestPayload p);
  // An approval committed but not (or no longer) confirmed by the service.
  bool ApprovalAwaitingConfirmation();
  // The approved session is lock-gated.
  bool LockGated();
  // (approved session id, reach mode): the mode is never set in this build.
  std::pair<std::string, std::string> ReachSession();
  // No reach session exists in this build: false, nothing ended.
  bool EndReachGrant(const std::string& detail);
  // The blocked test of one request's console and file host: true while its
  // session is lock-gated and the screen is not seen unlocked.
  std::function<bool()> LockGateBlockedFor(const std::string& request_id);

  // ---- Desktop backend and capture sources (capture_source.cpp) ----
  // Set by the controller at any time; each set refreshes the broker lock
  // witness on a task of its own. Peers made before keep their attempt's.
  void SetDesktopBackend(std::shared_ptr<webrtc::capturesource::DesktopBackend> backend);
  std::shared_ptr<webrtc::capturesource::DesktopBackend> DesktopBackend();
  // Recomputes whether a broker vouches that the desktop it serves is the
  // user's own, and tells the clipboard watcher. Serialised: each refresh
  // reaches the watcher before the next one computes.
  void RefreshBrokerLockWitness();
  void SetCaptureSourceCommittedHandler(std::function<void(const std::string& source)> handler);
  void SetCaptureSourcePrepareHandler(
      std::function<std::shared_ptr<webrtc::capturesource::DesktopBackend>(const std::string&)>
          handler);
  void SetCaptureSourceAbortHandler(std::function<void(const std::string& source)> handler);
  // "service", "session" or "console".
  std::string CommittedCaptureSource();
  // "attempting", "unavailable" or "ready", for the current peer.
  void NotifyCaptureSourceRetarget(const std::string& state);

 private:
  friend class ClientTestAccess;
  friend class StandingPermissions;

  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Peers = std::vector<std::shared_ptr<Peer>>;

  // ---- Connection ----
  std::chrono::nanoseconds Jittered(std::chrono::nanoseconds base);
  bool Stopping() const;
  // Waits `d` on the clock; true when the client was closed first.
  bool WaitClosed(std::chrono::nanoseconds d);
  void ReadLoop();
  void HandleFrame(const Frame& frame);
  void HandleTransportLoss();
  // Dials until connected (true) or closed (false).
  bool ReconnectWithBackoff(bool held);
  bool TryResume();
  void SendRegistration();
  void HeartbeatLoop();
  // The registration or resume went out on the current connection.
  void MarkIntroduced();
  void CloseDone();

  // ---- Writing ----
  // With `only_on` (a conn_seq_), writes only while that is still the
  // connection.
  bool WriteFrame(const std::string& frame, const PeerAttempt* attempt, bool wait_for_writer,
                  std::uint64_t only_on = 0);
  bool AttemptCurrentLocked(const PeerAttempt& a) const;

  // ---- State ----
  bool CanAcceptOfferLocked(const std::string& session_id);
  void FenceLocked();
  Peers TakeLivePeersLocked();
  // The approval and resume state the core holds, then the rest through the
  // seams; returns a pending consent's request id.
  std::string ClearConsentLocked();
  ResumePayload ResumePayloadLocked();
  // Suspends for a resume and arms the timer; the payload to send.
  ResumePayload SuspendForResumeLocked();
  // The approved session lost its media (transport loss, media recovery): a
  // resumable one is suspended under its recovery lease, anything else loses
  // its approval. True when a pre-approval use was pending, to restore after
  // the lock.
  bool SuspendOrClearLocked(bool resumable);
  WallTime CapServerRecoveryExpiryLocked(WallTime server_expiry);
  void ArmRecoveryTimerLocked();
  void StopRecoveryTimerLocked();
  void ExpireRecovery(const RecoveryLease& lease);
  std::chrono::nanoseconds RecoveryLeaseLengthLocked() const;
  void DrainStaleTimers();
  void EmitState(std::string session_id, std::string state, std::string reason = {},
                 std::optional<WallTime> expires_at = std::nullopt, std::string code = {});
  static void ClosePeers(const Peers& peers);

  // ---- Host proof and computer state (host_proof.cpp) ----
  friend class HostProofTestAccess;
  // At every "session_created": forgets the state and the proven key of the
  // previous signaling session.
  void ResetComputerState(const std::optional<std::vector<std::string>>& enroll_modes);
  // At every "session_created", after ResetComputerState: proves the host key
  // on a task of its own, retried within a budget, while the session lasts.
  void StartHostProof(const std::string& session_id, const std::string& challenge);
  void RunHostProof(std::shared_ptr<hostkey::Prover> prover, hostkey::ProofParams params);
  bool ProofSessionCurrent(const std::string& session_id);
  void EndProofTask(const std::string& session_id, const std::string& challenge);
  void HandleComputerState(const ComputerStatePayload& p);

  // ---- The peer bridge (peer_bridge.cpp, path_policy.cpp) ----
  // A remote candidate held until a peer can take it: no peer is current, or
  // the current one has not applied its offer yet.
  struct BufferedICE {
    std::string candidate;
    std::uint64_t grant_generation = 0;
  };
  static constexpr std::size_t kMaxBufferedICE = 64;
  // Offers, answers and media recovery run on media_ops_, in arrival order,
  // each under pc_op_mu_.
  void RunOffer(const SDPPayload& p);
  void RunAnswer(const SDPPayload& p);
  void EnterMediaRecovery(const PeerAttempt& attempt);
  Result<std::string> CheckOperatorOfferLocked(const SDPPayload& p);
  std::pair<PeerAttempt, std::optional<TURNCredentials>> BeginPeerAttemptLocked();
  PeerConfig MakePeerConfig(const std::optional<TURNCredentials>& turn, const PeerAttempt& a);
  bool PublishAttempt(const std::shared_ptr<Peer>& peer, const PeerAttempt& a);
  void DetachAttempt(const std::shared_ptr<Peer>& peer);
  bool SendAttemptMessage(const std::string& type, std::string payload, const PeerAttempt& a);
  // Adds the candidates buffered while the new peer applied its offer, in
  // arrival order, until none is left; then the peer takes candidates
  // directly. False (the peer closed) when the attempt went stale.
  bool FlushBufferedICE(const std::shared_ptr<Peer>& peer, const PeerAttempt& a);
  void BufferICELocked(std::string candidate);
  std::shared_ptr<pqsession::HostSigner> NewPQSigner(std::string budget);
  // The pinned fingerprint check of a viewer's answer; true when it passes.
  bool AnswerFingerprintMatchesLocked(const SDPPayload& p);
  // ---- Path policy (path_policy.cpp) ----
  void HandlePathPolicy(const PathPolicyPayload& p);
  void NotePathPolicyLocked(const std::string& session_id, const std::optional<PathPolicy>& p);
  void CatchUpPathPolicy(const std::shared_ptr<Peer>& peer, const PeerAttempt& a);
  webrtc::icepolicy::PathPolicyAppliedFn PathPolicyAppliedCallback(const PeerAttempt& a);
  webrtc::icepolicy::RelayUsageFn RelayUsageCallback(const PeerAttempt& a);
  // ---- Capture sources (capture_source.cpp) ----
  enum class StartProbe { kNothing = 0, kSession = 1, kFallback = 2 };
  bool StartSourceEligibleLocked() const;
  StartProbe ProbeStartCaptureSource(const std::string& requested);
  bool ApplyStartCaptureSourceLocked(StartProbe probe);
  bool BrokerLockWitnessFor(const std::shared_ptr<webrtc::capturesource::DesktopBackend>& b,
                            const std::string& source) const;
  void AddCaptureSourceCallbacks(PeerConfig& cfg, const PeerAttempt& a);
  // Forgets the committed source with the approval it was chosen for.
  void ResetCaptureSourceLocked();

  // ---- Dispatch (dispatch.cpp) ----
  void HandleMessage(const Message& m);
  void HandleError(const ErrorPayload& p);
  void HandleSessionCode(const SessionCodePayload& p);
  void HandleOffer(const SDPPayload& p);
  void HandleAnswer(const SDPPayload& p);
  void HandleICECandidate(const ICECandidatePayload& p);
  void HandleICERestartRequest(const ICERestartRequestPayload& p);
  void HandleReattachRevoke(const ReattachRevokePayload& p);
  void HandleSessionEnded(const Message& m);

  // ---- Consent (consent.cpp) ----
  // What the commit of an approval is given; the defaults are the dialog's.
  struct Commit {
    std::string request_id;
    std::optional<std::vector<std::string>> rights;
    bool local = false;
    std::uint64_t ticket_epoch = 0;
    bool ticket_fence = false;
    bool reattach = false;
    std::string source;
    std::optional<WallTime> reattach_until;
  };
  void HandleConnectionRequest(const ConnectionRequestPayload& p);
  Result<void> ApproveDialog(const std::string& request_id,
                             std::optional<std::vector<std::string>> rights, bool local);
  Result<void> ApproveFenced(const Commit& c);
  void ExpireConsent(const std::string& request_id, std::uint64_t seq);
  void DenyRequest(const std::string& request_id, const std::string& session_id,
                   const std::string& reason, const std::string& detail = {});
  // Makes `request` the pending consent with its timer; mu_ held.
  void SetPendingConsentLocked(ConsentRequest request);
  void StopConsentTimerLocked();
  // Takes the pending consent out (its timer stopped): the request, if any.
  std::optional<ConsentRequest> TakePendingConsentLocked();
  // The consent pending for `request_id`, taken out with its timer stopped:
  // its operator id; nullopt when none was pending for that request.
  std::optional<std::string> TakePendingConsentForLocked(const std::string& request_id);
  // The pending request as the window sees it ("requesting"), when one is.
  std::optional<SessionState> PendingConsentStateLocked() const;
  bool ConsentLiveLocked(const ConsentRequest& r) const;
  void RevokeApprovedH264PolicyLocked();
  std::string ShownCode(const std::string& session_id);
  void NotifyConsentClosed(const std::string& request_id, const std::string& reason);
  struct RevokedLocally {
    std::string session_id;
    Peers peers;
    std::optional<ConsentRequest> pending;
  };
  RevokedLocally RevokeLocal();
  bool RevokeAndCloseWith(std::chrono::nanoseconds limit, const std::string& reason,
                          const std::string& detail);
  bool InMediaGate(const std::string& session_id, std::uint64_t generation, bool* emergency);

  // ---- Session life (session_life.cpp) ----
  struct DroppedHosts {
    std::shared_ptr<filetransfer::Host> file;
    std::shared_ptr<commandexec::Host> command;
    std::shared_ptr<clipboard::Watcher> clipboard;
  };
  void HandleSessionCreated(const SessionCreatedPayload& p);
  void HandleSessionConnected(SessionConnectedPayload p);
  void HandleConnectionRequestCancelled(const ConnectionRequestCancelledPayload& p);
  void HandleSessionSuspended(const SessionSuspendedPayload& p);
  void HandleResumeRequired(const ResumeRequiredPayload& p);
  void HandleResumePending(const ResumeStatePayload& p);
  void HandleResumeRejected(const ResumeStatePayload& p);
  void HandleSessionResumed(const SessionResumedPayload& p);
  void HandleMediaGeneration(const MediaGenerationPayload& p);
  void EndSession(const ConnectionStatePayload& p);
  // Clears the approval after refused rights or a cancellation; the hosts
  // it takes out are finished by FinishDroppedHosts after the lock.
  DroppedHosts TearDownApprovalLocked();
  DroppedHosts TakeHostsLocked();
  void FinishDroppedHosts(DroppedHosts hosts);
  // The current session's code, or "" for another session.
  std::string ShownCodeLocked(const std::string& session_id) const;
  void CreateServiceHosts(const SessionConnectedPayload& p, bool want_clipboard, bool want_command,
                          bool want_file, bool require_unlock, std::function<bool()> lock_read);

  // ---- State publication and service doors (session_state.cpp) ----
  // Completes the record and queues it under mu_; DeliverStates hands the
  // queue to the handler in publication order after mu_ is released.
  void QueueStateLocked(SessionState s);
  void DeliverStates();
  // Waits (at most `limit`) until every queued state has reached the
  // handler, unless this thread is the one handing them over.
  void AwaitStatesDelivered(std::chrono::nanoseconds limit);
  void PublishState(SessionState s);
  SessionState CurrentStateLocked(const std::string& reason);
  void EmitCurrentState(const std::string& reason);
  // The confirmed rights after the clamp against a local approval; nullopt:
  // refused.
  std::optional<std::vector<std::string>> ServerPermissionsLocked(
      const std::optional<std::vector<std::string>>& sent) const;
  bool HasApprovedPermissionLocked(std::string_view right) const;
  bool FileOfferCurrentLocked(const FileOfferTicket& t) const;
  std::string ClipboardAttachRefusalLocked(const std::string& session_id,
                                           const std::string& request_id) const;
  static void PauseClipboardWatcher(const std::shared_ptr<clipboard::Watcher>& w);
  void EmitFileEvent(const filetransfer::Event& e);

  const std::string server_url_;  // the dialer's endpoint, kept for the record
  const AgentInfo agent_;
  Dialer& dialer_;
  Clock& clock_;
  std::function<double()> random_;
  std::function<std::string()> new_uuid_;
  std::function<buildinfo::Version()> build_;
  std::unique_ptr<StandingPermissions> standing_;  // null with a test's own seams
  ClientSeams& seams_;

  DoneSignal done_;
  LatestSlot<std::string> session_code_;
  // Ends a pending dial and the back-off waits at Close.
  std::stop_source stop_;
  std::atomic<bool> reach_capable_{false};

  std::timed_mutex write_mu_;  // before mu_

  std::mutex mu_;
  // ---- guarded by mu_ ----
  std::shared_ptr<Connection> conn_;
  std::uint64_t conn_seq_ = 0;  // counts the connections installed in conn_
  bool introduced_ = false;     // conn_ carried its registration or resume
  bool closed_ = false;
  bool terminal_ = false;
  std::string instance_id_;
  std::function<void(const SessionState&)> state_handler_;
  std::function<void(bool)> network_hint_handler_;
  std::chrono::nanoseconds write_timeout_ = kWriteTimeout;
  std::chrono::nanoseconds read_wait_ = kReadWait;
  std::chrono::nanoseconds recovery_lease_length_ = kRecoveryLease;
  // Signaling session and code.
  std::string session_id_;
  std::string session_code_value_;
  // The approved session, as far as the core reads it.
  std::string approved_session_id_;
  std::string approved_request_id_;
  std::string approved_admin_id_;
  std::shared_ptr<video::H264SessionPolicy> approved_h264_policy_;
  // Resume and recovery.
  std::string resume_proof_;
  std::uint64_t resume_generation_ = 0;
  std::string resume_attempt_id_;
  std::optional<WallTime> resume_expiry_;
  std::unique_ptr<Timer> recovery_timer_;
  RecoveryLease recovery_lease_;
  bool suspended_ = false;
  // Timers replaced under mu_, destroyed once mu_ is released (destroying a
  // timer waits for its running callback, which may be waiting for mu_).
  std::vector<std::unique_ptr<Timer>> stale_timers_;
  // Peers and fencing.
  std::shared_ptr<Peer> peer_;
  // Whether peer_ has applied its offer: until then remote candidates are
  // buffered for it, since a peer without a remote description drops them.
  bool peer_ready_ = false;
  Peers retiring_peers_;
  std::vector<BufferedICE> pending_ice_;  // at most kMaxBufferedICE
  // The DTLS fingerprint of the last offer whose operator signature verified.
  std::string offer_fingerprint_;
  // The path policy held for path_policy_session_.
  std::optional<PathPolicy> path_policy_;
  std::string path_policy_session_;
  // Capture sources.
  std::shared_ptr<webrtc::capturesource::DesktopBackend> desktop_backend_;
  std::string capture_source_ = "service";
  bool capture_source_chosen_ = false;
  std::function<void(const std::string&)> capture_source_committed_;
  std::function<std::shared_ptr<webrtc::capturesource::DesktopBackend>(const std::string&)>
      capture_source_prepare_;
  std::function<void(const std::string&)> capture_source_abort_;
  std::uint64_t grant_generation_ = 0;
  std::uint64_t offer_attempt_ = 0;
  std::uint64_t active_offer_attempt_ = 0;
  // Consent: the pending request and the decisions on it.
  std::shared_ptr<ConsentHandler> consent_handler_;
  std::optional<ConsentRequest> pending_consent_;
  // The monotonic twin of the pending request's expiry: the request holds
  // only while both lie ahead, so a wall-clock step cannot stretch it.
  MonoTime pending_consent_mono_expiry_{};
  std::unique_ptr<Timer> consent_timer_;
  std::uint64_t consent_seq_ = 0;  // which pending request a timer was armed for
  std::function<bool()> pre_approval_lock_probe_;
  std::function<bool()> lock_gate_active_probe_;
  bool lock_gated_ = false;
  std::string approved_admin_email_;
  std::shared_ptr<const pqsession::OperatorKey> approved_client_key_;
  bool local_approval_set_ = false;
  std::vector<std::string> local_permissions_;
  bool audio_requested_unsupported_ = false;
  // Host proof and computer state.
  std::shared_ptr<hostkey::Prover> host_prover_;
  std::optional<ComputerStatePayload> computer_state_;
  std::string proven_kfp_;
  std::vector<std::string> enroll_modes_;
  std::function<void(const ComputerStatePayload&)> computer_state_handler_;
  // The proof tasks still running, by session id and challenge: a challenge
  // that repeats while its proof is under way is served by that task.
  std::vector<std::pair<std::string, std::string>> proofs_running_;
  std::condition_variable proof_ended_;  // on mu_, at the end of every proof task
  // ---- Session creation, confirmation, cancellation, interruption and end ----
  // The rights the service confirmed; nullopt until a confirming
  // "session_connected" records them (an empty list is recorded too).
  std::optional<std::vector<std::string>> approved_permissions_;
  std::string approved_agent_id_;
  std::string approved_admin_instance_;
  std::optional<TURNCredentials> turn_credentials_;
  // ---- State publication and the service hosts ----
  std::uint64_t state_seq_ = 0;
  std::deque<SessionState> state_queue_;  // completed, not yet handed over
  bool state_delivering_ = false;         // one publisher drains the queue
  std::thread::id state_deliverer_;       // the publisher draining it
  std::condition_variable states_idle_;   // the queue drained
  std::shared_ptr<filetransfer::Host> file_host_;
  std::shared_ptr<commandexec::Host> command_host_;
  std::shared_ptr<clipboard::Watcher> clipboard_host_;
  // ---- end of mu_ ----

  // The controller's file-event listener, read and replaced without mu_:
  // the file hosts call it on their own tasks, and may outlive the client.
  class FileEventHub final : public filetransfer::Controller {
   public:
    void Set(std::function<void(const filetransfer::Event&)> handler);
    void OnFileEvent(const filetransfer::Event& e) override;

   private:
    std::mutex mu_;
    std::shared_ptr<const std::function<void(const filetransfer::Event&)>> handler_;
  };
  const std::shared_ptr<FileEventHub> file_events_ = std::make_shared<FileEventHub>();
  std::function<std::shared_ptr<clipboard::Watcher>(clipboard::WatcherOptions)> new_clipboard_;
  std::function<Result<std::string>()> download_root_;
  const PeerFactory peer_factory_;
  std::function<bool()> session_source_start_usable_;
  std::function<Result<void>()> session_source_first_frame_;
  // Serialises offers, answers and media recovery; before write_mu_ and mu_.
  std::mutex pc_op_mu_;
  // Serialises refreshes of the broker lock witness; before mu_.
  std::mutex witness_mu_;
  // What peer callbacks reach the client through: cleared (under the
  // exclusive lock) when the client goes, so a peer that outlives it speaks
  // to nobody.
  struct CallbackGate {
    std::shared_mutex mu;
    Client* client = nullptr;
  };
  const std::shared_ptr<CallbackGate> callback_gate_ = std::make_shared<CallbackGate>();

  // Owned by the read thread: the back-off base of the next reconnect after a
  // link that dropped before delivering a frame (one that did resets it).
  std::chrono::nanoseconds reconnect_base_{std::chrono::seconds(1)};

  std::mutex thread_mu_;  // guards the threads below
  std::jthread reader_;
  // A thread of its own, not a timer: a write can take up to its deadline,
  // and a timer callback would hold the clock's one timer thread that long.
  std::jthread heartbeat_;
  std::jthread reach_probe_;
  // Short work handed out of a decision: the revoke's send. Closed first in
  // the destructor, so no task outlives the members it reads.
  SerialExecutor async_{"qv-sig-async"};
  // One per started host proof; finished ones are joined when the next
  // starts, the rest when the client goes.
  struct ProofTask {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::vector<ProofTask> proof_tasks_;
  std::atomic<std::shared_ptr<pqsession::HostSigner>> pq_primary_;

  // Closes dropped service hosts (a Close may wait for a job or a platform
  // watcher); its tasks hold the hosts only.
  SerialExecutor host_closer_{"qv-sig-hosts"};
  // Offers, answers and media recovery, one at a time in arrival order, so
  // an answer never overtakes the offer before it. Closed in the destructor
  // before the members its tasks read.
  SerialExecutor media_ops_{"qv-sig-media"};
};

}  // namespace qv::signaling
