// --quality (with --stream): the viewer's "quality_request" served by the
// session's quality control (webrtc/quality) on the primary stream.
#pragma once

#include <memory>

#include "webrtc/peer_connection.h"

namespace qv::e2e {

class SessionStream;
class SessionQuality;

// Wraps cfg.services so that "quality_request" reaches quality control;
// null without --quality or without a stream.
std::shared_ptr<SessionQuality> WireQuality(int argc, char** argv, webrtc::Config& cfg,
                                            SessionStream* stream);
void CloseQuality(const std::shared_ptr<SessionQuality>& quality);

}  // namespace qv::e2e
