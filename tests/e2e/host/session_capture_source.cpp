#include "session_capture_source.h"

#include <memory>

#include "webrtc/capturesource/switcher.h"

namespace qv::e2e {

namespace {

class CaptureSourceServices final : public webrtc::SessionServices {
 public:
  CaptureSourceServices(std::shared_ptr<webrtc::SessionServices> inner, std::string configured)
      : inner_(std::move(inner)),
        switcher_(webrtc::capturesource::SwitcherEnv{.configured = std::move(configured)}) {}
  void Handle(std::string_view type, const json::Value& msg, std::string_view raw) override {
    if (type == "select_capture_source") {
      switcher_.HandleSelect(msg);
      return;
    }
    inner_->Handle(type, msg, raw);
  }
  void AnnounceBeforeJoinGuard(webrtc::ControlChannel& ch) override {
    inner_->AnnounceBeforeJoinGuard(ch);
  }
  void AnnounceMonitors(webrtc::ControlChannel& ch) override { inner_->AnnounceMonitors(ch); }
  void AfterOpening(webrtc::ControlChannel& ch) override { inner_->AfterOpening(ch); }
  void RequestKeyframe() override { inner_->RequestKeyframe(); }
  void RestartIce(std::string reason) override { inner_->RestartIce(std::move(reason)); }
  std::uint64_t VideoPacketsSent() override { return inner_->VideoPacketsSent(); }
  void ReportPacketLoss(double percent) override { inner_->ReportPacketLoss(percent); }

 private:
  const std::shared_ptr<webrtc::SessionServices> inner_;
  webrtc::capturesource::CaptureSourceSwitcher switcher_;
};

}  // namespace

void WireCaptureSources(webrtc::Config& cfg) {
  cfg.services = std::make_shared<CaptureSourceServices>(
      cfg.services ? cfg.services : std::make_shared<webrtc::UnavailableServices>(),
      cfg.capture_source);
}

}  // namespace qv::e2e
