// The command console wired into the session test host: with --commands a
// console for the session, reached by the peer through its "commands"
// channel; --command-max-output <bytes> raises the per-job output cap (and
// the retention budget with it) for the throughput bench.
#pragma once

#include "webrtc/peer_connection.h"

namespace qv::e2e {

// Sets cfg.command_console and cfg.command_generation when the flags ask for
// a console; cfg.pq names the session and its generation. The console closes
// when the peer lets go of it.
void WireCommandConsole(int argc, char** argv, webrtc::Config& cfg);

}  // namespace qv::e2e
