// Codec negotiation for the end-to-end session host: every offer gets one
// video codec with a started encoder and the screen track installed before
// the answer (webrtc/codec). Frames are the primary stream's business.
#pragma once

#include <memory>

#include "webrtc/codec/answer.h"
#include "webrtc/peer_connection.h"

namespace qv::e2e {

// Fills cfg.prepare_video; the answerer it returns must outlive the peer.
// The screen is taken as `width` x `height` pixels at 30 frames a second.
std::shared_ptr<webrtc::VideoAnswerer> InstallCodecNegotiation(webrtc::Config& cfg, int width,
                                                               int height);

}  // namespace qv::e2e
