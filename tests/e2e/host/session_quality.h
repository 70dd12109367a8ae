// --quality (with --stream): the viewer's "quality_request" served by the
// session's quality control (webrtc/quality) on the primary stream.
#pragma once

#include <memory>

#include "webrtc/icepolicy/ceiling_targets.h"
#include "webrtc/peer_connection.h"

namespace qv::e2e {

class SessionStream;
class SessionQuality;

// Wraps cfg.services so that "quality_request" reaches quality control;
// null without --quality or without a stream.
std::shared_ptr<SessionQuality> WireQuality(int argc, char** argv, webrtc::Config& cfg,
                                            SessionStream* stream);
void CloseQuality(const std::shared_ptr<SessionQuality>& quality);
// The primary stream as the path ceiling reaches it (through quality
// control); null without quality control.
std::shared_ptr<webrtc::icepolicy::PrimaryCeilingTarget> QualityCeiling(
    const std::shared_ptr<SessionQuality>& quality);

}  // namespace qv::e2e
