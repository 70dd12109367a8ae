#include "hostui/session_client.h"

#include <utility>

namespace qv::hostui {

namespace {

// The signaling client as the controller's components see it. Pre-approval
// is not part of this build and no audio host exists on this platform, so
// those operations find nothing to act on; reattach approvals and restart
// tickets are the client's.
class SignalingSession final : public SessionClient {
 public:
  explicit SignalingSession(std::shared_ptr<signaling::Client> client)
      : client_(std::move(client)) {}

  // SessionClient:
  Result<void> ApproveWithPermissions(const std::string& request_id,
                                      const std::vector<std::string>& rights) override {
    return client_->ApproveWithPermissions(request_id, rights);
  }
  Result<void> Deny(const std::string& request_id, const std::string& reason) override {
    return client_->Deny(request_id, reason);
  }
  bool RevokeAndClose(std::chrono::nanoseconds limit) override {
    return client_->RevokeAndClose(limit);
  }
  void Close() override { client_->Close(); }
  bool TurnOffAudio() override { return client_->TurnOffAudio(); }
  bool ClearReattachApprovals() override { return client_->ClearReattachApprovals(); }
  bool CancelPendingRestart() override { return client_->CancelPendingRestart(); }
  bool DisarmPreApproval(const std::string& reason) override {
    return client_->DisarmPreApproval(reason);
  }
  bool DismissPreApprovalReceipt() override { return client_->DismissPreApprovalReceipt(); }
  Result<signaling::FileOfferTicket> BeginFileOffer() override { return client_->BeginFileOffer(); }
  Result<std::string> OfferFileFor(const signaling::FileOfferTicket& ticket,
                                   const std::string& path) override {
    return client_->OfferFileFor(ticket, path);
  }
  Result<void> SendAbuseReport(const std::string& session_id, const std::string& request_id,
                               const std::string& stage) override {
    return client_->SendAbuseReport(session_id, request_id, stage);
  }
  std::optional<LiveApproval> ActiveApproval() override {
    auto a = client_->ActiveApproval();
    if (!a) return std::nullopt;
    return LiveApproval{a->session_id, a->request_id, a->admin_id};
  }

 private:
  const std::shared_ptr<signaling::Client> client_;
};

}  // namespace

std::shared_ptr<SessionClient> WrapClient(std::shared_ptr<signaling::Client> client) {
  return std::make_shared<SignalingSession>(std::move(client));
}

}  // namespace qv::hostui
