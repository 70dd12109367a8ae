// The signaling envelope and the payload records of the messages the client
// reads and writes.
//
// Every frame in both directions is one JSON object {"type", "payload"}; the
// payload stays raw until the case that handles the type decodes it into its
// record. Records list their keys once, in declared order, through Visit, so
// that decoding and encoding cannot drift apart.
//
// Decoding is strict on JSON kinds (a string is not a number, -1 is not a
// u64), matches keys exactly and ignores unknown keys. Decoder errors may
// quote the input, which can hold a secret: log the fixed description of
// kInvalidPayloadText instead of their text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "foundation/hostfacts/hostfacts.h"

namespace qv::signaling {

struct Message {
  std::string type;
  std::string payload;  // raw JSON; empty: no payload (the key is left out)
};

// Fixed errors of DecodeMessage; none of their texts quotes the frame.
const Error& ErrMalformedFrame();  // "signaling: frame is not valid JSON"
const Error& ErrFrameNotObject();  // "signaling: frame is not a JSON object"
const Error& ErrMissingType();     // "signaling: frame has no type"
const Error& ErrTypeNotString();   // "signaling: frame type is not a string"

// `type` first, then `payload` when there is one. The payload must be valid
// JSON (the encoders below make it); it is written compacted.
std::string EncodeMessage(const Message& m);
// One envelope, the whole frame. `payload` is kept as raw JSON (null stays
// "null"); a missing payload reads as empty.
Result<Message> DecodeMessage(std::string_view frame);

// What a log line says instead of a payload decoder's error.
inline constexpr std::string_view kInvalidPayloadText = "invalid payload";

// ---- Field kinds ------------------------------------------------------------

// How a key is written when its value is the zero value of its kind.
enum class Omit { kNever, kEmpty };

// A time written as RFC 3339 text. Decoding a text that is not RFC 3339 is an
// error; an absent or null key leaves it unset.
struct WireTime {
  std::optional<std::chrono::system_clock::time_point> value;
  bool operator==(const WireTime&) const = default;
};

// Raw JSON kept as text (Go's json.RawMessage); empty when absent.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// ---- Host to service --------------------------------------------------------

struct AgentRegisterPayload {
  std::string machine_id;
  std::string hostname;
  std::string os;
  std::string os_version;
  std::string instance_id;
  std::string device_id;
  std::string build_id;
  std::string build_time_utc;
  hostfacts::Facts facts;
  std::uint64_t ws_emergency = 0;
  std::uint64_t pq_sessions = 0;
  std::string host_key_alg;
  std::uint64_t os_session_id = 0;
  bool os_session_remote = false;
  bool owner_reach_capable = false;

  template <class V>
  void Visit(V& v) {
    v("machine_id", machine_id);
    v("hostname", hostname);
    v("os", os);
    v("os_version", os_version);
    v("instance_id", instance_id);
    v("device_id", device_id, Omit::kEmpty);
    v("build_id", build_id, Omit::kEmpty);
    v("build_time_utc", build_time_utc, Omit::kEmpty);
    v("arch", facts.arch, Omit::kEmpty);
    v("process_arch", facts.process_arch, Omit::kEmpty);
    v("install_mode", facts.install_mode, Omit::kEmpty);
    v("os_product", facts.os_product, Omit::kEmpty);
    v("os_display_version", facts.os_display_version, Omit::kEmpty);
    v("os_build", facts.os_build, Omit::kEmpty);
    v("time_zone", facts.time_zone, Omit::kEmpty);
    v("time_zone_windows", facts.time_zone_windows, Omit::kEmpty);
    v("utc_offset", facts.utc_offset, Omit::kEmpty);
    v("ws_emergency", ws_emergency, Omit::kEmpty);
    v("pq_sessions", pq_sessions);
    v("host_key_alg", host_key_alg, Omit::kEmpty);
    v("os_session_id", os_session_id, Omit::kEmpty);
    v("os_session_remote", os_session_remote, Omit::kEmpty);
    v("owner_reach_capable", owner_reach_capable, Omit::kEmpty);
  }
};

struct ResumePayload {
  std::string session_id;
  std::string attempt_id;
  std::string instance_id;
  std::uint64_t generation = 0;
  std::string proof;
  std::string transport;
  std::string reason;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("attempt_id", attempt_id);
    v("instance_id", instance_id);
    v("generation", generation);
    v("proof", proof);
    v("transport", transport, Omit::kEmpty);
    v("reason", reason, Omit::kEmpty);
  }
};

// The host key's answer to a session's host challenge; the two binary fields
// are standard base64 with padding.
struct HostProofPayload {
  std::string alg;
  std::string public_key;
  std::string signature;
  std::optional<bool> console_session;

  template <class V>
  void Visit(V& v) {
    v("alg", alg);
    v("public_key", public_key);
    v("signature", signature);
    v("console_session", console_session, Omit::kEmpty);
  }
};

// ---- Service to host (some are written too, by tests and the dev service) ---

// "connection_approve" and "connection_deny".
struct ConnectionDecisionPayload {
  std::string request_id;
  std::string session_id;
  std::string reason;                                   // deny only
  std::optional<std::vector<std::string>> permissions;  // approve; null otherwise
  std::string source;                                   // approve only
  std::string detail;                                   // deny only

  template <class V>
  void Visit(V& v) {
    v("request_id", request_id);
    v("session_id", session_id);
    v("reason", reason, Omit::kEmpty);
    v("permissions", permissions);
    v("source", source, Omit::kEmpty);
    v("detail", detail, Omit::kEmpty);
  }
};

// "session_revoke": the host ends the session.
struct SessionRevokePayload {
  std::string session_id;
  std::string reason;
  std::string detail;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("reason", reason, Omit::kEmpty);
    v("detail", detail, Omit::kEmpty);
  }
};

struct ResumeStatePayload {
  std::string session_id;
  std::string attempt_id;
  std::uint64_t generation = 0;
  std::string expires_at;
  std::string reason;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("attempt_id", attempt_id, Omit::kEmpty);
    v("generation", generation);
    v("expires_at", expires_at, Omit::kEmpty);
    v("reason", reason, Omit::kEmpty);
  }
};

struct ErrorPayload {
  std::string code;
  std::string message;
  std::string deadline;
  std::string reason;
  std::string instance_id;
  std::uint64_t used = 0;
  std::uint64_t total = 0;

  template <class V>
  void Visit(V& v) {
    v("code", code);
    v("message", message);
    v("deadline", deadline, Omit::kEmpty);
    v("reason", reason, Omit::kEmpty);
    v("instance_id", instance_id, Omit::kEmpty);
    v("used", used, Omit::kEmpty);
    v("total", total, Omit::kEmpty);
  }
};

struct SessionCodePayload {
  std::string session_id;
  std::string code;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("code", code);
  }
};

struct ICERestartRequestPayload {
  std::string session_id;
  std::string reason;
  std::uint64_t generation = 0;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("reason", reason);
    v("generation", generation);
  }
};

struct ReattachRevokePayload {
  std::optional<std::vector<std::string>> operator_ids;

  template <class V>
  void Visit(V& v) {
    v("operator_ids", operator_ids);
  }
};

// ---- Service to host, read only ---------------------------------------------

struct TURNCredentials {
  std::optional<std::vector<std::string>> urls;
  std::string username;
  std::string credential;
  bool relay_usage_report = false;

  template <class V>
  void Visit(V& v) {
    v("urls", urls);
    v("username", username);
    v("credential", credential);
    v("relay_usage_report", relay_usage_report, Omit::kEmpty);
  }
};

struct PathPolicy {
  std::uint64_t version = 0;
  std::int64_t relay_kbps = 0;
  std::int64_t direct_kbps = 0;

  template <class V>
  void Visit(V& v) {
    v("version", version);
    v("relay_kbps", relay_kbps);
    v("direct_kbps", direct_kbps, Omit::kEmpty);
  }
};

struct RelayLimits {
  std::uint64_t down_kbps = 0;
  std::uint64_t up_kbps = 0;
  std::uint64_t max_fps = 0;
  std::uint64_t max_width = 0;
  std::uint64_t max_message_bytes = 0;
  std::uint64_t idle_timeout_s = 0;
  std::uint64_t max_session_s = 0;

  template <class V>
  void Visit(V& v) {
    v("down_kbps", down_kbps);
    v("up_kbps", up_kbps);
    v("max_fps", max_fps);
    v("max_width", max_width);
    v("max_message_bytes", max_message_bytes);
    v("idle_timeout_s", idle_timeout_s);
    v("max_session_s", max_session_s);
  }
};

struct RelayGrant {
  std::string ticket;
  std::string path;
  std::uint64_t proto = 0;
  std::uint64_t expires_in_s = 0;
  RelayLimits limits;

  template <class V>
  void Visit(V& v) {
    v("ticket", ticket);
    v("path", path);
    v("proto", proto);
    v("expires_in_s", expires_in_s);
    v("limits", limits);
  }
};

struct SessionCreatedPayload {
  std::string session_id;
  std::string code;
  std::string instance_id;
  std::string host_challenge;
  std::optional<std::vector<std::string>> enroll_modes;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("code", code);
    v("instance_id", instance_id, Omit::kEmpty);
    v("host_challenge", host_challenge, Omit::kEmpty);
    v("enroll_modes", enroll_modes, Omit::kEmpty);
  }
};

struct ComputerStatePayload {
  bool enrolled = false;
  std::string computer_id;
  std::string owner_label;
  std::string owner_kind;
  std::string owner_id;
  std::string reason;
  std::string removed_by;
  bool autostart_offer = false;
  std::string firm_label;
  std::int64_t owner_epoch = 0;
  std::string assigned_at;
  std::string assigned_by_label;
  std::string issued_at;
  std::string state_signature;

  template <class V>
  void Visit(V& v) {
    v("enrolled", enrolled);
    v("computer_id", computer_id, Omit::kEmpty);
    v("owner_label", owner_label, Omit::kEmpty);
    v("owner_kind", owner_kind, Omit::kEmpty);
    v("owner_id", owner_id, Omit::kEmpty);
    v("reason", reason, Omit::kEmpty);
    v("removed_by", removed_by, Omit::kEmpty);
    v("autostart_offer", autostart_offer, Omit::kEmpty);
    v("firm_label", firm_label, Omit::kEmpty);
    v("owner_epoch", owner_epoch, Omit::kEmpty);
    v("assigned_at", assigned_at, Omit::kEmpty);
    v("assigned_by_label", assigned_by_label, Omit::kEmpty);
    v("issued_at", issued_at, Omit::kEmpty);
    v("state_signature", state_signature, Omit::kEmpty);
  }
};

struct ConnectionRequestPayload {
  std::string request_id;
  std::string session_id;
  std::string admin_id;
  std::string admin_email;
  std::optional<std::vector<std::string>> permissions;
  std::string expires_at;
  std::string restart_ticket;
  bool require_consent = false;
  std::string via;
  std::string auth;
  std::string firm_person;
  bool operator_is_owner = false;
  std::optional<std::vector<std::string>> owner_reach;
  std::string firm_label;
  std::string assigned_at;
  std::string assigned_by_label;
  // Present or absent matters to the identity checks, so it stays optional.
  std::optional<bool> operator_verified;
  std::optional<std::int64_t> operator_account_age_days;  // 0 is an age, not an absence
  std::string operator_country;
  std::string operator_plan;
  bool operator_plan_paid = false;
  std::string operator_name;
  std::string client_key;

  template <class V>
  void Visit(V& v) {
    v("request_id", request_id);
    v("session_id", session_id);
    v("admin_id", admin_id);
    v("admin_email", admin_email);
    v("permissions", permissions);
    v("expires_at", expires_at);
    v("restart_ticket", restart_ticket, Omit::kEmpty);
    v("require_consent", require_consent, Omit::kEmpty);
    v("via", via, Omit::kEmpty);
    v("auth", auth, Omit::kEmpty);
    v("firm_person", firm_person, Omit::kEmpty);
    v("operator_is_owner", operator_is_owner, Omit::kEmpty);
    v("owner_reach", owner_reach, Omit::kEmpty);
    v("firm_label", firm_label, Omit::kEmpty);
    v("assigned_at", assigned_at, Omit::kEmpty);
    v("assigned_by_label", assigned_by_label, Omit::kEmpty);
    v("operator_verified", operator_verified);
    v("operator_account_age_days", operator_account_age_days, Omit::kEmpty);
    v("operator_country", operator_country, Omit::kEmpty);
    v("operator_plan", operator_plan, Omit::kEmpty);
    v("operator_plan_paid", operator_plan_paid, Omit::kEmpty);
    v("operator_name", operator_name, Omit::kEmpty);
    v("client_key", client_key, Omit::kEmpty);
  }
};

struct ConnectionRequestCancelledPayload {
  std::string request_id;
  std::string session_id;
  std::string reason;

  template <class V>
  void Visit(V& v) {
    v("request_id", request_id);
    v("session_id", session_id);
    v("reason", reason);
  }
};

struct SessionConnectedPayload {
  std::string session_id;
  std::string request_id;
  std::string admin_id;
  std::string agent_id;
  std::string admin_instance;
  std::string admin_email;
  std::optional<std::vector<std::string>> permissions;
  std::optional<TURNCredentials> turn_credentials;
  std::optional<PathPolicy> path_policy;
  std::string instance_id;
  std::uint64_t generation = 0;
  std::string resume_proof;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("request_id", request_id, Omit::kEmpty);
    v("admin_id", admin_id);
    v("agent_id", agent_id, Omit::kEmpty);
    v("admin_instance", admin_instance, Omit::kEmpty);
    v("admin_email", admin_email, Omit::kEmpty);
    v("permissions", permissions, Omit::kEmpty);
    v("turn_credentials", turn_credentials);
    v("path_policy", path_policy);
    v("instance_id", instance_id, Omit::kEmpty);
    v("generation", generation, Omit::kEmpty);
    v("resume_proof", resume_proof, Omit::kEmpty);
  }
};

struct SDPPayload {
  std::string session_id;
  std::string sdp;
  std::uint64_t generation = 0;
  std::string key_sig;
  std::string start_capture_source;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("sdp", sdp);
    v("generation", generation);
    v("key_sig", key_sig, Omit::kEmpty);
    v("start_capture_source", start_capture_source, Omit::kEmpty);
  }
};

struct ICECandidatePayload {
  std::string session_id;
  std::string candidate;
  std::uint64_t generation = 0;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("candidate", candidate);
    v("generation", generation);
  }
};

// "media_outcome", host to service: how the attempt's peer connected.
struct MediaOutcomePayload {
  std::string session_id;
  std::uint64_t generation = 0;
  std::string outcome;
  std::string local_type;
  std::string remote_type;
  std::string relay_protocol;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t gathered_host = 0;
  std::uint64_t gathered_srflx = 0;
  std::uint64_t gathered_relay = 0;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("generation", generation);
    v("outcome", outcome);
    v("local_type", local_type, Omit::kEmpty);
    v("remote_type", remote_type, Omit::kEmpty);
    v("relay_protocol", relay_protocol, Omit::kEmpty);
    v("elapsed_ms", elapsed_ms);
    v("gathered_host", gathered_host);
    v("gathered_srflx", gathered_srflx);
    v("gathered_relay", gathered_relay);
  }
};

// "path_policy_applied", host to service: the ceiling a peer now applies.
struct PathPolicyAppliedPayload {
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t version = 0;
  std::string path;
  std::int64_t ceiling_kbps = 0;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("generation", generation);
    v("version", version);
    v("path", path);
    v("ceiling_kbps", ceiling_kbps);
  }
};

// "relay_usage_report", host to service: bytes through the TURN relay.
struct RelayUsageReportPayload {
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::string relay_protocol;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("generation", generation);
    v("bytes_sent", bytes_sent);
    v("bytes_received", bytes_received);
    v("relay_protocol", relay_protocol, Omit::kEmpty);
  }
};

struct PathPolicyPayload {
  std::string session_id;
  PathPolicy path_policy;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("path_policy", path_policy);
  }
};

struct MediaGenerationPayload {
  std::string session_id;
  std::string attempt_id;
  std::uint64_t generation = 0;
  std::string instance_id;
  std::string resume_proof;
  std::optional<TURNCredentials> turn_credentials;
  std::optional<PathPolicy> path_policy;
  std::optional<std::vector<std::string>> permissions;
  std::string transport;
  std::optional<RelayGrant> relay;
  bool emergency_available = false;
  std::uint64_t host_pq = 0;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("attempt_id", attempt_id);
    v("generation", generation);
    v("instance_id", instance_id);
    v("resume_proof", resume_proof);
    v("turn_credentials", turn_credentials);
    v("path_policy", path_policy);
    v("permissions", permissions, Omit::kEmpty);
    v("transport", transport, Omit::kEmpty);
    v("relay", relay);
    v("emergency_available", emergency_available, Omit::kEmpty);
    v("host_pq", host_pq, Omit::kEmpty);
  }
};

struct SessionSuspendedPayload {
  std::string session_id;
  std::string reason;
  WireTime expires_at;
  std::uint64_t generation = 0;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("reason", reason);
    v("expires_at", expires_at);
    v("generation", generation);
  }
};

struct ResumeRequiredPayload {
  std::string session_id;
  std::string reason;
  WireTime expires_at;
  std::uint64_t generation = 0;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("reason", reason);
    v("expires_at", expires_at, Omit::kEmpty);
    v("generation", generation);
  }
};

// "media_generation_ack": every key always written.
struct GenerationAckPayload {
  std::string session_id;
  std::string attempt_id;
  std::string instance_id;
  std::uint64_t generation = 0;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("attempt_id", attempt_id);
    v("instance_id", instance_id);
    v("generation", generation);
  }
};

struct SessionResumedPayload {
  std::string session_id;
  std::uint64_t generation = 0;
  std::string admin_instance;
  std::string host_build_id;
  std::string host_build_time_utc;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("generation", generation);
    v("admin_instance", admin_instance, Omit::kEmpty);
    v("host_build_id", host_build_id, Omit::kEmpty);
    v("host_build_time_utc", host_build_time_utc, Omit::kEmpty);
  }
};

struct ConnectionStatePayload {
  std::string request_id;
  std::string session_id;
  std::string reason;
  std::string instance_id;
  std::uint64_t generation = 0;
  std::string resume_proof;
  std::optional<std::vector<std::string>> permissions;
  std::string admin_id;
  std::string host_build_id;
  std::string host_build_time_utc;
  std::string session_kind;
  std::string session_expires_at;
  std::string source;
  std::string detail;
  bool emergency_available = false;
  std::uint64_t host_pq = 0;
  std::optional<TURNCredentials> turn_credentials;
  std::optional<PathPolicy> path_policy;

  template <class V>
  void Visit(V& v) {
    v("request_id", request_id, Omit::kEmpty);
    v("session_id", session_id);
    v("reason", reason, Omit::kEmpty);
    v("instance_id", instance_id, Omit::kEmpty);
    v("generation", generation, Omit::kEmpty);
    v("resume_proof", resume_proof, Omit::kEmpty);
    v("permissions", permissions, Omit::kEmpty);
    v("admin_id", admin_id, Omit::kEmpty);
    v("host_build_id", host_build_id, Omit::kEmpty);
    v("host_build_time_utc", host_build_time_utc, Omit::kEmpty);
    v("session_kind", session_kind, Omit::kEmpty);
    v("session_expires_at", session_expires_at, Omit::kEmpty);
    v("source", source, Omit::kEmpty);
    v("detail", detail, Omit::kEmpty);
    v("emergency_available", emergency_available, Omit::kEmpty);
    v("host_pq", host_pq, Omit::kEmpty);
    v("turn_credentials", turn_credentials);
    v("path_policy", path_policy);
  }
};

struct RestartTicketPayload {
  std::string session_id;
  std::string ticket;
  std::string operator_id;
  std::string operator_display;
  std::optional<std::vector<std::string>> permissions;
  std::string expires_at;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("ticket", ticket);
    v("operator_id", operator_id);
    v("operator_display", operator_display);
    v("permissions", permissions);
    v("expires_at", expires_at);
  }
};

struct RestartTicketCancelPayload {
  std::string session_id;
  std::string reason;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("reason", reason, Omit::kEmpty);
  }
};

struct RestartTicketAckPayload {
  std::string session_id;
  bool accepted = false;
  std::string reason;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("accepted", accepted);
    v("reason", reason, Omit::kEmpty);
  }
};

struct ReattachRecord {
  std::string operator_id;
  std::string expires_at;

  template <class V>
  void Visit(V& v) {
    v("operator_id", operator_id);
    v("expires_at", expires_at);
  }
};

// `records` is always a list, empty when nothing is remembered.
struct ReattachStatePayload {
  std::vector<ReattachRecord> records;

  template <class V>
  void Visit(V& v) {
    v("records", records);
  }
};

struct PreapprovalStatePayload {
  bool armed = false;
  std::string expires_at;
  std::string granted_at;
  std::optional<std::vector<std::string>> permissions;
  std::string reason;

  template <class V>
  void Visit(V& v) {
    v("armed", armed);
    v("expires_at", expires_at, Omit::kEmpty);
    v("granted_at", granted_at, Omit::kEmpty);
    v("permissions", permissions, Omit::kEmpty);
    v("reason", reason, Omit::kEmpty);
  }
};

struct ElevationGrantAckPayload {
  std::string session_id;
  std::string grant_id;
  bool accepted = false;
  std::string reason;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("grant_id", grant_id);
    v("accepted", accepted);
    v("reason", reason, Omit::kEmpty);
  }
};

struct ElevationGrantPayload {
  std::string session_id;
  std::string grant_id;
  std::string request_id;
  std::string admin_id;
  std::uint64_t generation = 0;
  std::string task_id;
  std::int64_t step_index = 0;
  std::string command_sha256;
  std::string expires_at;
  std::string signature;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("grant_id", grant_id);
    v("request_id", request_id);
    v("admin_id", admin_id);
    v("generation", generation);
    v("task_id", task_id);
    v("step_index", step_index);
    v("command_sha256", command_sha256);
    v("expires_at", expires_at);
    v("signature", signature);
  }
};

struct DiagUploadRequestPayload {
  std::string session_id;
  std::string report_id;
  std::string upload_token;
  std::string expires_at;
  std::int64_t max_bytes = 0;
  std::int64_t since_seconds = 0;
  std::string trigger;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("report_id", report_id);
    v("upload_token", upload_token);
    v("expires_at", expires_at);
    v("max_bytes", max_bytes);
    v("since_seconds", since_seconds);
    v("trigger", trigger);
  }
};

// "abuse_report": the user reported the operator of a session or request.
struct AbuseReportPayload {
  std::string session_id;
  std::string request_id;
  std::string category;
  std::string stage;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("request_id", request_id);
    v("category", category);
    v("stage", stage);
  }
};

struct AbuseReportAckPayload {
  std::string session_id;
  std::string request_id;
  std::string status;
  std::string reason;

  template <class V>
  void Visit(V& v) {
    v("session_id", session_id);
    v("request_id", request_id);
    v("status", status);
    v("reason", reason, Omit::kEmpty);
  }
};

struct BrokerGrantRequestPayload {
  std::string correlation_id;
  std::string operation;
  std::string broker_boot_id;
  std::string broker_connection_id;
  std::string broker_lease_id;
  std::string challenge;
  std::string process_binding_hash;
  std::uint64_t sequence = 0;
  std::string expected_approval_request_id;
  std::uint64_t expected_generation = 0;

  template <class V>
  void Visit(V& v) {
    v("correlation_id", correlation_id);
    v("operation", operation);
    v("broker_boot_id", broker_boot_id);
    v("broker_connection_id", broker_connection_id);
    v("broker_lease_id", broker_lease_id);
    v("challenge", challenge);
    v("process_binding_hash", process_binding_hash);
    v("sequence", sequence);
    v("expected_approval_request_id", expected_approval_request_id);
    v("expected_generation", expected_generation);
  }
};

struct BrokerGrantResponsePayload {
  std::string correlation_id;
  std::string ticket;
  std::string reason;
  std::uint64_t generation = 0;

  template <class V>
  void Visit(V& v) {
    v("correlation_id", correlation_id);
    v("ticket", ticket, Omit::kEmpty);
    v("reason", reason, Omit::kEmpty);
    v("generation", generation, Omit::kEmpty);
  }
};

struct CompanionEnvelope {
  std::string attachment_id;
  std::string connection_id;
  std::string session_id;
  std::string request_id;
  std::string admin_id;
  std::uint64_t generation = 0;
  RawJSON data;

  template <class V>
  void Visit(V& v) {
    v("attachment_id", attachment_id);
    v("connection_id", connection_id);
    v("session_id", session_id);
    v("request_id", request_id);
    v("admin_id", admin_id);
    v("generation", generation);
    v("data", data, Omit::kEmpty);
  }
};

// ---- Decoding and encoding ----------------------------------------------------

// Decodes a payload into record T. An empty payload is an error (there is
// nothing to decode); "null" gives the zero record.
template <class T>
Result<T> DecodePayload(std::string_view raw);

// The record as JSON text, keys in declared order, zero values left out where
// the record says so, absent lists as null.
template <class T>
std::string EncodePayload(const T& record);

// An envelope carrying the record.
template <class T>
Message MakeMessage(std::string type, const T& record) {
  return Message{std::move(type), EncodePayload(record)};
}

}  // namespace qv::signaling
