// Session audio wired into the session test host. --audio: an audio host
// whose worker is the test worker program (real Opus frames of silence),
// granted to the peer. --audio-unsupported: audio granted with no host, as
// in the product on this platform (the viewer hears "unsupported").
#pragma once

#include <memory>

#include "session/session.h"

namespace qv::e2e {

// The session's audio grant as the flags ask for it (none without either).
session::AudioOptions AudioFromArgs(int argc, char** argv);

}  // namespace qv::e2e
