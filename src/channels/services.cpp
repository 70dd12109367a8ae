#include "channels/services.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"

namespace qv::webrtc {

void UnavailableServices::Once(std::string_view what) {
  {
    std::lock_guard lock(mu_);
    if (std::find(logged_.begin(), logged_.end(), what) != logged_.end()) return;
    logged_.emplace_back(what);
  }
  log::Printf("[PEER] service not available: %s", what);
}

void UnavailableServices::Handle(std::string_view type, const json::Value&, std::string_view) {
  Once(type);
}

void UnavailableServices::RequestKeyframe() { Once("request_keyframe"); }

void UnavailableServices::RestartIce(std::string) { Once("ice_restart_request"); }

}  // namespace qv::webrtc
