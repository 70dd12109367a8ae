// Recording fakes of the signaling client and the window for the tests of
// the controller's components.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "hostui/effects.h"
#include "hostui/session_client.h"

namespace qv::hostui::fakes {

// Appends each call to `calls` ("approve r1 view,control", "deny r1
// denied_by_host", ...) and answers with the results the test set.
class FakeSessionClient final : public SessionClient {
 public:
  Result<void> ApproveWithPermissions(const std::string& request_id,
                                      const std::vector<std::string>& rights) override {
    Record("approve " + request_id + " " + Joined(rights));
    if (approve_result && on_approve) on_approve();
    return approve_result;
  }
  Result<void> Deny(const std::string& request_id, const std::string& reason) override {
    Record("deny " + request_id + " " + reason);
    return deny_result;
  }
  bool RevokeAndClose(std::chrono::nanoseconds limit) override {
    Record(Sprintf("revoke_and_close %v", limit));
    return true;
  }
  void Close() override { Record("close"); }
  bool TurnOffAudio() override { return Record("turn_off_audio"), false; }
  bool ClearReattachApprovals() override { return Record("clear_reattach"), false; }
  bool CancelPendingRestart() override { return Record("cancel_restart"), false; }
  bool DisarmPreApproval(const std::string& reason) override {
    return Record("disarm " + reason), false;
  }
  bool DismissPreApprovalReceipt() override { return Record("dismiss_receipt"), false; }
  Result<signaling::FileOfferTicket> BeginFileOffer() override {
    Record("begin_offer");
    if (!begin_error) return signaling::FileOfferTicket{};
    return Fail(*begin_error);
  }
  Result<std::string> OfferFileFor(const signaling::FileOfferTicket&,
                                   const std::string& path) override {
    Record("offer " + path);
    if (!offer_error) return std::string("transfer-1");
    return Fail(*offer_error);
  }
  Result<void> SendAbuseReport(const std::string& session_id, const std::string& request_id,
                               const std::string& stage) override {
    Record("abuse_report " + session_id + " " + request_id + " " + stage);
    return abuse_result;
  }
  std::optional<LiveApproval> ActiveApproval() override { return approval; }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  Result<void> approve_result;
  std::function<void()> on_approve;  // the client's own closing, on success
  Result<void> deny_result;
  std::optional<Error> begin_error;
  std::optional<Error> offer_error;
  Result<void> abuse_result;
  std::optional<LiveApproval> approval;

 private:
  static std::string Joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeEffects final : public Effects {
 public:
  bool Confirm(const std::string& title, const std::string& text, bool warning) override {
    std::lock_guard lock(mu_);
    confirms.push_back({title, text, warning});
    return answer;
  }
  Result<void> CopyText(const std::string& text) override {
    std::lock_guard lock(mu_);
    copied.push_back(text);
    if (copy_error) return Fail(*copy_error);
    return {};
  }
  Result<void> OpenFolder(const std::string& path) override {
    std::lock_guard lock(mu_);
    opened.push_back(path);
    return {};
  }
  Result<void> OpenURL(const std::string&) override { return {}; }
  void Quit() override {}

  struct Question {
    std::string title;
    std::string text;
    bool warning = false;
  };
  std::mutex mu_;
  bool answer = true;
  std::optional<Error> copy_error;
  std::vector<Question> confirms;
  std::vector<std::string> copied;
  std::vector<std::string> opened;
};

}  // namespace qv::hostui::fakes
