// Capture sources in the end-to-end session host: "select_capture_source"
// goes to the peer's capture-source switcher (webrtc/capturesource). This
// host has no desktop backend, so every request is logged and refused
// "unsupported" without an answer, as on any host of this platform.
#pragma once

#include "webrtc/peer_connection.h"

namespace qv::e2e {

// Wraps cfg.services (or the unavailable services) so that the switcher
// takes "select_capture_source".
void WireCaptureSources(webrtc::Config& cfg);

}  // namespace qv::e2e
