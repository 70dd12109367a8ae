// The clipboard of the session end-to-end host: the X11 pasteboard of
// $DISPLAY, the session's watcher, an input controller on XTest behind an
// input gate for the paste, and the peer's clipboard channel. No lock
// source exists under Xvfb, so the desktop counts as unlocked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "webrtc/peer_connection.h"

namespace qv::e2e {

class SessionClipboard {
 public:
  virtual ~SessionClipboard() = default;
  // The peer closes: the channel ends and the watcher's gate shuts.
  virtual void Close() = 0;
};

// Puts the clipboard channel into `cfg`; the result must outlive the peer.
Result<std::unique_ptr<SessionClipboard>> WireClipboard(webrtc::Config& cfg,
                                                        const std::string& session_id,
                                                        std::uint64_t generation);

}  // namespace qv::e2e
