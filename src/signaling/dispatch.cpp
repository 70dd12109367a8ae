// The inbound dispatch: every message type the service sends, decoded and
// routed. The table below is the whole protocol as the host reads it; the
// decode rule of each row says what an undecodable payload does.
#include <string_view>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"
#include "signaling/client.h"

namespace qv::signaling {
namespace {

// What the log keeps of each text the service sends in an "error".
constexpr std::size_t kServerTextLogLimit = 2048;

// What a row does with a payload that does not decode.
enum class OnBadPayload {
  kSilent,  // stop without a trace
  kLog,     // log `bad_payload_log` and stop
};

// Decoder errors can quote the payload, and a payload may hold a code, proof
// or ticket: the log line gets a fixed description instead.
void LogBadPayload(std::string_view format) { log::Printf(format, kInvalidPayloadText); }

template <class P>
bool Decode(const Message& m, OnBadPayload rule, std::string_view log_format, P* out) {
  auto decoded = DecodePayload<P>(m.payload);
  if (!decoded) {
    if (rule == OnBadPayload::kLog) LogBadPayload(log_format);
    return false;
  }
  *out = std::move(*decoded);
  return true;
}

struct Route {
  std::string_view type;
  void (*run)(Client& c, ClientSeams& seams, const Message& m);
};

}  // namespace

// A row that decodes P by `rule` and hands it to `handle`.
#define QV_ROUTE(type_text, P, rule, log_format, handle)             \
  Route {                                                            \
    type_text, [](Client& c, ClientSeams& seams, const Message& m) { \
      (void)c;                                                       \
      (void)seams;                                                   \
      P p;                                                           \
      if (!Decode<P>(m, OnBadPayload::rule, log_format, &p)) return; \
      handle;                                                        \
    }                                                                \
  }

void Client::HandleMessage(const Message& m) {
  // clang-format off
  static const Route kRoutes[] = {
    QV_ROUTE("error", ErrorPayload, kSilent, "", c.HandleError(p)),
    QV_ROUTE("session_created", SessionCreatedPayload, kLog,
             "Failed to parse session_created: %v", c.HandleSessionCreated(p)),
    QV_ROUTE("session_code", SessionCodePayload, kLog,
             "Failed to parse session_code: %v", c.HandleSessionCode(p)),
    QV_ROUTE("computer_state", ComputerStatePayload, kLog,
             "[HOSTKEY] bad computer_state: %v", c.HandleComputerState(p)),
    QV_ROUTE("connection_request", ConnectionRequestPayload, kLog,
             "Failed to parse connection_request: %v", c.HandleConnectionRequest(p)),
    QV_ROUTE("connection_request_cancelled", ConnectionRequestCancelledPayload, kSilent, "",
             c.HandleConnectionRequestCancelled(p)),
    QV_ROUTE("session_connected", SessionConnectedPayload, kLog,
             "Failed to parse session_connected: %v", c.HandleSessionConnected(std::move(p))),
    QV_ROUTE("offer", SDPPayload, kLog, "Failed to parse offer: %v", c.HandleOffer(p)),
    QV_ROUTE("answer", SDPPayload, kLog, "Failed to parse answer: %v", c.HandleAnswer(p)),
    QV_ROUTE("ice_candidate", ICECandidatePayload, kLog,
             "Failed to parse ice_candidate: %v", c.HandleICECandidate(p)),
    QV_ROUTE("ice_restart_request", ICERestartRequestPayload, kLog,
             "Failed to parse ice_restart_request: %v", c.HandleICERestartRequest(p)),
    QV_ROUTE("path_policy", PathPolicyPayload, kLog,
             "Failed to parse path_policy: %v", c.HandlePathPolicy(p)),
    QV_ROUTE("media_generation", MediaGenerationPayload, kSilent, "",
             c.HandleMediaGeneration(p)),
    QV_ROUTE("session_suspended", SessionSuspendedPayload, kSilent, "",
             c.HandleSessionSuspended(p)),
    QV_ROUTE("resume_required", ResumeRequiredPayload, kSilent, "", c.HandleResumeRequired(p)),
    QV_ROUTE("resume_pending", ResumeStatePayload, kSilent, "", c.HandleResumePending(p)),
    QV_ROUTE("resume_rejected", ResumeStatePayload, kSilent, "", c.HandleResumeRejected(p)),
    QV_ROUTE("session_resumed", SessionResumedPayload, kSilent, "", c.HandleSessionResumed(p)),
    Route{"session_ended",
          [](Client& c, ClientSeams&, const Message& m) { c.HandleSessionEnded(m); }},
    QV_ROUTE("reattach_revoke", ReattachRevokePayload, kLog,
             "Failed to parse reattach_revoke: %v", c.HandleReattachRevoke(p)),
    QV_ROUTE("restart_ticket", RestartTicketPayload, kLog,
             "Failed to parse restart_ticket: %v", seams.OnRestartTicket(p)),
    QV_ROUTE("restart_ticket_cancel", RestartTicketCancelPayload, kLog,
             "Failed to parse restart_ticket_cancel: %v", seams.OnRestartTicketCancel(p)),
    QV_ROUTE("elevation_grant", ElevationGrantPayload, kSilent, "", seams.OnElevationGrant(p)),
    QV_ROUTE("diag_upload_request", DiagUploadRequestPayload, kSilent, "",
             seams.OnDiagUploadRequest(p)),
    QV_ROUTE("abuse_report_ack", AbuseReportAckPayload, kLog,
             "Failed to parse abuse_report_ack: %v", seams.OnAbuseReportAck(p)),
    QV_ROUTE("broker_grant_response", BrokerGrantResponsePayload, kSilent, "",
             seams.OnBrokerGrantResponse(p)),
    // The access list decodes its own payloads, with a backend only.
    Route{"access_bundle", [](Client&, ClientSeams& s, const Message& m) { s.OnAccessMessage(m); }},
    Route{"access_release", [](Client&, ClientSeams& s, const Message& m) { s.OnAccessMessage(m); }},
    Route{"access_join_info",
          [](Client&, ClientSeams& s, const Message& m) { s.OnAccessMessage(m); }},
    Route{"access_join_result",
          [](Client&, ClientSeams& s, const Message& m) { s.OnAccessMessage(m); }},
    // The external companion is off in this build: commands are refused
    // unread; a detach still ends whatever a companion left behind.
    Route{"companion_command", [](Client&, ClientSeams&, const Message&) {
            log::Print("[COMPANION] companion_command refused: the external companion is off "
                       "in this build");
          }},
    QV_ROUTE("companion_detach", CompanionEnvelope, kSilent, "", seams.OnCompanionDetach(p)),
  };
  // clang-format on
  for (const Route& route : kRoutes) {
    if (route.type == m.type) {
      route.run(*this, seams_, m);
      return;
    }
  }
  log::Printf("Unknown message type: %s", m.type);
}

#undef QV_ROUTE

void Client::HandleError(const ErrorPayload& p) {
  // The service's words, bounded: a frame may be up to the read limit long.
  log::Printf("Error from server: %s - %s", BoundedLogText(p.code, kServerTextLogLimit),
              BoundedLogText(p.message, kServerTextLogLimit));
}

void Client::HandleSessionCode(const SessionCodePayload& p) {
  if (p.code.size() < 6 || p.code.size() > 16) return;
  bool busy;
  {
    std::lock_guard lock(mu_);
    if (p.session_id.empty() || p.session_id != session_id_) return;
    session_code_value_ = p.code;
    busy = pending_consent_.has_value() || !approved_session_id_.empty();
  }
  // The window wants the newest code: one it has not read yet is stale.
  session_code_.Offer(p.code);
  log::Printf("Session code rotated: %s", p.session_id);
  if (!busy) EmitState(p.session_id, "waiting", "", std::nullopt, p.code);
}

bool Client::InMediaGate(const std::string& session_id, std::uint64_t generation, bool* emergency) {
  std::lock_guard lock(mu_);
  *emergency = seams_.IsEmergencyGenerationLocked(generation);
  return CanAcceptOfferLocked(session_id) && !suspended_ && generation != 0 &&
         generation == resume_generation_;
}

void Client::HandleOffer(const SDPPayload& p) {
  if (seams_.RouteKeyOffer(p)) return;
  bool emergency;
  if (!InMediaGate(p.session_id, p.generation, &emergency)) {
    log::Printf("Rejecting offer for session %s: no current local approval or generation",
                p.session_id);
    return;
  }
  if (emergency) {
    log::Printf("[EMERGENCY] refusing offer for emergency generation %d", p.generation);
    return;
  }
  // In arrival order with answers and recovery, off the read thread: a peer
  // may take its time over an offer.
  media_ops_.Post([this, p] { RunOffer(p); });
}

void Client::HandleAnswer(const SDPPayload& p) {
  bool emergency;
  if (!InMediaGate(p.session_id, p.generation, &emergency) || emergency) return;
  media_ops_.Post([this, p] { RunAnswer(p); });
}

void Client::HandleICERestartRequest(const ICERestartRequestPayload& p) {
  bool emergency;
  if (!InMediaGate(p.session_id, p.generation, &emergency)) {
    log::Print("[ICE] Ignoring restart request for stale generation");
    return;
  }
  log::Printf("[ICE] Received restart request from client: %s", p.reason);
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    peer = peer_;
  }
  if (!peer) {
    log::Print("[ICE] WARNING: Cannot process restart request - peerConn is nil!");
    return;
  }
  peer->TriggerIceRestart("client request: " + p.reason);
}

void Client::HandleReattachRevoke(const ReattachRevokePayload& p) {
  int cleared = 0;
  std::string session_id;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : p.operator_ids.value_or(std::vector<std::string>{})) {
      if (!id.empty() && seams_.ClearReattachApprovalLocked(id)) ++cleared;
    }
    session_id = session_id_;
  }
  if (cleared == 0) return;
  log::Print("[REATTACH] approval cleared by server operator end");
  seams_.PublishReattachStateAsync();
  EmitState(session_id, "reattach_revoked");
}

void Client::HandleSessionEnded(const Message& m) {
  auto decoded = DecodePayload<ConnectionStatePayload>(m.payload);
  ConnectionStatePayload p;
  if (decoded) {
    p = std::move(*decoded);
  } else {
    // An unreadable end still ends the session the client is in.
    std::lock_guard lock(mu_);
    p.session_id = session_id_;
  }
  EndSession(p);
}

}  // namespace qv::signaling
