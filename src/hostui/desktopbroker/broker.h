// What the desktop broker would be: the separately running process through
// which an installed copy captures the console or the user's own desktop.
// Installed mode does not exist in this build, so the broker client here is
// a stub that serves the local displays, and the desktop-state record and
// its keys are kept only as the vocabulary the broker gate is built on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "video/capture/monitors.h"

namespace qv::desktopbroker {

// "desktopbroker: invalid frame": every refusal of DesktopState::Validate
// wraps it.
const Error& ErrInvalidFrame();

// A live broker attachment: whoever holds one closes it.
class Attachment {
 public:
  virtual ~Attachment() = default;
  virtual void Close() = 0;
};

// The broker's client. Holds nothing here: it answers for the user's own
// desktop and lists this process's displays.
class Client final : public Attachment {
 public:
  // Attachment:
  void Close() override {}

  // "own": the only desktop this build can reach.
  std::string Target() const { return "own"; }
  Result<std::vector<video::MonitorInfo>> EnumerateMonitors();
};

// The broker's report of the desktop it serves.
struct DesktopState {
  std::string lease_id;
  std::uint64_t attachment_id = 0;
  std::uint64_t source_id = 0;
  std::uint64_t desktop_incarnation = 0;
  std::string phase;  // "ready" or "retiring"
  int monitor_id = 0;
  std::string device_name;
  std::uint64_t native_handle = 0;
  int width = 0;
  int height = 0;
  bool locked = false;
  bool session_locked = false;

  // ErrInvalidFrame() with ": desktop state binding", ": ready geometry",
  // ": retiring geometry" or ": desktop phase".
  Result<void> Validate() const;
};

// The state-verification keys among `keys` (standard base64): those of 32
// bytes that are not small-order point encodings, in their order.
std::vector<std::string> ParseStateKeys(const std::vector<std::string>& keys);

// Whether this process's own session is the console session, and whether
// that is known. Never known here: {false, false}.
std::pair<bool, bool> OwnSessionConsole();

}  // namespace qv::desktopbroker
