#include "hostui/desktopbroker/broker.h"

#include "core/codec.h"
#include "core/format.h"
#include "foundation/brand/keys.h"
#include "hostui/desktopbroker/ready_gate.h"

namespace qv::desktopbroker {
namespace {

constexpr int kMaxSide = 16384;

bool SideIn(int v, int low) { return v >= low && v <= kMaxSide; }

Error Invalid(std::string_view what) { return Errorf("%w: %s", ErrInvalidFrame(), what); }

}  // namespace

const Error& ErrGateNotReady() {
  static const Error e = Error::New("desktopbroker: gate is not ready");
  return e;
}

const Error& ErrInvalidFrame() {
  static const Error e = Error::New("desktopbroker: invalid frame");
  return e;
}

Result<std::vector<video::MonitorInfo>> Client::EnumerateMonitors() {
  return video::EnumerateMonitors();
}

Result<void> DesktopState::Validate() const {
  if (lease_id.empty() || attachment_id == 0 || source_id == 0 || desktop_incarnation == 0) {
    return Fail(Invalid("desktop state binding"));
  }
  if (phase == "ready") {
    if (!SideIn(width, 1) || !SideIn(height, 1)) return Fail(Invalid("ready geometry"));
    return {};
  }
  if (phase == "retiring") {
    if (!SideIn(width, 0) || !SideIn(height, 0)) return Fail(Invalid("retiring geometry"));
    return {};
  }
  return Fail(Invalid("desktop phase"));
}

std::vector<std::string> ParseStateKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& text : keys) {
    auto key = Base64StdDecode(text);
    if (!key || key->size() != 32 || brand::IsSmallOrderKey(HexEncode(*key))) continue;
    out.push_back(std::move(*key));
  }
  return out;
}

std::pair<bool, bool> OwnSessionConsole() { return {false, false}; }

}  // namespace qv::desktopbroker
