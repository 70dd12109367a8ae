#include "session_capture_source.h"

#include <memory>

#include "session_kit.h"
#include "webrtc/capturesource/switcher.h"

namespace qv::e2e {

namespace {

class CaptureSourceServices final : public ForwardingServices {
 public:
  CaptureSourceServices(std::shared_ptr<webrtc::SessionServices> inner, std::string configured)
      : ForwardingServices(std::move(inner)),
        switcher_(webrtc::capturesource::SwitcherEnv{.configured = std::move(configured)}) {}
  void Handle(std::string_view type, const json::Value& msg, std::string_view raw) override {
    if (type == "select_capture_source") {
      switcher_.HandleSelect(msg);
      return;
    }
    ForwardingServices::Handle(type, msg, raw);
  }

 private:
  webrtc::capturesource::CaptureSourceSwitcher switcher_;
};

}  // namespace

void WireCaptureSources(webrtc::Config& cfg) {
  cfg.services = std::make_shared<CaptureSourceServices>(
      cfg.services ? cfg.services : std::make_shared<webrtc::UnavailableServices>(),
      cfg.capture_source);
}

}  // namespace qv::e2e
