// One signaling client as the controller's consent, session-action and
// fraud-report components use it. The controller holds every client it makes
// behind one of these; identity is the shared pointer's, so "the client that
// delivered a request" and "the current client" compare as pointers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "signaling/client.h"

namespace qv::hostui {

// The approval a client runs a session for, as the fraud reports track it.
struct LiveApproval {
  std::string session_id;
  std::string request_id;
  std::string admin_id;
};

// Thread-safe as the signaling client is: any method from any task, never
// with a controller lock held (the client reports back synchronously).
class SessionClient {
 public:
  virtual ~SessionClient() = default;

  virtual Result<void> ApproveWithPermissions(const std::string& request_id,
                                              const std::vector<std::string>& rights) = 0;
  virtual Result<void> Deny(const std::string& request_id, const std::string& reason) = 0;
  // Ends the session (a "session_revoke" within `limit` when it can) and
  // closes the client; true when the revoke was written.
  virtual bool RevokeAndClose(std::chrono::nanoseconds limit) = 0;
  virtual void Close() = 0;

  // Each answers whether there was something to act on.
  virtual bool TurnOffAudio() = 0;
  virtual bool ClearReattachApprovals() = 0;
  virtual bool CancelPendingRestart() = 0;
  virtual bool DisarmPreApproval(const std::string& reason) = 0;
  virtual bool DismissPreApprovalReceipt() = 0;

  virtual Result<signaling::FileOfferTicket> BeginFileOffer() = 0;
  virtual Result<std::string> OfferFileFor(const signaling::FileOfferTicket& ticket,
                                           const std::string& path) = 0;

  virtual Result<void> SendAbuseReport(const std::string& session_id, const std::string& request_id,
                                       const std::string& stage) = 0;
  // The approved session while it runs with view and control; none otherwise.
  virtual std::optional<LiveApproval> ActiveApproval() = 0;
};

// The product's client. `client` is kept alive by the pointer (an aliasing
// pointer into the connection that owns it does).
std::shared_ptr<SessionClient> WrapClient(std::shared_ptr<signaling::Client> client);

}  // namespace qv::hostui
