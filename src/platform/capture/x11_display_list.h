// The RandR monitors of an X screen as native display records: scale 1.0
// (points equal pixels), display id from the monitor's first RandR output
// (the monitor's name atom for a monitor without outputs), name from the
// monitor's name atom. Each call opens its own connection, so it is
// thread-safe.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/capture/display_list.h"

typedef struct _XDisplay Display;

namespace qv::platform {

// The monitors of `display`'s default screen in RandR's order.
Result<std::vector<NativeMonitor>> ListRandRMonitors(Display* display);

class X11DisplayList final : public DisplayList {
 public:
  // `display_name` empty means $DISPLAY.
  explicit X11DisplayList(std::string display_name = "");

  // DisplayList:
  int Enumerate(std::vector<NativeMonitor>& out, std::span<char> error) override;

 private:
  const std::string display_name_;
};

}  // namespace qv::platform
