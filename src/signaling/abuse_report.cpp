// The controller's fraud reports through the client, and the approval they
// are filed against.
#include <algorithm>

#include "signaling/client.h"

namespace qv::signaling {

const Error& ErrNotRegistered() {
  static const Error err = Error::New("signaling: not registered");
  return err;
}

Result<void> Client::SendAbuseReport(const std::string& session_id, const std::string& request_id,
                                     const std::string& stage) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || session_id_.empty()) return Fail(ErrNotRegistered());
  }
  AbuseReportPayload p;
  p.session_id = session_id;
  p.request_id = request_id;
  p.category = "scam";
  p.stage = stage;
  SendMessage("abuse_report", EncodePayload(p));
  return {};
}

std::optional<ActiveApprovalInfo> Client::ActiveApproval() {
  std::lock_guard lock(mu_);
  if (closed_ || suspended_ || approved_session_id_.empty() ||
      approved_session_id_ != session_id_) {
    return std::nullopt;
  }
  if (approved_request_id_.empty() || approved_admin_id_.empty() || approved_agent_id_.empty() ||
      approved_admin_instance_.empty() || instance_id_.empty() || resume_proof_.empty() ||
      resume_generation_ == 0 || !approved_permissions_) {
    return std::nullopt;
  }
  const auto& rights = *approved_permissions_;
  const auto holds = [&](std::string_view r) {
    return std::find(rights.begin(), rights.end(), r) != rights.end();
  };
  if (!holds("view") || !holds("control")) return std::nullopt;
  ActiveApprovalInfo a;
  a.request_id = approved_request_id_;
  a.session_id = approved_session_id_;
  a.admin_id = approved_admin_id_;
  a.agent_id = approved_agent_id_;
  a.agent_instance = instance_id_;
  a.admin_instance = approved_admin_instance_;
  a.media_generation = resume_generation_;
  a.permissions = rights;
  return a;
}

}  // namespace qv::signaling
