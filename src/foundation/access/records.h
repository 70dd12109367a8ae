// The records of company access that the signaling client, the host
// controller and the desktop shell pass between them, with their JSON.
//
// The access backend that would fill them is not part of this build, so the
// records mostly travel with zero values or what those components set
// themselves. Plain values: copy them freely between threads.
//
// JSON follows the records' declared key order. Fields marked "omitted when
// empty" are left out at their zero value; times are never left out, and the
// zero time (a default-constructed time_point here) is written as
// "0001-01-01T00:00:00Z", the zero time of the peers, and read back as
// zero. Byte strings are standard base64 with padding, durations whole
// nanoseconds. An empty byte string or list that is always written is written
// as null, as the peers write the unset (nil) value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qv::access {

using Time = std::chrono::system_clock::time_point;

// Fields without a comment are always written.

struct Revoked {
  std::string request_id;  // "request_id"
  std::string reason;      // "reason"
  std::string code;        // "code", omitted when empty
  bool operator==(const Revoked&) const = default;
};

struct Left {
  std::string firm;   // "firm"
  std::string claim;  // "claim"
  bool operator==(const Left&) const = default;
};

struct OwnJoin {
  std::string firm;       // "firm"
  std::uint64_t seq = 0;  // "seq"
  std::string head;       // "head"
  std::string firm_name;  // "firm_name", omitted when empty
  std::string account;    // "account", omitted when empty
  std::string nonce;      // "nonce", omitted when empty
  bool operator==(const OwnJoin&) const = default;
};

struct JoinInfo {
  std::string status;     // "status"
  std::string firm_name;  // "firm_name", omitted when empty
  bool operator==(const JoinInfo&) const = default;
};

struct JoinCheck {
  std::string request_id;  // "request_id"
  std::string token;       // "token"
  std::string firm;        // "firm"
  bool operator==(const JoinCheck&) const = default;
};

struct JoinInfoReport {
  std::string request_id;  // "request_id"
  std::string status;      // "status"
  std::string firm_name;   // "firm_name", omitted when empty
  bool operator==(const JoinInfoReport&) const = default;
};

struct BeginJoinResult {
  std::string firm;        // "firm"
  std::string firm_short;  // "firm_short"
  std::uint64_t seq = 0;   // "seq"
  std::string head;        // "head"
  std::string token;       // "token", omitted when empty
  std::string firm_name;   // "firm_name", omitted when empty
  bool operator==(const BeginJoinResult&) const = default;
};

struct PendingJoin {
  std::string request_id;  // "request_id"
  std::string firm;        // "firm"
  std::uint64_t seq = 0;   // "seq"
  std::string head;        // "head"
  std::string claim;       // "claim"
  std::string how;         // "how"
  std::string token;       // "token", omitted when empty
  bool operator==(const PendingJoin&) const = default;
};

// The company-access state the host controller shows.
struct Status {
  std::string state;                        // "state"
  bool joined = false;                      // "joined"
  std::string firm;                         // "firm", omitted when empty
  std::string firm_short;                   // "firm_short", omitted when empty
  std::string firm_name;                    // "firm_name", omitted when empty
  std::string computer_fp;                  // "computer_fp", omitted when empty
  std::string computer_short;               // "computer_short", omitted when empty
  std::string kfp;                          // "kfp", omitted when empty
  bool key_rotate_pending = false;          // "key_rotate_pending", omitted when false
  std::string how;                          // "how", omitted when empty
  Time joined_at{};                         // "joined_at"
  std::uint64_t chain_seq = 0;              // "chain_seq"
  std::uint64_t access_version = 0;         // "access_version"
  bool list_applied = false;                // "list_applied", omitted when false
  Time applied_at{};                        // "applied_at"
  bool touch = false;                       // "touch", omitted when false
  std::string code;                         // "code", omitted when empty
  bool join_guard = false;                  // "join_guard"
  std::string guard_kind;                   // "guard_kind", omitted when empty
  std::optional<OwnJoin> guard_own;         // "guard_own", omitted when absent
  std::optional<JoinCheck> join_check;      // "join_check", omitted when absent
  std::optional<JoinInfo> join_info;        // "join_info", omitted when absent
  std::optional<BeginJoinResult> begun;     // "begun", omitted when absent
  std::optional<PendingJoin> pending_join;  // "pending_join", omitted when absent
  std::string join_result;                  // "join_result", omitted when empty
  bool msi_tainted = false;                 // "msi_tainted", omitted when false
  std::string msi_code;                     // "msi_code", omitted when empty
  std::optional<Left> left;                 // "left", omitted when absent
  bool live = false;                        // "live"
  bool busy = false;                        // "busy"
  std::vector<Revoked> revoked;             // "revoked", omitted when empty
  bool operator==(const Status&) const = default;
};

// One access event, for the window's receipts.
struct Event {
  std::string kind;         // "kind"
  std::string request_id;   // "request_id", omitted when empty
  std::string person;       // "person", omitted when empty
  std::string name;         // "name", omitted when empty
  std::string device;       // "device", omitted when empty
  std::string device_name;  // "device_name", omitted when empty
  std::string purpose;      // "purpose", omitted when empty
  std::string code;         // "code", omitted when empty
  Time at{};                // "at"
  std::int64_t count = 0;   // "count", omitted when 0
  bool operator==(const Event&) const = default;
};

// What an access grant allows.
struct GrantInfo {
  std::string person;                // "person"
  std::string name;                  // "name", omitted when empty
  std::string device;                // "device"
  std::string device_name;           // "device_name", omitted when empty
  std::vector<std::string> rights;   // "rights"; null when empty
  std::optional<Time> until;         // "until", omitted when absent
  bool touch = false;                // "touch"
  std::uint64_t access_version = 0;  // "access_version"
  std::string purpose;               // "purpose"
  bool operator==(const GrantInfo&) const = default;
};

struct Challenge {
  std::string id;                 // "challenge_id"
  std::string computer;           // "computer"
  std::string session;            // "session"
  std::string request;            // "request"
  std::string person;             // "person"
  std::string purpose;            // "purpose"
  std::string host_nonce;         // "host_nonce"
  bool touch = false;             // "touch"
  std::int64_t expires_in_s = 0;  // "expires_in_s"
  bool operator==(const Challenge&) const = default;
};

struct VerifyResult {
  std::string status;                      // "status"
  std::string code;                        // "code", omitted when empty
  std::chrono::nanoseconds retry_after{};  // "retry_after", omitted when 0
  std::int64_t challenges = 0;             // "challenges"
  bool touch_again = false;                // "touch_again", omitted when false
  std::optional<GrantInfo> grant;          // "grant", omitted when absent
  bool operator==(const VerifyResult&) const = default;
};

struct ApplyResult {
  std::string status;                // "status"
  std::string receipt;               // "receipt" (bytes), omitted when empty
  std::string code;                  // "code", omitted when empty
  std::string firm;                  // "firm", omitted when empty
  std::uint64_t chain_seq = 0;       // "chain_seq"
  std::uint64_t access_version = 0;  // "access_version"
  std::vector<Revoked> revoked;      // "revoked", omitted when empty
  bool operator==(const ApplyResult&) const = default;
};

struct ReleaseResult {
  std::string status;         // "status"
  std::string code;           // "code", omitted when empty
  std::string claim;          // "claim", omitted when empty
  bool key_replaced = false;  // "key_replaced", omitted when false
  bool operator==(const ReleaseResult&) const = default;
};

struct RaiseRequest {
  std::string kind;            // "kind"
  std::string in_session;      // "in_session"
  std::optional<OwnJoin> own;  // "own", omitted when absent
  bool operator==(const RaiseRequest&) const = default;
};

struct BeginRequest {
  std::string request_id;  // "request_id"
  std::string session_id;  // "session_id"
  std::string person;      // "person"
  std::string purpose;     // "purpose"
  std::string client_key;  // "client_key" (bytes)
  std::string label;       // "label", omitted when empty
  bool operator==(const BeginRequest&) const = default;
};

struct ChallengeRequest {
  std::string request_id;  // "request_id"
  std::string fp_host;     // "fp_host" (bytes)
  std::string fp_client;   // "fp_client" (bytes)
  bool operator==(const ChallengeRequest&) const = default;
};

struct VerifyRequest {
  std::string challenge_id;  // "challenge_id"
  std::string proof;         // "proof" (bytes)
  std::string touch;         // "touch" (bytes), omitted when empty
  bool operator==(const VerifyRequest&) const = default;
};

struct ReproveRequest {
  std::string request_id;  // "request_id"
  std::string purpose;     // "purpose"
  std::string fp_host;     // "fp_host" (bytes), omitted when empty
  std::string fp_client;   // "fp_client" (bytes), omitted when empty
  bool operator==(const ReproveRequest&) const = default;
};

// Not serialised: the enrollment facts the signaling client hands to the
// access backend.
struct StateFacts {
  bool enrolled = false;
  std::string computer_id;
  std::string account;
  std::string owner_id;
  std::string issued_at;
  std::string signature;
  bool operator==(const StateFacts&) const = default;
};

// Not serialised.
struct LinkReceipt {
  std::string computer_id;
  std::string owner_id;
  std::string nonce;
  std::string issued_at;
  std::string signature;
  bool operator==(const LinkReceipt&) const = default;
};

// JSON of each serialised record. ToJSON builds the tree to hand to
// json::Write. FromJSON reads one as Go's decoder fills a struct: `out` starts
// from zero values, unknown keys are ignored, a missing or null key leaves its
// field at zero, and a value of the wrong type (or a time that is not RFC 3339)
// fails the read.
#define QV_ACCESS_JSON(T)              \
  json::Value ToJSON(const T& record); \
  Result<void> FromJSON(const json::Value& v, T& out);
QV_ACCESS_JSON(Revoked)
QV_ACCESS_JSON(Left)
QV_ACCESS_JSON(OwnJoin)
QV_ACCESS_JSON(JoinInfo)
QV_ACCESS_JSON(JoinCheck)
QV_ACCESS_JSON(JoinInfoReport)
QV_ACCESS_JSON(BeginJoinResult)
QV_ACCESS_JSON(PendingJoin)
QV_ACCESS_JSON(Status)
QV_ACCESS_JSON(Event)
QV_ACCESS_JSON(GrantInfo)
QV_ACCESS_JSON(Challenge)
QV_ACCESS_JSON(VerifyResult)
QV_ACCESS_JSON(ApplyResult)
QV_ACCESS_JSON(ReleaseResult)
QV_ACCESS_JSON(RaiseRequest)
QV_ACCESS_JSON(BeginRequest)
QV_ACCESS_JSON(ChallengeRequest)
QV_ACCESS_JSON(VerifyRequest)
QV_ACCESS_JSON(ReproveRequest)
#undef QV_ACCESS_JSON

}  // namespace qv::access
