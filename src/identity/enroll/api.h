// The service's enrollment endpoints as the host controller reaches them
// outside a browser enrollment: the signed removal of an enrollment and the
// two requests that move it to a new host key. Each is one blocking POST.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "identity/enroll/http_client.h"
#include "identity/enroll/state_file.h"
#include "identity/enroll/types.h"
#include "identity/hostkey/statements.h"

namespace qv::enroll {

// A refusal by the service: any status outside 200-299. Carried as the value
// of an error whose text is "enroll: server refused (<status> <code>)"; find
// it with As<ServerError>. The host controller tells apart the codes
// "enroll.sessionActive", "enroll.recentSession", "enroll.planLimit",
// "enroll.clockSkew" and "enroll.alreadyEnrolled".
struct ServerError {
  int status = 0;
  std::string code;
  std::map<std::string, std::string> params;
};

// The error of a refusal.
Error MakeServerError(ServerError refusal);

// True when err is, or wraps, a ServerError with status 400, 401 or 404: a
// queued removal refused that way is dropped, any other failure keeps it.
bool Permanent(const Error& err);

// "/api/host/rotate/start", in key order.
struct RotateStartRequest {
  std::string computer_id;
  std::string session_id;
  std::string old_alg;
  std::string old_public_key;  // standard base64
  std::string new_alg;
  std::string new_public_key;  // standard base64
  std::string device_id;
  std::int64_t ts = 0;
  std::string sig_old;  // standard base64
  std::string sig_new;  // standard base64
  bool operator==(const RotateStartRequest&) const = default;
};

// "/api/host/rotate", in key order.
struct RotateRequest {
  std::string computer_id;
  std::string session_id;
  std::string owner_id;
  std::string old_alg;
  std::string old_public_key;
  std::string new_alg;
  std::string new_public_key;
  std::string key_scope;
  std::string device_id;
  std::int64_t ts = 0;
  std::string sig_old;
  std::string sig_new;
  bool operator==(const RotateRequest&) const = default;
};

// The bodies as sent (compact JSON, keys in the order above).
std::string EncodeRotateStartRequest(const RotateStartRequest& r);
std::string EncodeRotateRequest(const RotateRequest& r);

// Posts a queued removal to "/api/host/unenroll" on the web origin of
// `server_url`. The record's origin is not sent: the caller delivers only
// records of the current server's origin. A null client means a new one with
// the 15-second time-out. A 2xx answer succeeds whatever its body.
Result<void> SendUnenroll(const Context& ctx, std::shared_ptr<HttpClient> client,
                          std::string_view server_url, const PendingUnenroll& removal);

// The rotation requests from a statement and the old and new keys' signed
// results; ErrRotationMismatch unless the old result's fingerprint is the
// statement's old_kfp and the new one's its new_kfp.
Result<RotateStartRequest> NewRotateStartRequest(const hostkey::RotationStart& statement,
                                                 const hostkey::Signed& old_key,
                                                 const hostkey::Signed& new_key);
Result<RotateRequest> NewRotateRequest(const hostkey::Rotation& statement,
                                       const hostkey::Signed& old_key,
                                       const hostkey::Signed& new_key);

// Posts to "/api/host/rotate/start"; the Owner the service names (no pin).
// ErrBadRotationStart unless the answer names both an owner id and a label.
Result<Owner> SendRotateStart(const Context& ctx, std::shared_ptr<HttpClient> client,
                              std::string_view server_url, const RotateStartRequest& request);

// Posts to "/api/host/rotate"; the service's EnrollResult.
Result<EnrollResult> SendRotate(const Context& ctx, std::shared_ptr<HttpClient> client,
                                std::string_view server_url, const RotateRequest& request);

}  // namespace qv::enroll
