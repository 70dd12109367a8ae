// The file host in the end-to-end session host: with --files <folder> the
// peer gets a file transfer host whose session folder is made below that
// folder (uploads land in <folder>/Zelmiranth/<session id>). --files-trace
// FILE adds, after each transfer, a "[E2E] files trace" summary of the
// host's time per message and each message's moment in FILE (for
// tests/e2e/bench_files.mjs).
#pragma once

#include <memory>

#include "webrtc/peer_connection.h"

namespace qv::filetransfer {
class Host;
}

namespace qv::e2e {

// Null when --files is not given or the host cannot be made (logged).
std::shared_ptr<filetransfer::Host> AttachFiles(int argc, char** argv, webrtc::Config& cfg);
// Closes the host, if any.
void CloseFiles(const std::shared_ptr<filetransfer::Host>& host);

}  // namespace qv::e2e
