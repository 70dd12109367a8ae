// Throughput of the session host's own channels, for bench_files.mjs: with
// --bench-sealed every protected channel, once sealed, is served by a sender
// instead of the admission. A sealed text "bench:send T S" makes the host
// send T bytes in sealed binary records of S bytes as fast as the channel's
// buffer allows (the same process, stack and sealing as a file download,
// without the file protocol's acknowledged window), then a sealed text
// "bench:sent".
#pragma once

#include <memory>

#include "session/session.h"

namespace qv::e2e {

class SealedBench;

// Installs the sender as the session's accept hook when --bench-sealed is
// given; null otherwise. Stop it (StopSealedBench) before the peer goes.
std::shared_ptr<SealedBench> WireSealedBench(int argc, char** argv, session::Hooks& hooks);
void StopSealedBench(const std::shared_ptr<SealedBench>& bench);

}  // namespace qv::e2e
