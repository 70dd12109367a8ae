// Session audio wired into the session test host. --audio: an audio host
// whose worker is the test worker program (real Opus frames of silence),
// granted to the peer. --audio-unsupported: audio granted with no host, as
// in the product on this platform (the viewer hears "unsupported").
#pragma once

#include <memory>

#include "services/audiohost/host.h"
#include "webrtc/peer_connection.h"

namespace qv::e2e {

// Sets cfg.audio when a flag asks for audio; the host it answers, or null.
// The host closes when the returned pointer goes.
std::shared_ptr<audiohost::Host> WireAudio(int argc, char** argv, webrtc::Config& cfg);

}  // namespace qv::e2e
