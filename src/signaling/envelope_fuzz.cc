// libFuzzer entry point for what the service sends the host: the envelope of
// every frame, then the frame's payload through every payload reader. An
// envelope that reads must read back the same after encoding; a payload
// record that reads must encode to text that reads back to the same text.
//
// Input format: one frame's text, as the read loop gets it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signaling/message.h"

namespace qv::signaling::fuzz {

// Reads `payload` as T and, when `round_trip`, checks that the record's
// encoding is stable. Returns whether it read.
template <class T>
bool ReadPayload(std::string_view payload, bool round_trip) {
  auto record = DecodePayload<T>(payload);
  if (!record) return false;
  if (round_trip) {
    const std::string once = EncodePayload(*record);
    auto again = DecodePayload<T>(once);
    if (!again || EncodePayload(*again) != once) std::abort();
  }
  return true;
}

// Every payload reader, and whether the one the envelope's type names took
// the payload (false for a type without a record of its own).
inline bool ReadAllPayloads(const Message& m) {
  const std::string_view p = m.payload;
  struct Row {
    std::string_view type;
    bool read;
  };
  // Times are left out of the round trip: a time read with an offset can
  // land outside the years RFC 3339 can write.
  const Row rows[] = {
      {"error", ReadPayload<ErrorPayload>(p, true)},
      {"session_created", ReadPayload<SessionCreatedPayload>(p, true)},
      {"session_code", ReadPayload<SessionCodePayload>(p, true)},
      {"computer_state", ReadPayload<ComputerStatePayload>(p, true)},
      {"connection_request", ReadPayload<ConnectionRequestPayload>(p, true)},
      {"connection_request_cancelled", ReadPayload<ConnectionRequestCancelledPayload>(p, true)},
      {"session_connected", ReadPayload<SessionConnectedPayload>(p, true)},
      {"offer", ReadPayload<SDPPayload>(p, true)},
      {"answer", ReadPayload<SDPPayload>(p, true)},
      {"ice_candidate", ReadPayload<ICECandidatePayload>(p, true)},
      {"ice_restart_request", ReadPayload<ICERestartRequestPayload>(p, true)},
      {"path_policy", ReadPayload<PathPolicyPayload>(p, true)},
      {"media_generation", ReadPayload<MediaGenerationPayload>(p, true)},
      {"session_suspended", ReadPayload<SessionSuspendedPayload>(p, false)},
      {"resume_required", ReadPayload<ResumeRequiredPayload>(p, false)},
      {"resume_pending", ReadPayload<ResumeStatePayload>(p, true)},
      {"resume_rejected", ReadPayload<ResumeStatePayload>(p, true)},
      {"session_resumed", ReadPayload<SessionResumedPayload>(p, true)},
      {"session_ended", ReadPayload<ConnectionStatePayload>(p, true)},
      {"reattach_revoke", ReadPayload<ReattachRevokePayload>(p, true)},
      {"restart_ticket", ReadPayload<RestartTicketPayload>(p, true)},
      {"restart_ticket_cancel", ReadPayload<RestartTicketCancelPayload>(p, true)},
      {"elevation_grant", ReadPayload<ElevationGrantPayload>(p, true)},
      {"diag_upload_request", ReadPayload<DiagUploadRequestPayload>(p, true)},
      {"abuse_report_ack", ReadPayload<AbuseReportAckPayload>(p, true)},
      {"broker_grant_response", ReadPayload<BrokerGrantResponsePayload>(p, true)},
      {"companion_command", ReadPayload<CompanionEnvelope>(p, true)},
      {"companion_detach", ReadPayload<CompanionEnvelope>(p, true)},
      {"agent_register", ReadPayload<AgentRegisterPayload>(p, true)},
      {"agent_resume", ReadPayload<ResumePayload>(p, true)},
  };
  for (const Row& row : rows) {
    if (row.type == m.type) return row.read;
  }
  return false;
}

// Returns whether the frame's envelope read.
inline bool ReadFrame(std::string_view frame) {
  auto m = DecodeMessage(frame);
  if (!m) return false;
  auto again = DecodeMessage(EncodeMessage(*m));
  if (!again || again->type != m->type || again->payload != m->payload) std::abort();
  ReadAllPayloads(*m);
  return true;
}

}  // namespace qv::signaling::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::signaling::fuzz::ReadFrame(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
#endif
