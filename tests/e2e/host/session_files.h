// The file host in the end-to-end session host: with --files <folder> the
// peer gets a file transfer host whose session folder is made below that
// folder (uploads land in <folder>/Zelmiranth/<session id>). --files-trace
// FILE adds, after each transfer, a "[E2E] files trace" summary of the
// host's time per message and each message's moment in FILE (for
// tests/e2e/bench_files.mjs).
#pragma once

#include <optional>

#include "session/session.h"

namespace qv::e2e {

// The session's file host options (the window's events logged as "[E2E]
// file event ..."), and the trace wrapper in `hooks` with --files-trace;
// none without --files.
std::optional<session::FilesOptions> FilesFromArgs(int argc, char** argv, session::Hooks& hooks);

}  // namespace qv::e2e
