// Every monitor of the display for one attempt: the monitor service made
// over the screen's primary stream and the peer (its control channel,
// input binding, focus and path ceiling).
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "session/peer_link.h"
#include "session/screen.h"
#include "video/policy/session_policy.h"
#include "webrtc/monitors/monitor_service.h"

namespace qv::session {

// `screen` streams the display's first monitor; both outlive the service.
// `on_fatal_error` asks for a new media generation (a terminal encoder
// failure of a monitor stream).
// `scale_overrides` are quality control's per-monitor scales (empty: none).
std::unique_ptr<webrtc::MonitorService> NewMonitorService(
    const PeerLink& link, Screen& screen, std::shared_ptr<video::H264SessionPolicy> policy,
    std::function<std::map<int, double>()> scale_overrides,
    std::function<void(Error)> on_fatal_error);

}  // namespace qv::session
