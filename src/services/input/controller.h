// The input controller contract the media peer programs against, with the
// optional contracts a controller may also offer and the package's fixed
// errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::input {

// Native pixel size and backing scale of the active monitor.
struct ScreenInfo {
  int native_width = 0;     // "native_width"
  int native_height = 0;    // "native_height"
  double scale_factor = 0;  // "scale_factor"
  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

class RelativeMover {
 public:
  virtual ~RelativeMover() = default;
  virtual Result<void> MoveRelative(int dx, int dy) = 0;
};

class TextTyper {
 public:
  virtual ~TextTyper() = default;
  // Types UTF-8 text one character at a time, paced.
  virtual Result<void> TypeText(std::string_view text) = 0;
};

class ModifierReleaser {
 public:
  virtual ~ModifierReleaser() = default;
  virtual Result<void> ReleaseModifiers() = 0;
};

struct SecureAttentionResult {
  bool ok = false;
  std::string reason;
  std::string message;
  bool silent = false;
};

class SecureAttentionSender {
 public:
  virtual ~SecureAttentionSender() = default;
  virtual Result<SecureAttentionResult> SendSecureAttention() = 0;
};

class IdentityController {
 public:
  virtual ~IdentityController() = default;
  virtual Result<void> SetActiveMonitorIdentity(std::uint64_t identity) = 0;
};

// One per media peer. Every method is synchronous and returns once the
// event was posted or refused. The peer calls it under its input lock, so
// the events of one controller never overlap.
class Controller {
 public:
  virtual ~Controller() = default;

  // True once after the active monitor disappeared (read and clear).
  virtual bool ActiveMonitorRemoved() = 0;
  virtual Result<void> Close() = 0;
  virtual ScreenInfo GetScreenInfo() = 0;
  // key = the web "key" value, code = the web "code" value, modifiers =
  // bits 1 Shift, 2 Control, 4 Alt, 8 Meta.
  virtual Result<void> KeyDown(std::string_view key, std::string_view code, int modifiers) = 0;
  virtual Result<void> KeyUp(std::string_view key, std::string_view code, int modifiers) = 0;
  // True once after the number of displays changed (read and clear).
  virtual bool MonitorsChanged() = 0;
  virtual Result<void> MouseDown(int button) = 0;
  virtual Result<void> MouseUp(int button) = 0;
  // Monitor pixels of the active monitor.
  virtual Result<void> MoveTo(int x, int y) = 0;
  virtual Result<void> Scroll(int dx, int dy) = 0;
  // 0 does nothing.
  virtual Result<void> SetActiveMonitor(std::uint32_t display_id) = 0;

  // The optional contracts; null when not offered.
  virtual RelativeMover* AsRelativeMover() { return nullptr; }
  virtual TextTyper* AsTextTyper() { return nullptr; }
  virtual ModifierReleaser* AsModifierReleaser() { return nullptr; }
  virtual SecureAttentionSender* AsSecureAttentionSender() { return nullptr; }
  virtual IdentityController* AsIdentityController() { return nullptr; }
};

// Fixed errors (compare with qv::Is).
const Error& ErrKeyEventIgnored();  // "input: key event ignored"
const Error&
ErrRelativeMoveUnsupported();  // "input: relative mouse move is not supported by this controller"
const Error& ErrPermissionRequired();  // "Accessibility permission is required for remote input"
const Error& ErrTextUnsupported();     // "input: text typing is not supported on this platform"
const Error& ErrTextLocked();          // "input: the locked desktop refused text input"
const Error& ErrTextScreenSaver();     // "input: the screen saver refused text input"
const Error& ErrTextSecureDesktop();   // "input: the secure desktop refused text input"
// Wrapped by the refusal of a key the controller has no key for: nothing
// was pressed, so there is nothing to release either.
const Error& ErrKeyUnsupported();  // "input: unsupported key"

}  // namespace qv::input
